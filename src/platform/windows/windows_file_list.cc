/*
 * Lists a directory once into File entries, each holding the UTF-8 name, the UTF-16 name, the ANSI
 * form if one exists and the case-folded characters, sorted by folded name. A pattern then filters
 * these into listed_, a vector of pointers into files_. A caller selects one entry by index and
 * reads its name in UTF-8, in ANSI bytes, or as an ANSI slice of characters. SetDirectory and
 * SetPattern each rerun Filter, which clears the selection, so a caller must select again after
 * either call.
 */
#include "platform/windows/windows_file_list.h"

#include <algorithm>
#include <limits>

#include "platform/file_names.h"
#include "platform/platform_error.h"
#include "platform/utf8.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"
#include "platform/windows/windows_errors.h"

namespace windows {
namespace {

// Every listing failure gives the same sentence, with the path both in the message and in the
// detail.
[[noreturn]] void ThrowListingError(const std::string &path, DWORD error) {
    throw SystemError("Impossibile leggere la cartella \"" + path + "\"", path, error);
}

// Closes the search handle on every way out of SetDirectory, including the throws from
// ThrowListingError and from the conversions.
class FindHandle {
  public:
    explicit FindHandle(HANDLE handle) : handle_(handle) {}
    ~FindHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
    }
    FindHandle(const FindHandle &) = delete;
    FindHandle &operator=(const FindHandle &) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// Folders, hidden entries and system entries never reach the list, so a hidden archive is not
// counted among the files found.
constexpr DWORD kNotListed =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// A pattern is the program's own text; one that is not UTF-8 is read one
// character per byte rather than refused.
std::u32string Characters(const std::string &text) {
    if (auto decoded = platform::DecodeUtf8(text)) return *std::move(decoded);
    return std::u32string(text.begin(), text.end());
}

}  // namespace

void WindowsFileList::SetDirectory(const std::string &path) {
    std::wstring query = Widen(path);
    // A separator is added only when one is missing: "C:\dir" gives "C:\dir\*", while "C:\" gives
    // "C:\*" rather than a doubled backslash.
    if (!query.empty() && query.back() != L'\\' && query.back() != L'/') query += L'\\';
    query += L'*';

    std::vector<File> files;
    WIN32_FIND_DATAW entry;
    FindHandle find(FindFirstFileExW(query.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                     nullptr, 0));
    if (find.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Only the root of an empty drive has no "." to give: that is an
        // empty listing, not a failure.
        const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
        const bool empty_directory = error == ERROR_FILE_NOT_FOUND &&
                                     attributes != INVALID_FILE_ATTRIBUTES &&
                                     (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!empty_directory) ThrowListingError(path, error);
    } else {
        do {
            // A continue inside a do-while jumps to the condition, so FindNextFileW still moves
            // past a skipped entry.
            if ((entry.dwFileAttributes & kNotListed) != 0) continue;
            const std::wstring wide = entry.cFileName;
            std::string name = Narrow(wide);
            std::u32string characters = Characters(name);
            // A name with no ANSI form is still listed, with an empty ansi field; the refusal
            // waits until SelectedNameBytes is asked for that name.
            files.push_back({std::move(name), wide, ToAnsi(wide), platform::FoldCase(characters)});
        } while (FindNextFileW(find.get(), &entry));
        // The loop ends when FindNextFileW fails. Only ERROR_NO_MORE_FILES means the listing is
        // complete; any other code is a read failure.
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES) ThrowListingError(path, error);
    }
    // Ties between names equal but for letter case go by their bytes, so the
    // order never depends on the order of the directory's entries.
    std::sort(files.begin(), files.end(), [](const File &a, const File &b) {
        return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
    });
    // The new listing replaces the old one only after it was read in full, so a throw above leaves
    // the previous directory and files in place. Filter must run after this, since listed_ points
    // into files_.
    directory_ = path;
    files_ = std::move(files);
    Filter();
}

void WindowsFileList::SetPattern(const std::string &pattern) {
    // The pattern is folded the same way as the names, so matching compares folded text on both
    // sides.
    folded_pattern_ = platform::FoldCase(Characters(pattern));
    Filter();
}

void WindowsFileList::Filter() {
    listed_.clear();
    for (const File &file : files_) {
        if (platform::MatchesFolded(file.folded, folded_pattern_)) listed_.push_back(&file);
    }
    // Any change to the list clears the selection, so an index chosen earlier never points at a
    // different file.
    selected_ = -1;
}

std::int16_t WindowsFileList::Count() {
    // Count returns int16, so more than 32767 matching files are reported as an error rather than
    // wrapped.
    if (listed_.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
        throw rebuild::PlatformError("Troppi file nella cartella del programma (" +
                                     std::to_string(listed_.size()) +
                                     ").\nSpostare altrove i file non più in uso e riprovare.");
    }
    return static_cast<std::int16_t>(listed_.size());
}

void WindowsFileList::Select(std::int16_t index) {
    // -1 is the only negative index accepted, and it clears the selection; any other index must
    // fall within the listed files.
    if (index < -1 || (index >= 0 && static_cast<std::size_t>(index) >= listed_.size())) {
        throw rebuild::PlatformError(
            "Errore interno del programma: indice dell'elenco dei file non valido (" +
            std::to_string(index) + ").\nAvvisare chi fornisce il programma.");
    }
    selected_ = index;
}

std::string WindowsFileList::SelectedName() {
    return selected_ < 0 ? std::string() : listed_[static_cast<std::size_t>(selected_)]->name;
}

std::string WindowsFileList::SelectedNameBytes() {
    if (selected_ < 0) return std::string();
    const File &file = *listed_[static_cast<std::size_t>(selected_)];
    if (!file.ansi) {
        throw rebuild::PlatformError(
            "Il nome del file \"" + file.name + "\" ha caratteri che la codifica del sistema (" +
                std::to_string(GetACP()) +
                ") non contiene.\nRinominare il file con lettere dell'alfabeto latino e riprovare.",
            rebuild::FailureCause::kOther,
            directory_ + "\\" + file.name + ": no form in code page " + std::to_string(GetACP()));
    }
    return *file.ansi;
}

std::optional<std::string> WindowsFileList::SelectedCharacterBytes(std::size_t first,
                                                                   std::size_t count) {
    // With no selection this returns an empty string, not nothing.
    if (selected_ < 0) return std::string();
    const std::wstring &wide = listed_[static_cast<std::size_t>(selected_)]->wide;
    // Characters, not UTF-16 units: a character beyond the basic plane is a
    // pair of them.
    const auto length = [&](std::size_t at) -> std::size_t {
        const bool pair =
            at + 1 < wide.size() && IS_HIGH_SURROGATE(wide[at]) && IS_LOW_SURROGATE(wide[at + 1]);
        return pair ? 2 : 1;
    };
    std::size_t start = 0;
    // first and count are in characters and stop at the end of the name. For abcdADct.ISD, first 4
    // and count 2 give "AD". A range that runs past the end gives a shorter or empty text.
    for (std::size_t index = 0; index < first && start < wide.size(); ++index) {
        start += length(start);
    }
    std::size_t end = start;
    for (std::size_t index = 0; index < count && end < wide.size(); ++index) end += length(end);
    return ToAnsi(std::wstring_view(wide).substr(start, end - start));
}

}  // namespace windows
