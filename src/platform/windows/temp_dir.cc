/*
 * Makes a uniquely named directory under the system's temporary folder for one test and deletes
 * it, with everything in it, when the TempDir is destroyed. AddFile and AddDirectory create
 * entries inside it through operator/, and set attributes only after each entry exists. Any
 * failure aborts the process through Check. ReadWholeFile reads a file back so a test can compare
 * it. Paths are kept in UTF-8 and widened for each W call.
 */
#include "platform/windows/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/windows/wide_text.h"

namespace windows {
namespace {

// Reports the failed step, the path and the code from GetLastError for the call just made, then
// aborts, since no test can go on without its layout.
void Check(bool ok, const char *what, const std::string &path) {
    if (ok) return;
    std::fprintf(stderr, "%s %s: error %lu\n", what, path.c_str(), GetLastError());
    std::abort();
}

// Read-only files and folders refuse deletion: clear every attribute first.
void RemoveAll(const std::wstring &path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Plain files are deleted at once; folders are emptied depth first, because RemoveDirectoryW
    // removes only an empty folder.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // Every listing gives the . and .. entries; following them would recurse into the
            // folder itself or its parent.
            if (name != L"." && name != L"..") RemoveAll(path + L"\\" + name);
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace

TempDir::TempDir() {
    std::vector<wchar_t> base(MAX_PATH + 1);
    Check(GetTempPathW(static_cast<DWORD>(base.size()), base.data()) != 0, "GetTempPathW", "");
    // This counter is shared by every TempDir in the process. With the process id it gives names
    // such as velko-test-4242-1, then -2, so each pass of the loop tries a new name.
    static unsigned counter = 0;
    for (;;) {
        // GetTempPathW returns its folder with a trailing backslash, so the name is appended
        // directly.
        const std::wstring candidate = std::wstring(base.data()) + L"velko-test-" +
                                       std::to_wstring(GetCurrentProcessId()) + L"-" +
                                       std::to_wstring(++counter);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = Narrow(candidate);
            return;
        }
        // Only a name that already exists makes the loop try again; any other failure aborts.
        Check(GetLastError() == ERROR_ALREADY_EXISTS, "CreateDirectoryW", Narrow(candidate));
    }
}

TempDir::~TempDir() {
    RemoveAll(Widen(path_));
}

void TempDir::AddFile(const std::string &name, DWORD attributes, const std::string &content) const {
    const std::string path = *this / name;
    // CREATE_NEW fails on an existing entry, so a test never writes over a file it did not lay
    // out.
    HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    Check(file != INVALID_HANDLE_VALUE, "create", path);
    DWORD written = 0;
    Check(content.empty() || WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                                       &written, nullptr),
          "write", path);
    CloseHandle(file);
    // Attributes are applied after the file is written and closed, so a read-only or hidden file
    // can still be given its content.
    if (attributes != 0) {
        Check(SetFileAttributesW(Widen(path).c_str(), attributes), "SetFileAttributesW", path);
    }
}

void TempDir::AddDirectory(const std::string &name, DWORD attributes) const {
    const std::string path = *this / name;
    Check(CreateDirectoryW(Widen(path).c_str(), nullptr), "CreateDirectoryW", path);
    if (attributes != 0) {
        Check(SetFileAttributesW(Widen(path).c_str(), attributes | FILE_ATTRIBUTE_DIRECTORY),
              "SetFileAttributesW", path);
    }
}

std::string ReadWholeFile(const std::string &path) {
    HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    // Reading stops when ReadFile fails or reports zero bytes, which marks the end of the file.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    CloseHandle(file);
    return content;
}

}  // namespace windows
