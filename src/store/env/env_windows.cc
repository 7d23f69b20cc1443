// The Windows Env: Win32 file handles read and written at explicit offsets,
// LockFileEx for the store's lock, MoveFileExW without replace for renames.
//
// Paths reach the library as 8-bit text in the ANSI code page, as the suite's
// programs pass them; they become UTF-16 here for the wide calls. Every file
// is opened sharing read, write and delete with other handles, as files are
// shared on Linux: the lock, not the open, decides who may use a store.
//
// Windows' byte-range locks are mandatory, so the lock covers one byte far
// past any file's end, which the store never reads or writes. The lock is
// taken on a handle of its own, so it conflicts with a second lock in this
// process as well as in another one, as flock(2) does on Linux.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "env/env.h"

namespace vbis {
namespace {

// Where the lock byte sits: 2^62, beyond any size a store reaches.
constexpr uint64_t kLockOffset = uint64_t{1} << 62;

std::string SystemMessage(DWORD err) {
    char *text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, err, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string m;
    if (n != 0 && text != nullptr) {
        m.assign(text, n);
        while (!m.empty() &&
               (m.back() == '\n' || m.back() == '\r' || m.back() == ' ' || m.back() == '.')) {
            m.pop_back();
        }
    }
    if (text != nullptr) LocalFree(text);
    char code[32];
    std::snprintf(code, sizeof code, "error %lu", static_cast<unsigned long>(err));
    return m.empty() ? code : m + " (" + code + ")";
}

// The one place where a system error code becomes a Status.
Status WindowsError(const std::string &context, DWORD err) {
    std::string m = context + ": " + SystemMessage(err);
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return Status::NotFound(m);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return Status::Exists(m);
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return Status::InUse(m);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return Status::NoSpace(m);
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return Status::PermissionDenied(m);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NO_SYSTEM_RESOURCES:
            return Status::NoResources(m);
        default:
            return Status::IoError(m);
    }
}

// The path in UTF-16 for the wide calls; false if it is not text of the ANSI
// code page (the caller reports that as the path not found).
bool Widen(const std::string &path, std::wstring *wide) {
    if (path.empty()) {
        wide->clear();
        return true;
    }
    int n = MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (n <= 0) return false;
    wide->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide->data(),
                               n) == n;
}

Status BadPath(const std::string &path) {
    return Status::NotFound(path + ": not a path of the system's code page");
}

void SetOffset(OVERLAPPED *at, uint64_t offset) {
    at->Offset = static_cast<DWORD>(offset);
    at->OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// ReadFile and WriteFile take at most 4 GiB minus one per call.
constexpr size_t kMaxTransfer = 1u << 30;

Status NotRegular(const std::string &path) {
    return Status::Corrupt(path + ": not a regular file");
}

class WindowsFile final : public File {
  public:
    WindowsFile(std::string path, HANDLE handle, bool writable)
        : path_(std::move(path)), handle_(handle), writable_(writable) {}
    ~WindowsFile() override { CloseHandle(handle_); }

    Status Read(uint64_t offset, void *buf, size_t n, size_t *got) override {
        auto *p = static_cast<char *>(buf);
        size_t done = 0;
        while (done < n) {
            OVERLAPPED at{};
            SetOffset(&at, offset + done);
            DWORD want = static_cast<DWORD>(std::min(n - done, kMaxTransfer));
            DWORD read = 0;
            if (!ReadFile(handle_, p + done, want, &read, &at)) {
                DWORD err = GetLastError();
                if (err == ERROR_HANDLE_EOF) break;  // an offset at or past the end
                return WindowsError(path_, err);
            }
            if (read == 0) break;
            done += read;
        }
        *got = done;
        return Status();
    }

    Status Write(uint64_t offset, const void *buf, size_t n) override {
        const auto *p = static_cast<const char *>(buf);
        size_t done = 0;
        while (done < n) {
            OVERLAPPED at{};
            SetOffset(&at, offset + done);
            DWORD want = static_cast<DWORD>(std::min(n - done, kMaxTransfer));
            DWORD written = 0;
            if (!WriteFile(handle_, p + done, want, &written, &at)) {
                return WindowsError(path_, GetLastError());
            }
            if (written == 0) return Status::IoError(path_ + ": a write wrote nothing");
            done += written;
        }
        return Status();
    }

    Status Sync() override {
        // FlushFileBuffers needs write access; a handle open for reading has
        // written nothing that could be pending.
        if (!writable_) return Status();
        if (!FlushFileBuffers(handle_)) return WindowsError(path_, GetLastError());
        return Status();
    }

    Status Size(uint64_t *size) override {
        LARGE_INTEGER s;
        if (!GetFileSizeEx(handle_, &s)) return WindowsError(path_, GetLastError());
        *size = static_cast<uint64_t>(s.QuadPart);
        return Status();
    }

  private:
    std::string path_;
    HANDLE handle_;
    bool writable_;
};

class WindowsLock final : public FileLock {
  public:
    explicit WindowsLock(HANDLE handle) : handle_(handle) {}
    // Closing the handle releases its locks.
    ~WindowsLock() override { CloseHandle(handle_); }

  private:
    HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The directory part by Windows' rules: '\' and '/' both separate, and a
// drive ("C:") or a root ("\", "C:\") is a directory of its own.
std::string DirPart(const std::string &path) {
    const bool drive = path.size() >= 2 && path[1] == ':';
    const size_t start = drive ? 2 : 0;
    size_t slash = std::string::npos;
    for (size_t i = path.size(); i > start; --i) {
        if (IsSeparator(path[i - 1])) {
            slash = i - 1;
            break;
        }
    }
    if (slash == std::string::npos) return drive ? path.substr(0, 2) : ".";
    // Runs of separators count as one.
    size_t end = slash;
    while (end > start && IsSeparator(path[end - 1])) --end;
    if (end == start) return path.substr(0, start + 1);  // the root
    return path.substr(0, end);
}

// A claimed name: a handle that shares nothing, so that no other handle
// opens the file while it is held, and that marks the file for deletion as
// it closes.
class WindowsClaim final : public File {
  public:
    WindowsClaim(std::string path, HANDLE handle) : handle_(handle), file_(path, handle, true) {}
    ~WindowsClaim() override {
        FILE_DISPOSITION_INFO remove{};
        remove.DeleteFile = TRUE;
        SetFileInformationByHandle(handle_, FileDispositionInfo, &remove, sizeof remove);
    }

    Status Read(uint64_t offset, void *buf, size_t n, size_t *got) override {
        return file_.Read(offset, buf, n, got);
    }
    Status Write(uint64_t offset, const void *buf, size_t n) override {
        return file_.Write(offset, buf, n);
    }
    Status Sync() override { return file_.Sync(); }
    Status Size(uint64_t *size) override { return file_.Size(size); }

  private:
    HANDLE handle_;
    WindowsFile file_;  // closes the handle, after the destructor above
};

class WindowsEnv final : public Env {
  public:
    Status OpenFile(const std::string &path, OpenMode mode, std::unique_ptr<File> *file) override {
        std::wstring wide;
        if (!Widen(path, &wide)) return BadPath(path);
        DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
        switch (mode) {
            case OpenMode::kRead:
                break;
            case OpenMode::kReadWrite:
                access |= GENERIC_WRITE;
                break;
            case OpenMode::kCreateNew:
                access |= GENERIC_WRITE;
                disposition = CREATE_NEW;
                break;
        }
        HANDLE h = CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return WindowsError(path, GetLastError());
        if (GetFileType(h) != FILE_TYPE_DISK) {  // a device or pipe
            CloseHandle(h);
            return NotRegular(path);
        }
        *file = std::make_unique<WindowsFile>(path, h, mode != OpenMode::kRead);
        return Status();
    }

    bool FileExists(const std::string &path) override {
        std::wstring wide;
        if (!Widen(path, &wide)) return false;
        return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    Status RemoveFile(const std::string &path) override {
        std::wstring wide;
        if (!Widen(path, &wide)) return BadPath(path);
        if (!DeleteFileW(wide.c_str())) return WindowsError(path, GetLastError());
        return Status();
    }

    Status RenameFile(const std::string &from, const std::string &to) override {
        std::wstring wide_from, wide_to;
        if (!Widen(from, &wide_from)) return BadPath(from);
        if (!Widen(to, &wide_to)) return BadPath(to);
        // Without MOVEFILE_REPLACE_EXISTING an existing `to` is refused;
        // write-through returns only once the move is on disk.
        if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) {
            // A rename that cannot be made where `to` points is a bad
            // target, not a missing or failing store.
            const DWORD err = GetLastError();
            if (err == ERROR_NOT_SAME_DEVICE) {
                return Status::BadArgument(from + " -> " + to +
                                           ": on another drive; a store is renamed within one, "
                                           "copied between two");
            }
            if (err == ERROR_PATH_NOT_FOUND && FileExists(from)) {
                return Status::BadArgument(to + ": its directory does not exist");
            }
            return WindowsError(from + " -> " + to, err);
        }
        return Status();
    }

    // NTFS journals its directory changes, and renames are written through,
    // so flushing the directory is a second line of defence: where the
    // system lets a directory be opened and flushed it is, and where it
    // refuses (access to the directory, a file system that does not flush
    // directories) the call succeeds without it. Only a directory that does
    // not exist is an error, as on Linux.
    Status SyncDirOf(const std::string &path) override {
        const std::string dir = DirPart(path);
        std::wstring wide;
        if (!Widen(dir, &wide)) return BadPath(dir);
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
                return WindowsError(dir, err);
            }
            return Status();
        }
        FlushFileBuffers(h);
        CloseHandle(h);
        return Status();
    }

    std::string DirOf(const std::string &path) override { return DirPart(path); }

    Status ClaimName(const std::string &path, std::unique_ptr<File> *claim) override {
        std::wstring wide;
        if (!Widen(path, &wide)) return BadPath(path);
        // A file the last holder marked for deletion refuses access until it
        // is gone, a moment later; a file the user may not open refuses it
        // for good: some tries tell them apart.
        for (int denied = 0;;) {
            HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                if (GetFileType(h) != FILE_TYPE_DISK) {
                    CloseHandle(h);
                    return NotRegular(path);
                }
                *claim = std::make_unique<WindowsClaim>(path, h);
                return Status();
            }
            DWORD err = GetLastError();
            if (err == ERROR_ACCESS_DENIED && ++denied < 1000) err = ERROR_SHARING_VIOLATION;
            if (err != ERROR_SHARING_VIOLATION) return WindowsError(path, err);
            Sleep(1);
        }
    }

    Status LockFile(const std::string &path, bool exclusive,
                    std::unique_ptr<FileLock> *lock) override {
        std::wstring wide;
        if (!Widen(path, &wide)) return BadPath(path);
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return WindowsError(path, GetLastError());
        if (GetFileType(h) != FILE_TYPE_DISK) {
            CloseHandle(h);
            return NotRegular(path);
        }
        OVERLAPPED at{};
        SetOffset(&at, kLockOffset);
        DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        if (!LockFileEx(h, flags, 0, 1, 0, &at)) {
            DWORD err = GetLastError();
            CloseHandle(h);
            if (err == ERROR_LOCK_VIOLATION) return Status::InUse(path + ": the store is in use");
            return WindowsError(path, err);
        }
        *lock = std::make_unique<WindowsLock>(h);
        return Status();
    }

    void *AllocateMemory(size_t n) override {
        return VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    }

    void FreeMemory(void *p, size_t) override { VirtualFree(p, 0, MEM_RELEASE); }

    uint64_t MemoryBytes() override {
        MEMORYSTATUSEX status{};
        status.dwLength = sizeof status;
        return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
    }

    void RandomBytes(void *buf, size_t n) override {
        auto *p = static_cast<unsigned char *>(buf);
        size_t done = 0;
        while (done < n) {
            ULONG want = static_cast<ULONG>(std::min<size_t>(n - done, ULONG{1} << 30));
            if (!BCRYPT_SUCCESS(
                    BCryptGenRandom(nullptr, p + done, want, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
                break;
            }
            done += want;
        }
        if (done < n) {  // no system generator: fall back to the C++ source
            std::random_device rd;
            for (; done < n; ++done) p[done] = static_cast<unsigned char>(rd());
        }
    }
};

}  // namespace

Env *Env::Default() {
    static WindowsEnv env;
    return &env;
}

}  // namespace vbis
