#include "platform/posix/posix_file_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "platform/file_names.h"
#include "platform/platform_error.h"
#include "platform/posix/posix_file_names.h"
#include "platform/posix/system_errors.h"
#include "platform/utf8.h"

namespace posix {
namespace {

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

[[noreturn]] void ThrowListingError(const std::string &path, int error) {
    throw SystemError("Impossibile leggere la cartella \"" + path + "\"", path, error);
}

}  // namespace

bool IsListable(int dir_fd, const char *name, unsigned char type) {
    switch (type) {
        case DT_REG:
            return true;
        case DT_UNKNOWN:  // a file system that does not say
        case DT_LNK: {
            struct stat status;
            // Following links drops broken ones; an entry that vanished or
            // cannot be examined is not a file the operator could use either.
            return fstatat(dir_fd, name, &status, 0) == 0 && S_ISREG(status.st_mode);
        }
        default:  // directories, pipes, sockets, devices
            return false;
    }
}

void PosixFileList::SetDirectory(const std::string &path) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) ThrowListingError(path, errno);
    // A directory that may be read but not searched names its entries, yet
    // none of them can be examined or opened: then, as for a type the
    // listing does not give, every entry is looked at, and none is kept.
    struct stat status;
    const bool searchable = fstatat(dirfd(dir.get()), ".", &status, 0) == 0;

    std::vector<File> files;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0) ThrowListingError(path, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name.starts_with('.')) continue;  // hidden, "." and ".." among them
        unsigned char type = DT_UNKNOWN;
        if (searchable) type = entry->d_type;
        if (!IsListable(dirfd(dir.get()), name.c_str(), type)) continue;
        const std::u32string characters = DecodeFileName(name);
        files.push_back({platform::EncodeUtf8(characters), name, platform::FoldCase(characters)});
    }
    // Ties between names equal but for letter case go by their bytes, so the
    // order never depends on the order of the directory's entries.
    std::sort(files.begin(), files.end(), [](const File &a, const File &b) {
        return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
    });
    files_ = std::move(files);
    Filter();
}

void PosixFileList::SetPattern(const std::string &pattern) {
    folded_pattern_ = platform::FoldCase(DecodeFileName(pattern));
    Filter();
}

void PosixFileList::Filter() {
    listed_.clear();
    for (const File &file : files_) {
        if (platform::MatchesFolded(file.folded, folded_pattern_)) listed_.push_back(&file);
    }
    selected_ = -1;
}

std::int16_t PosixFileList::Count() {
    if (listed_.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
        throw rebuild::PlatformError("Troppi file nella cartella del programma (" +
                                     std::to_string(listed_.size()) +
                                     ").\nSpostare altrove i file non più in uso e riprovare.");
    }
    return static_cast<std::int16_t>(listed_.size());
}

void PosixFileList::Select(std::int16_t index) {
    if (index < -1 || (index >= 0 && static_cast<std::size_t>(index) >= listed_.size())) {
        throw rebuild::PlatformError(
            "Errore interno del programma: indice dell'elenco dei file non valido (" +
            std::to_string(index) + ").\nAvvisare chi fornisce il programma.");
    }
    selected_ = index;
}

std::string PosixFileList::SelectedName() {
    return selected_ < 0 ? std::string() : listed_[static_cast<std::size_t>(selected_)]->name;
}

std::string PosixFileList::SelectedNameBytes() {
    return selected_ < 0 ? std::string() : listed_[static_cast<std::size_t>(selected_)]->bytes;
}

std::optional<std::string> PosixFileList::SelectedCharacterBytes(std::size_t first,
                                                                 std::size_t count) {
    if (selected_ < 0) return std::string();
    const auto &file = *listed_[static_cast<std::size_t>(selected_)];
    return platform::NameCharacterBytes(file.name, file.bytes, first, count);
}

}  // namespace posix
