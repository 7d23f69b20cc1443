// The codes are compared byte for byte: letter case counts, and "ad" and "AD"
// are two companies.
#include "rebuild/discovery.h"

#include <optional>

namespace rebuild {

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
        // The code as the bytes the name holds it in, which is what the
        // library receives as the key: the name's own text, whatever its
        // encoding. A code with no such bytes cannot be a key: that archive
        // is left out, and said so.
        const std::optional<std::string> code_bytes =
            platform.File1.SelectedCharacterBytes(kCodeStart, kCodeLength);
        if (!code_bytes) {
            found.CodeOutsideCodePage.push_back(name);
            continue;
        }
        const std::string &code = *code_bytes;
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
