/*
 * Carries the platform's file operations to the Win32 wide-character calls: each UTF-8 path is
 * widened for the W call, and the operations that cannot go on throw SystemError with an Italian
 * message naming the paths and a detail with the path or step and the system error code. Handle
 * owns each handle opened here and closes it on every way out, throws included. CopyFile, MayWrite
 * and CopyAttributes work through such handles; FileExists, IsDirectory and MakeRemovable only
 * read or set attributes by path.
 */
#include "platform/windows/windows_file_system.h"

#include <vector>

#include "platform/platform_error.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"
#include "platform/windows/windows_errors.h"

namespace windows {
namespace {

// Closes a handle when it goes out of scope.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    // Closes now, reporting what a late write may only show here.
    bool Close() {
        const BOOL closed = CloseHandle(handle_);
        // Marked closed whether or not CloseHandle succeeded, so the destructor never closes the
        // same handle a second time.
        handle_ = INVALID_HANDLE_VALUE;
        return closed != 0;
    }

  private:
    HANDLE handle_;
};

// Used where a handle is opened only to probe a file or to set its attributes, so that this handle
// does not lock out programs that have the file open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes a user sets on a file, which CopyAttributes carries over.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

// Takes the text before the last backslash or slash: "C:\suite\prog.exe" gives "C:\suite" and
// "\\server\share\prog.exe" gives "\\server\share".
std::wstring DirectoryOfFile(const std::wstring &path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return path;
    // In "C:\prog.exe" the separator is at 2 and follows a colon, so it is kept and "C:\" comes
    // back; the same holds for "\\?\C:\prog.exe".
    if (slash > 0 && path[slash - 1] == L':') return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

std::string WindowsFileSystem::ExecutableDirectory() {
    // Starts at MAX_PATH wide characters and doubles while the path does not fit.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw SystemError("Impossibile trovare la cartella del programma", "GetModuleFileNameW",
                              GetLastError());
        }
        // GetModuleFileNameW returns the whole buffer size when it had to cut the path, so only a
        // smaller length is the full path: a 300-character path read into 260 returns 260, and
        // read again into 520 returns 300.
        if (length < buffer.size()) {
            return Narrow(DirectoryOfFile(std::wstring(buffer.data(), length)));
        }
        buffer.resize(buffer.size() * 2);  // the path was cut: read it again
    }
}

void WindowsFileSystem::CopyFile(const std::string &source, const std::string &destination) {
    // Throws and never returns; the detail names the failed step and, for opening, the source
    // path, for every later step the destination.
    auto fail = [&](const std::string &what, DWORD error) {
        throw SystemError("Impossibile copiare " + source + " in " + destination,
                          what + " " + (what == "apertura" ? source : destination), error);
    };
    const std::wstring wide_destination = Widen(destination);
    // The source is opened sharing reading only, so no program can write it while it is copied.
    Handle in(CreateFileW(Widen(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) fail("apertura", GetLastError());
    // A new file gets the attributes and the access control list a new file
    // of this directory gets; those of the registry replaced are given
    // afterwards (CopyAttributes).
    Handle out(CreateFileW(wide_destination.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    // A destination that cannot be created was never opened here, so nothing is deleted: a folder
    // given as destination stays in place.
    if (!out.valid()) fail("creazione", GetLastError());

    // Closes the destination before deleting it, as a file still open here without delete sharing
    // cannot be deleted; after a failed Close the handle is already marked closed and only the
    // delete runs. A failure of the delete itself is not reported, the first error is.
    auto fail_and_remove = [&](const std::string &what, DWORD error) {
        if (out.valid()) out.Close();
        DeleteFileW(wide_destination.c_str());
        fail(what, error);
    };
    // 64 KiB per read: 200000 bytes come in three full reads, one of 3392 bytes, and a last read
    // of 0.
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            fail_and_remove("lettura", GetLastError());
        }
        // A synchronous read that succeeds with 0 bytes is the end of the file.
        if (got == 0) break;
        // WriteFile may put fewer bytes than asked, so the rest of the same read is written again
        // from where it stopped.
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (!WriteFile(out.get(), buffer.data() + done, got - done, &put, nullptr)) {
                fail_and_remove("scrittura", GetLastError());
            }
            done += put;
        }
    }
    // Flushing before closing makes data the system still holds reach the disk while a failure can
    // still delete the copy.
    if (!FlushFileBuffers(out.get())) fail_and_remove("sincronizzazione", GetLastError());
    if (!out.Close()) fail_and_remove("chiusura", GetLastError());
}

bool WindowsFileSystem::FileExists(const std::string &path) {
    if (GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    // A file held open without sharing (a page file) is there all the same.
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool WindowsFileSystem::IsDirectory(const std::string &path) {
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void WindowsFileSystem::MakeRemovable(const std::string &path) {
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // A missing path or a file that is not read-only is left alone without error; only the
    // read-only bit is cleared, so read-only plus archive becomes archive alone.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
        return;
    SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
}

bool WindowsFileSystem::MayWrite(const std::string &path) {
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // A missing file and a read-only one give false without opening anything.
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    // Opening for writing asks the access control list as a write would;
    // opening an existing file this way changes nothing in it.
    Handle file(CreateFileW(wide.c_str(), FILE_WRITE_DATA, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // FILE_FLAG_BACKUP_SEMANTICS lets the open succeed on a directory too. A refusal for sharing
    // means another program has the file open, not that this user lacks the right, so it counts as
    // writable; any other failure, such as access denied, gives false.
    if (file.valid()) return true;
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

void WindowsFileSystem::CopyAttributes(const std::string &source, const std::string &destination) {
    // The model is read first, so a missing source throws before the destination is touched.
    const DWORD model = GetFileAttributesW(Widen(source).c_str());
    if (model == INVALID_FILE_ATTRIBUTES) {
        throw SystemError("Impossibile leggere gli attributi di " + source, source, GetLastError());
    }
    const std::wstring wide_destination = Widen(destination);
    const DWORD current = GetFileAttributesW(wide_destination.c_str());
    if (current == INVALID_FILE_ATTRIBUTES) {
        throw SystemError("Impossibile dare a " + destination + " gli attributi di " + source,
                          destination, GetLastError());
    }
    // Keeps the destination's bits outside the copied set and takes the model's inside it: a
    // read-only archive destination given a plain model (FILE_ATTRIBUTE_NORMAL, outside the set)
    // comes to 0.
    DWORD wanted = (current & ~kCopiedAttributes) | (model & kCopiedAttributes);
    // A zero attribute field in FILE_BASIC_INFO, like its zero times, leaves the attributes as
    // they are and would keep read-only on, so a plain result is written as FILE_ATTRIBUTE_NORMAL.
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;

    // Through a handle that may write, so that the change can be flushed;
    // a destination that is read-only already can only take the attributes.
    Handle file(CreateFileW(wide_destination.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                            kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) {
        // A read-only destination refuses write access with ERROR_ACCESS_DENIED and then takes the
        // attributes by path, without a flush; any other open failure, or a failed
        // SetFileAttributesW, throws with that call's error.
        if (GetLastError() != ERROR_ACCESS_DENIED ||
            !SetFileAttributesW(wide_destination.c_str(), wanted)) {
            throw SystemError("Impossibile dare a " + destination + " gli attributi di " + source,
                              destination, GetLastError());
        }
        return;
    }
    FILE_BASIC_INFO info{};  // times of 0 stay as they are
    info.FileAttributes = wanted;
    if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &info, sizeof info)) {
        throw SystemError("Impossibile dare a " + destination + " gli attributi di " + source,
                          destination, GetLastError());
    }
    // The flush is possible because the handle was opened with GENERIC_WRITE; it brings the new
    // attributes to disk before returning.
    if (!FlushFileBuffers(file.get())) {
        throw SystemError("Impossibile salvare gli attributi di " + destination, destination,
                          GetLastError());
    }
}

}  // namespace windows
