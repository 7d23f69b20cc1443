// The codes are compared byte for byte: letter case counts, and "ad" and "AD"
// are two companies.
#include "rebuild/discovery.h"

#include <algorithm>

#include "platform/utf8.h"

namespace rebuild {
namespace {

// The fifth and sixth characters of an archive's name, as the bytes the name
// holds them in: the key the library receives is then the name's own text,
// whatever the name's encoding. Bytes that are the listed name itself are
// UTF-8, cut by whole characters. Any other bytes are a single-byte encoding,
// one character per byte (see FileList): a POSIX name that is not UTF-8, or
// any name beyond ASCII in Windows' ANSI code page, whose bytes may even
// happen to read as UTF-8 ("Ã©" is C3 A9 in Windows-1252).
std::string CompanyCode(std::string_view name, std::string_view name_bytes) {
    if (name_bytes == name) return platform::Utf8Characters(name_bytes, 4, 2);
    return std::string(name_bytes.substr(std::min<std::size_t>(4, name_bytes.size()), 2));
}

}  // namespace

FoundCompanies DiscoverCompanies(Platform &platform) {
    FoundCompanies found;
    found.ProgramDir = platform.file_system.ExecutableDirectory();
    platform.File1.SetDirectory(found.ProgramDir);
    platform.File1.SetPattern(kArchivePattern);
    platform.ui.PumpEvents();

    const std::int16_t count = platform.File1.Count();
    for (std::int16_t i = 0; i < count; ++i) {
        platform.File1.Select(i);
        const std::string name = platform.File1.SelectedName();
        const std::string code = CompanyCode(name, platform.File1.SelectedNameBytes());
        bool known = false;
        for (std::int16_t slot = 1; slot <= found.FoundCount && !known; ++slot) {
            known = found.FoundCodes[slot] == code;
        }
        if (known) continue;
        if (found.FoundCount == kMaxFoundCount) {
            found.TooManyCompanies = true;
            break;
        }
        ++found.FoundCount;
        found.FoundCodes[found.FoundCount] = code;
    }
    return found;
}

}  // namespace rebuild
