#include "platform/posix/posix_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/platform_error.h"
#include "platform/posix/system_errors.h"

namespace posix {

std::string PosixFileSystem::ExecutableDirectory() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            throw SystemError("Impossibile trovare la cartella del programma", "/proc/self/exe",
                              errno);
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            const std::string path(buffer.data(), static_cast<std::size_t>(length));
            // The file name may carry a " (deleted)" mark; the directory never does.
            const std::size_t slash = path.rfind('/');
            return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);  // the path may have been cut: read it again
    }
}

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error a late write may only show here.
    int Close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

}  // namespace

void PosixFileSystem::CopyFile(const std::string &source, const std::string &destination) {
    auto fail = [&](const std::string &what, int err) {
        throw SystemError("Impossibile copiare " + source + " in " + destination,
                          what + " " + (what == "apertura" ? source : destination), err);
    };
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("apertura", errno);
    // The permissions a new file of the user gets (the umask applies); those
    // of the registry replaced are given afterwards (CopyAttributes).
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) fail("creazione", errno);

    auto fail_and_remove = [&](const std::string &what, int err) {
        ::unlink(destination.c_str());
        fail(what, err);
    };
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_and_remove("lettura", errno);
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                fail_and_remove("scrittura", errno);
            }
            done += put;
        }
    }
    if (::fsync(out.get()) != 0) fail_and_remove("sincronizzazione", errno);
    if (out.Close() != 0) fail_and_remove("chiusura", errno);
}

bool PosixFileSystem::FileExists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool PosixFileSystem::IsDirectory(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PosixFileSystem::MayWrite(const std::string &path) {
    // A file that grants no one the right to write is protected, for the
    // administrator too, who could write it all the same.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0222) == 0) return false;
    // Otherwise the effective user's right, as opening the file for writing
    // would find.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

void PosixFileSystem::CopyAttributes(const std::string &source, const std::string &destination) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) {
        throw SystemError("Impossibile leggere i permessi di " + source, source, errno);
    }
    // Owner and group together where the user may (root), else the group
    // alone: a user may give a file of theirs any group they belong to.
    if (::chown(destination.c_str(), st.st_uid, st.st_gid) != 0 &&
        ::chown(destination.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0) {
        throw SystemError("Impossibile dare a " + destination + " il gruppo di " + source,
                          destination, errno);
    }
    // After chown, which may clear the set-id bits.
    if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) {
        throw SystemError("Impossibile dare a " + destination + " i permessi di " + source,
                          destination, errno);
    }
    Descriptor file(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0 || ::fsync(file.get()) != 0) {
        throw SystemError("Impossibile salvare i permessi di " + destination, destination, errno);
    }
}

}  // namespace posix
