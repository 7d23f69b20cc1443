// The file system over real files: the program's directory as a helper
// program started from elsewhere reports it, copies that are whole or absent,
// and the read-only attribute.
#include "platform/windows/windows_file_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/windows/temp_dir.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_errors.h"

namespace windows {
namespace {

// The full Windows form of a path the build gives (under wine a Unix path,
// which the current drive resolves).
std::string FullPath(const std::string &path) {
    // GetFullPathNameW returns the length without the terminator when the path fits and the size
    // it needs when it does not, so only a length between 0 and 4096 is a whole path; anything
    // else gives a marker text that no real path equals.
    wchar_t buffer[4096];
    const DWORD length = GetFullPathNameW(Widen(path).c_str(), 4096, buffer, nullptr);
    return length > 0 && length < 4096 ? Narrow(std::wstring(buffer, length)) : "<no full path>";
}

// Cuts at the last backslash or slash with no drive-root rule: "C:\suite\probe.exe" gives
// "C:\suite". Every probe path in this file lies below a folder.
std::string Directory(const std::string &path) {
    return path.substr(0, path.find_last_of("\\/"));
}

// What the probe at `exe` prints, started directly (no shell in between).
std::string ProbeOutput(const std::string &exe) {
    // Inheritable so the child gets the write end; the read end is made non-inheritable next, so
    // the child holds no copy of it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return "CreatePipe failed";
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    // Quoted so that a path with spaces, as in the "cartella è ü" copy, stays one argument; the
    // buffer is writable because CreateProcessW may change the command line.
    std::wstring command = L"\"" + Widen(exe) + L"\"";
    const BOOL started = CreateProcessW(Widen(exe).c_str(), command.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
    // The parent's copy of the write end is closed at once: the read loop ends only once every
    // write end is closed, so when the child exits ReadFile fails or gives 0 bytes; left open, the
    // loop would wait forever.
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return "CreateProcessW failed: " + std::to_string(GetLastError());
    }
    std::string output;
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        output.append(buffer, got);
    }
    CloseHandle(read_end);
    // Waits at most 30 seconds; a child still running then reports STILL_ACTIVE, a nonzero status,
    // so the result is an exit status instead of the output.
    WaitForSingleObject(process.hProcess, 30000);
    // Starts at 1 so that a failed GetExitCodeProcess also reads as a failure.
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (status != 0) return "exit status " + std::to_string(status);
    // One trailing newline is dropped, so a printed line compares equal to a bare directory.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

TEST(WindowsFileSystemTest, ExecutableDirectoryIsWhereTheExecutableIs) {
    const std::string probe = FullPath(PROGRAM_DIR_PROBE);
    TempDir dir;
    // A folder name of non-ASCII characters, and a path near MAX_PATH (a
    // program deeper than that does not start, under wine at least).
    dir.AddDirectory("cartella è ü");
    std::string deep = dir / "cartella è ü";
    std::string deep_name = "cartella è ü";
    // 41 is a backslash and 40 x's, 10 is "\probe.exe": a level is added only while the copy's
    // full path stays below MAX_PATH, counted in UTF-8 bytes, more than the system's UTF-16 units
    // for "è" and "ü". From 200 bytes, 251 < 260 adds a level to 241, and then 292 stops.
    while (deep.size() + 41 + 10 < MAX_PATH) {
        deep_name += "\\" + std::string(40, 'x');
        dir.AddDirectory(deep_name);
        deep = dir / deep_name;
    }
    struct Row {
        const char *what;
        std::string exe;
    };
    const std::vector<Row> rows = {
        {"where it was built", probe},
        {"a copy in a folder of non-ASCII name", dir / "cartella è ü\\probe.exe"},
        {"a copy near MAX_PATH", deep + "\\probe.exe"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each copy goes into a fresh temporary directory, so CopyFileW with overwriting refused
        // (TRUE) fails only on a real error.
        if (row.exe != probe) {
            ASSERT_TRUE(CopyFileW(Widen(probe).c_str(), Widen(row.exe).c_str(), TRUE))
                << GetLastError();
        }
        // Each copy must report its own folder, not the one the probe was built in.
        EXPECT_EQ(ProbeOutput(row.exe), Directory(row.exe));
    }
}

TEST(WindowsFileSystemTest, TheDirectoryOfAFileKeepsTheBackslashOnlyAtADrivesRoot) {
    struct Row {
        const wchar_t *path;
        const wchar_t *directory;
    };
    // "\\?\C:\prog.exe" has its last separator after "C:", so it keeps "\\?\C:\"; in
    // "\\server\share\prog.exe" it follows an "e" and is dropped.
    const Row rows[] = {
        {L"C:\\prog.exe", L"C:\\"},
        {L"C:\\suite\\prog.exe", L"C:\\suite"},
        {L"Z:\\work\\a b\\prog.exe", L"Z:\\work\\a b"},
        {L"\\\\?\\C:\\prog.exe", L"\\\\?\\C:\\"},
        {L"\\\\?\\C:\\suite\\prog.exe", L"\\\\?\\C:\\suite"},
        {L"\\\\server\\share\\prog.exe", L"\\\\server\\share"},
        {L"C:/suite/prog.exe", L"C:/suite"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(Narrow(row.path));
        EXPECT_EQ(DirectoryOfFile(row.path), row.directory);
    }
}

TEST(WindowsFileSystemTest, ExecutableDirectoryOfThisProgramHasNoTrailingSeparator) {
    WindowsFileSystem file_system;
    const std::string directory = file_system.ExecutableDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_NE(directory.back(), '\\');
    // The test program and the probe must lie in the same directory for this equality to hold.
    EXPECT_EQ(directory, Directory(FullPath(PROGRAM_DIR_PROBE)));
    EXPECT_EQ(file_system.PathSeparator(), '\\');
}

TEST(WindowsFileSystemTest, CopyFileMakesOrReplacesAWholeCopy) {
    TempDir dir;
    // 200000 bytes take four reads of the copy's 64 KiB buffer, the last one short.
    const std::string content(200000, 'v');  // more than one buffer of the copy
    dir.AddFile("source è", 0, content);
    // Longer than the new content, so equality afterwards shows that the old tail was cut off.
    dir.AddFile("old", 0, std::string(300000, 'o'));
    dir.AddFile("read-only source", FILE_ATTRIBUTE_READONLY, "ro");
    WindowsFileSystem file_system;

    file_system.CopyFile(dir / "source è", dir / "new è");
    EXPECT_EQ(ReadWholeFile(dir / "new è"), content);
    file_system.CopyFile(dir / "source è", dir / "old");
    EXPECT_EQ(ReadWholeFile(dir / "old"), content) << "replaced, not only overwritten";
    file_system.CopyFile(dir / "read-only source", dir / "copy of read-only");
    EXPECT_EQ(ReadWholeFile(dir / "copy of read-only"), "ro");
    // CopyFile creates the destination with FILE_ATTRIBUTE_NORMAL, so the source's read-only
    // attribute is not carried over.
    EXPECT_TRUE(file_system.MayWrite(dir / "copy of read-only"))
        << "a new copy takes the attributes only through CopyAttributes";
}

TEST(WindowsFileSystemTest, AFailedCopyIsAnItalianPlatformErrorAndLeavesNoDestination) {
    TempDir dir;
    dir.AddFile("source", 0, "data");
    dir.AddDirectory("folder");
    struct Row {
        const char *what;
        std::string source;
        std::string destination;
        std::string reason;
        rebuild::FailureCause cause;
    };
    // Each row fails at a different step: the source cannot be opened, the destination cannot be
    // created in a missing folder, and a folder cannot be opened as a file, which the system
    // refuses as access denied.
    const Row rows[] = {
        {"missing source", dir / "missing", dir / "copy", "il file o la cartella non esiste",
         rebuild::FailureCause::kOther},
        {"missing destination folder", dir / "source", dir / "no-such-folder\\copy",
         "il file o la cartella non esiste", rebuild::FailureCause::kOther},
        {"destination is a folder", dir / "source", dir / "folder", "permesso negato",
         rebuild::FailureCause::kPermissionDenied},
    };
    WindowsFileSystem file_system;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        try {
            file_system.CopyFile(row.source, row.destination);
            ADD_FAILURE() << "copied";
        } catch (const rebuild::PlatformError &error) {
            EXPECT_EQ(std::string(error.what()), "Impossibile copiare " + row.source + " in " +
                                                     row.destination + ": " + row.reason + ".\n" +
                                                     AdviceText(row.cause));
            EXPECT_EQ(error.cause(), row.cause);
            EXPECT_NE(error.detail().find("error "), std::string::npos) << error.detail();
        }
    }
    // No failure leaves a "copy" behind, and the folder given as destination is not deleted,
    // because its creation failed before any removal could run.
    EXPECT_FALSE(file_system.FileExists(dir / "copy"));
    EXPECT_TRUE(file_system.FileExists(dir / "folder"));
}

TEST(WindowsFileSystemTest, FileExistsForEntriesOfAnyKind) {
    TempDir dir;
    dir.AddFile("file");
    dir.AddFile("hidden", FILE_ATTRIBUTE_HIDDEN);
    dir.AddDirectory("folder");
    WindowsFileSystem file_system;
    EXPECT_TRUE(file_system.FileExists(dir / "file"));
    EXPECT_TRUE(file_system.FileExists(dir / "hidden"));
    EXPECT_TRUE(file_system.FileExists(dir / "folder"));
    EXPECT_FALSE(file_system.FileExists(dir / "missing"));
    // A missing parent folder gives no sharing violation, so it reads as absent too.
    EXPECT_FALSE(file_system.FileExists(dir / "missing\\file"));
}

// A read-only file of the program's own can be made removable, its other
// attributes kept; a folder is told from a file.
TEST(WindowsFileSystemTest, MakeRemovableClearsTheReadOnlyAttributeOnly) {
    TempDir dir;
    dir.AddFile("staged", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    dir.AddDirectory("folder");
    WindowsFileSystem file_system;
    // Read-only blocks deletion before the call; this is what MakeRemovable must undo.
    EXPECT_FALSE(DeleteFileW(Widen(dir / "staged").c_str()));

    file_system.MakeRemovable(dir / "staged");
    file_system.MakeRemovable(dir / "missing");  // nothing to do, no error

    // An exact comparison: the archive bit stays and nothing else is added.
    EXPECT_EQ(GetFileAttributesW(Widen(dir / "staged").c_str()), DWORD{FILE_ATTRIBUTE_ARCHIVE});
    EXPECT_TRUE(DeleteFileW(Widen(dir / "staged").c_str())) << GetLastError();
    EXPECT_TRUE(file_system.IsDirectory(dir / "folder"));
    EXPECT_FALSE(file_system.IsDirectory(dir / "missing"));
}

TEST(WindowsFileSystemTest, MayWriteFollowsTheReadOnlyAttribute) {
    TempDir dir;
    dir.AddFile("writable");
    dir.AddFile("archive", FILE_ATTRIBUTE_ARCHIVE);
    dir.AddFile("read-only", FILE_ATTRIBUTE_READONLY);
    WindowsFileSystem file_system;
    EXPECT_TRUE(file_system.MayWrite(dir / "writable"));
    EXPECT_TRUE(file_system.MayWrite(dir / "archive"));
    EXPECT_FALSE(file_system.MayWrite(dir / "read-only"));
    EXPECT_FALSE(file_system.MayWrite(dir / "missing"));

    // A file another program holds open is still the user's to write.
    HANDLE held = CreateFileW(Widen(dir / "writable").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle shares nothing, so MayWrite's own open meets a sharing violation and must still
    // answer true.
    EXPECT_TRUE(file_system.MayWrite(dir / "writable"));
    CloseHandle(held);
}

TEST(WindowsFileSystemTest, CopyAttributesGivesTheAttributesOfTheModel) {
    struct Row {
        const char *what;
        DWORD model;
        DWORD copy_before;
    };
    // The plain row and the read-only onto read-only row meet a read-only copy and go through the
    // path that sets attributes by name; the other two go through the writable handle and its
    // flush.
    const Row rows[] = {
        {"plain", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY},
        {"read-only", FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_NORMAL},
        {"read-only onto read-only", FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY},
        {"hidden archive", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_NORMAL},
    };
    constexpr DWORD kCompared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    WindowsFileSystem file_system;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh directory per row, so AddFile never meets the previous row's files.
        TempDir dir;
        dir.AddFile("model", row.model);
        dir.AddFile("copy", row.copy_before);
        file_system.CopyAttributes(dir / "model", dir / "copy");
        EXPECT_EQ(GetFileAttributesW(Widen(dir / "copy").c_str()) & kCompared,
                  row.model & kCompared);
        // MayWrite must agree with the read-only attribute just given.
        EXPECT_EQ(file_system.MayWrite(dir / "copy"), (row.model & FILE_ATTRIBUTE_READONLY) == 0);
    }
    TempDir dir;
    dir.AddFile("copy");
    // A missing model throws at the first attribute read, before the destination is looked at; a
    // missing destination throws at its own attribute read.
    EXPECT_THROW(file_system.CopyAttributes(dir / "missing", dir / "copy"), rebuild::PlatformError);
    EXPECT_THROW(file_system.CopyAttributes(dir / "copy", dir / "missing"), rebuild::PlatformError);
}

}  // namespace
}  // namespace windows
