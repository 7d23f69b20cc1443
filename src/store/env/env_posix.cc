// The Linux Env: POSIX file descriptors, flock(2) for the advisory lock (it
// conflicts between two descriptors of one process too, so a second writer in
// the same process is refused like one in another), renameat2 without replace.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "env/env.h"

namespace vbis {
namespace {

// The one place where errno becomes a Status.
Status PosixError(const std::string &context, int err) {
    std::string m = context + ": " + std::strerror(err);
    switch (err) {
        case ENOENT:
            return Status::NotFound(m);
        case EEXIST:
            return Status::Exists(m);
        case ENOSPC:
        case EDQUOT:
            return Status::NoSpace(m);
        case EWOULDBLOCK:
            return Status::InUse(m);
        case EACCES:
        case EPERM:
            return Status::PermissionDenied(m);
        case EROFS:
            return Status::PermissionDenied(context + ": the file system is read-only");
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return Status::NoResources(m);
        default:
            return Status::IoError(m);
    }
}

Status NotRegular(const std::string &path) {
    return Status::Corrupt(path + ": not a regular file");
}

class PosixFile final : public File {
  public:
    PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~PosixFile() override { ::close(fd_); }

    Status Read(uint64_t offset, void *buf, size_t n, size_t *got) override {
        auto *p = static_cast<char *>(buf);
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                return PosixError(path_, errno);
            }
            if (r == 0) break;
            done += static_cast<size_t>(r);
        }
        *got = done;
        return Status();
    }

    Status Write(uint64_t offset, const void *buf, size_t n) override {
        const auto *p = static_cast<const char *>(buf);
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return PosixError(path_, errno);
            }
            done += static_cast<size_t>(w);
        }
        return Status();
    }

    Status WritePages(uint64_t offset, const uint8_t *const *buffers, size_t count,
                      size_t size) override {
        // pwritev takes at most IOV_MAX buffers and may write fewer bytes
        // than asked: go on from the first byte not written.
        constexpr size_t kBatch = 64;
        struct iovec vec[kBatch];
        uint64_t total = uint64_t{count} * size, done = 0;
        while (done < total) {
            size_t first = static_cast<size_t>(done / size),
                   skip = static_cast<size_t>(done % size);
            size_t n = std::min(kBatch, count - first);
            for (size_t i = 0; i < n; ++i) {
                vec[i].iov_base = const_cast<uint8_t *>(buffers[first + i]) + (i == 0 ? skip : 0);
                vec[i].iov_len = size - (i == 0 ? skip : 0);
            }
            ssize_t w = ::pwritev(fd_, vec, static_cast<int>(n), static_cast<off_t>(offset + done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return PosixError(path_, errno);
            }
            if (w == 0) return PosixError(path_, EIO);
            done += static_cast<uint64_t>(w);
        }
        return Status();
    }

    Status Sync() override {
        if (::fdatasync(fd_) != 0) return PosixError(path_, errno);
        return Status();
    }

    Status Size(uint64_t *size) override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return PosixError(path_, errno);
        *size = static_cast<uint64_t>(st.st_size);
        return Status();
    }

  private:
    std::string path_;
    int fd_;
};

// A claimed name: removed before its descriptor closes, so that a waiter
// that opened the same file finds its name gone and claims afresh.
class PosixClaim final : public File {
  public:
    PosixClaim(std::string path, int fd) : path_(std::move(path)), file_(path_, fd) {}
    ~PosixClaim() override { ::unlink(path_.c_str()); }

    Status Read(uint64_t offset, void *buf, size_t n, size_t *got) override {
        return file_.Read(offset, buf, n, got);
    }
    Status Write(uint64_t offset, const void *buf, size_t n) override {
        return file_.Write(offset, buf, n);
    }
    Status Sync() override { return file_.Sync(); }
    Status Size(uint64_t *size) override { return file_.Size(size); }

  private:
    std::string path_;
    PosixFile file_;
};

class PosixLock final : public FileLock {
  public:
    explicit PosixLock(int fd) : fd_(fd) {}
    ~PosixLock() override { ::close(fd_); }  // closing the descriptor releases the flock

  private:
    int fd_;
};

std::string DirPart(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Counts the forks that led to this process, as seen from its first use of
// the Env: a child's first call finds a number its parent never had.
std::atomic<uint64_t> fork_count{0};

void CountFork() {
    fork_count.fetch_add(1, std::memory_order_relaxed);
}

// Opens `path` only if it is a regular file. Opening a FIFO waits for a
// writer, and a device or socket is no store file: the open does not wait
// (O_NONBLOCK, which changes nothing for a regular file), and anything but
// a regular file is refused before a byte is read.
Status OpenRegular(const std::string &path, int flags, int *fd) {
    int f = ::open(path.c_str(), flags | O_NONBLOCK, 0644);
    if (f < 0) return PosixError(path, errno);
    struct stat st;
    if (::fstat(f, &st) != 0) {
        int err = errno;
        ::close(f);
        return PosixError(path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(f);
        return NotRegular(path);
    }
    *fd = f;
    return Status();
}

// A rename that cannot be made where `to` points is a bad target, not a
// missing or failing store.
Status RenameError(const std::string &from, const std::string &to, int err) {
    struct stat st;
    if (err == EXDEV) {
        return Status::BadArgument(from + " -> " + to +
                                   ": on another file system; a store is renamed within one, "
                                   "copied between two");
    }
    if (err == ENOENT && ::lstat(from.c_str(), &st) == 0) {
        return Status::BadArgument(to + ": its directory does not exist");
    }
    return PosixError(from + " -> " + to, err);
}

class PosixEnv final : public Env {
  public:
    PosixEnv() { pthread_atfork(nullptr, nullptr, CountFork); }

    uint64_t ProcessEpoch() override { return fork_count.load(std::memory_order_relaxed); }

    void *AllocateMemory(size_t n) override {
        // Mapped with room to spare, then cut to a start on a large page's
        // boundary, so that every large page of it can be one.
        constexpr size_t kLargePage = size_t{2} << 20;
        void *mapped = ::mmap(nullptr, n + kLargePage, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        auto *begin = static_cast<char *>(mapped);
        auto *aligned = reinterpret_cast<char *>(
            (reinterpret_cast<uintptr_t>(begin) + kLargePage - 1) & ~(kLargePage - 1));
        if (aligned != begin) ::munmap(begin, static_cast<size_t>(aligned - begin));
        const size_t after = static_cast<size_t>(begin + n + kLargePage - (aligned + n));
        if (after > 0) ::munmap(aligned + n, after);
#ifdef MADV_HUGEPAGE
        ::madvise(aligned, n, MADV_HUGEPAGE);
#endif
        return aligned;
    }

    void FreeMemory(void *p, size_t n) override {
        ::munmap(p, n);
    }

    uint64_t MemoryBytes() override {
        const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return 0;
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
    }

    Status OpenFile(const std::string &path, OpenMode mode, std::unique_ptr<File> *file) override {
        int flags = O_CLOEXEC;
        switch (mode) {
            case OpenMode::kRead:
                flags |= O_RDONLY;
                break;
            case OpenMode::kReadWrite:
                flags |= O_RDWR;
                break;
            case OpenMode::kCreateNew:
                flags |= O_RDWR | O_CREAT | O_EXCL;
                break;
        }
        int fd = -1;
        VBIS_RETURN_IF_ERROR(OpenRegular(path, flags, &fd));
        *file = std::make_unique<PosixFile>(path, fd);
        return Status();
    }

    bool FileExists(const std::string &path) override {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

    Status RemoveFile(const std::string &path) override {
        if (::unlink(path.c_str()) != 0) return PosixError(path, errno);
        return Status();
    }

    Status RenameFile(const std::string &from, const std::string &to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return Status();
        }
        if (errno != EINVAL && errno != ENOSYS) return RenameError(from, to, errno);
        // A file system without RENAME_NOREPLACE: a hard link refuses an
        // existing name just the same.
        if (::link(from.c_str(), to.c_str()) != 0) return RenameError(from, to, errno);
        if (::unlink(from.c_str()) != 0) {
            int err = errno;
            ::unlink(to.c_str());
            return PosixError(from, err);
        }
        return Status();
    }

    Status SyncDirOf(const std::string &path) override {
        std::string dir = DirPart(path);
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return PosixError(dir, errno);
        int rc = ::fsync(fd);
        int err = errno;
        ::close(fd);
        if (rc != 0) return PosixError(dir, err);
        return Status();
    }

    std::string DirOf(const std::string &path) override {
        return DirPart(path);
    }

    Status LockFile(const std::string &path, bool exclusive,
                    std::unique_ptr<FileLock> *lock) override {
        int fd = -1;
        VBIS_RETURN_IF_ERROR(OpenRegular(path, O_RDONLY | O_CLOEXEC, &fd));
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return Status::InUse(path + ": the store is in use");
            return PosixError(path, err);
        }
        *lock = std::make_unique<PosixLock>(fd);
        return Status();
    }

    Status ClaimName(const std::string &path, std::unique_ptr<File> *claim) override {
        for (;;) {
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
            if (fd < 0) return PosixError(path, errno);
            struct stat held, named;
            int rc;
            do {
                rc = ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) ? -2 : ::flock(fd, LOCK_EX);
            } while (rc == -1 && errno == EINTR);
            if (rc != 0) {
                int err = errno;
                ::close(fd);
                if (rc == -2) return NotRegular(path);
                return PosixError(path, err);
            }
            // The holder before may have removed the name while this call
            // waited: the lock is then on a file no longer named.
            if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                named.st_ino == held.st_ino) {
                *claim = std::make_unique<PosixClaim>(path, fd);
                return Status();
            }
            ::close(fd);
        }
    }

    void RandomBytes(void *buf, size_t n) override {
        auto *p = static_cast<unsigned char *>(buf);
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::getrandom(p + done, n - done, 0);
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        if (done < n) {  // no getrandom: fall back to the C++ source
            std::random_device rd;
            for (; done < n; ++done) p[done] = static_cast<unsigned char>(rd());
        }
    }
};

}  // namespace

Env *Env::Default() {
    static PosixEnv env;
    return &env;
}

}  // namespace vbis
