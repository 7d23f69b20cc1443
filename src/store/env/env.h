// Every access of the store to the file system goes through Env, so that the
// engine holds no platform call of its own and tests can swap in an Env that
// fails on demand (fault_env.h). The real one is chosen in CMake, one file
// per system: env_posix.cc on Linux, env_windows.cc on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "util/status.h"

namespace vbis {

// An open file read and written at explicit offsets. Not thread-safe.
class File {
  public:
    virtual ~File() = default;
    // Reads up to n bytes at offset; *got < n only at the end of the file.
    virtual Status Read(uint64_t offset, void *buf, size_t n, size_t *got) = 0;
    // Writes all n bytes at offset, extending the file if needed.
    virtual Status Write(uint64_t offset, const void *buf, size_t n) = 0;
    // Writes `count` buffers of `size` bytes each, one after the other from
    // offset, in one call where the system has one. Like a series of
    // Writes, it may land in part.
    virtual Status WritePages(uint64_t offset, const uint8_t *const *buffers, size_t count,
                              size_t size) {
        for (size_t i = 0; i < count; ++i) {
            VBIS_RETURN_IF_ERROR(Write(offset + i * uint64_t{size}, buffers[i], size));
        }
        return Status();
    }
    // Makes the file's data and size durable.
    virtual Status Sync() = 0;
    virtual Status Size(uint64_t *size) = 0;
};

// An advisory lock; released when destroyed.
class FileLock {
  public:
    virtual ~FileLock() = default;
};

enum class OpenMode {
    kRead,       // existing file, reading only
    kReadWrite,  // existing file
    kCreateNew,  // a new file; fails with Exists if the name is taken
};

// A store file is a regular file: OpenFile and LockFile refuse anything
// else (a FIFO, device, socket or directory) with Corrupt, without waiting
// on it and before reading a byte.
class Env {
  public:
    virtual ~Env() = default;

    virtual Status OpenFile(const std::string &path, OpenMode mode,
                            std::unique_ptr<File> *file) = 0;
    virtual bool FileExists(const std::string &path) = 0;
    virtual Status RemoveFile(const std::string &path) = 0;
    // Renames `from` to `to`; fails with Exists if `to` exists, never replacing it.
    virtual Status RenameFile(const std::string &from, const std::string &to) = 0;
    // Makes the creations, renames and removals in the directory of `path` durable.
    virtual Status SyncDirOf(const std::string &path) = 0;
    // The directory part of `path` as written, by the platform's own rules on
    // separators, so that two paths in the same directory give the same text.
    // Links and ".." are not resolved: a caller that compares two results
    // may take one directory for two, never two for one.
    virtual std::string DirOf(const std::string &path) = 0;
    // Takes an advisory lock on the existing file `path`, shared or exclusive,
    // without waiting: InUse if a conflicting lock is held, in this process or
    // another one.
    virtual Status LockFile(const std::string &path, bool exclusive,
                            std::unique_ptr<FileLock> *lock) = 0;
    // Claims the name `path` for this caller alone, among threads and
    // processes: creates the file if need be and waits while another caller
    // holds it. The claim is the returned file, open for reading and
    // writing (it keeps what a holder wrote, also one that stopped without
    // releasing it); destroying it removes the file and releases the claim.
    virtual Status ClaimName(const std::string &path, std::unique_ptr<File> *claim) = 0;
    virtual void RandomBytes(void *buf, size_t n) = 0;
    // A number that stays the same for the life of the process and changes
    // in a child that the process forks: what the parent holds open (files,
    // locks, cached pages) is the parent's, and a caller that finds a new
    // number drops it without a byte written or a lock released.
    virtual uint64_t ProcessEpoch() { return 0; }
    // The machine's physical memory in bytes, 0 when the system does not
    // say: what the page cache may grow to is a share of it.
    virtual uint64_t MemoryBytes() { return 0; }
    // Memory for the page cache: `n` bytes straight from the system, backed
    // by large pages where it has them (the cache reaches them at random),
    // and handed back to the system by FreeMemory at once rather than kept
    // in the C library's heap. Null when the system has none to give.
    virtual void *AllocateMemory(size_t n) {
        return ::operator new (n, std::align_val_t{64}, std::nothrow);
    }
    virtual void FreeMemory(void *p, size_t n) {
        (void)n;
        ::operator delete (p, std::align_val_t{64});
    }

    // The platform's Env; lives for the whole process.
    static Env *Default();
};

}  // namespace vbis
