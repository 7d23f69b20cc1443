// The whole rebuild on Windows with the real platform and the real store
// library, loaded from a copy in a folder of non-ASCII name as the program
// loads it from its own: the archives are found by the real file list, the
// stores are reached through paths in the ANSI code page (1252 here), and the
// registry installed holds each company under the bytes of its archive's
// name.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/windows/temp_dir.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_file_list.h"
#include "platform/windows/windows_file_system.h"
#include "platform/windows/windows_store_library.h"
#include "rebuild/discovery.h"
#include "rebuild/fake_platform.h"
#include "rebuild/messages.h"
#include "rebuild/module1.h"
#include "rebuild/registry_installation.h"
#include "rebuild/registry_rebuild.h"
#include "vbis4032.h"

namespace rebuild {
namespace {

// The program's directory, as the real file system would report it for a
// program installed there.
class InstalledFileSystem final : public FileSystem {
  public:
    explicit InstalledFileSystem(std::string directory) : directory_(std::move(directory)) {}
    std::string ExecutableDirectory() override { return directory_; }
    char PathSeparator() const override { return real_.PathSeparator(); }
    void CopyFile(const std::string &source, const std::string &destination) override {
        real_.CopyFile(source, destination);
    }
    bool FileExists(const std::string &path) override { return real_.FileExists(path); }
    bool IsDirectory(const std::string &path) override { return real_.IsDirectory(path); }
    bool MayWrite(const std::string &path) override { return real_.MayWrite(path); }
    void MakeRemovable(const std::string &path) override { real_.MakeRemovable(path); }
    void CopyAttributes(const std::string &source, const std::string &destination) override {
        real_.CopyAttributes(source, destination);
    }

  private:
    std::string directory_;
    windows::WindowsFileSystem real_;
};

using Records = std::map<std::string, std::tuple<std::string, int, int>>;

// Every record of the store at `path` (UTF-8): key -> name, flag5, flag6.
Records ReadRecords(const std::string &path) {
    Records records;
    const std::string ansi = windows::ToAnsi(windows::Widen(path)).value();
    const char *store = ansi.c_str();
    int16_t zero = 0, read = VMX_ACCESS_READ;
    int32_t handle = 0;
    if (VmxOpen(&store, &zero, &read, &handle) != VMX_OK) return records;
    unsigned char block[CompanyRecordBlockSize];
    const char *key;
    for (int16_t r = VmxFirst(&handle, &key, block); r == VMX_OK;
         r = VmxNext(&handle, &key, block)) {
        const char *name;
        int16_t flag5, flag6;
        std::memcpy(&name, block, sizeof name);
        std::memcpy(&flag5, block + 4 * sizeof(char *), 2);
        std::memcpy(&flag6, block + 4 * sizeof(char *) + 2, 2);
        records[key] = {name, flag5, flag6};
    }
    VmxClose(&handle);
    return records;
}

std::string WindowsPath(std::string path) {
    for (char &c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

TEST(RegistryRebuildWindowsTest, BuildsAndInstallsTheRegistryOfAFolderOfNonAsciiName) {
    windows::TempDir temp;
    temp.AddDirectory("società");
    const std::string dir = temp / "società";
    ASSERT_TRUE(CopyFileW(windows::Widen(WindowsPath(VBIS_LIBRARY)).c_str(),
                          windows::Widen(dir + "\\vbis4032.dll").c_str(), TRUE))
        << GetLastError();
    for (const char *archive : {"abcdADct.ISD", "abcdÀéct.ISD", "wxyzYYct.ISD", "efghyyct.isd"}) {
        temp.AddFile(std::string("società\\") + archive);
    }
    temp.AddFile("società\\abcdHHct.ISD", FILE_ATTRIBUTE_HIDDEN);

    FakePlatform fake;
    InstalledFileSystem files(dir);
    windows::WindowsFileList file1;
    Platform platform{fake.ui, files, file1};
    const FoundCompanies found = DiscoverCompanies(platform);
    ASSERT_EQ(found.FoundCount, 4);
    RegistryRebuilder rebuilder(platform,
                                [] { return std::make_unique<windows::WindowsStoreLibrary>(); });
    try {
        rebuilder.Run(found);
        ADD_FAILURE() << "the program did not end";
    } catch (const ProgramEnded &) {
    }

    std::vector<std::string> texts;
    for (const ShownMessage &message : fake.ui.messages) texts.push_back(message.text);
    EXPECT_EQ(texts, std::vector<std::string>{kDoneMessage});
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
    for (const std::string &line : fake.ui.reports) ADD_FAILURE() << line;
    for (const char *ext : {".isd", ".isl", ".isf", ".ism"}) {
        EXPECT_TRUE(files.FileExists(dir + "\\velko" + ext)) << ext;
    }

    Records records = ReadRecords(dir + "\\velko");
    EXPECT_EQ(records.size(), 379u + 2u);  // "yy" and "Àé" are not in the table
    using R = std::tuple<std::string, int, int>;
    EXPECT_EQ(records["AD"], R("AD", 1, 1));
    EXPECT_EQ(records["YY"], R("Azienda di prova", 1, 1));
    EXPECT_EQ(records["yy"], R("yy", 1, 1));
    EXPECT_EQ(records["\xC0\xE9"], R("\xC0\xE9", 1, 1)) << "the name's bytes in code page 1252";
    EXPECT_EQ(records["BB"], R("", 0, 0));
}

// Runs the stages in `dir` with the codes found there; the outcome.
Outcome RebuildIn(const std::string &dir, FakePlatform &fake) {
    InstalledFileSystem files(dir);
    windows::WindowsFileList file1;
    Platform platform{fake.ui, files, file1};
    const FoundCompanies found = DiscoverCompanies(platform);
    RegistryRebuilder rebuilder(platform,
                                [] { return std::make_unique<windows::WindowsStoreLibrary>(); });
    return rebuilder.Rebuild(found);
}

// The identity of a file: volume and index, as the system numbers it.
std::pair<DWORD, uint64_t> IdentityOf(const std::string &path) {
    HANDLE file = CreateFileW(windows::Widen(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// A registry in place takes the new records in its own files, their
// attributes kept; one with a read-only file is not replaced.
TEST(RegistryRebuildWindowsTest, ARegistryIsRewrittenInPlaceAndAReadOnlyOneIsLeftAlone) {
    windows::TempDir temp;
    temp.AddDirectory("suite");
    const std::string dir = temp / "suite";
    ASSERT_TRUE(CopyFileW(windows::Widen(WindowsPath(VBIS_LIBRARY)).c_str(),
                          windows::Widen(dir + "\\vbis4032.dll").c_str(), TRUE))
        << GetLastError();
    temp.AddFile("suite\\abcdADct.ISD");
    FakePlatform first;
    ASSERT_EQ(RebuildIn(dir, first).status, ExitStatus::kDone);

    const std::string velko = dir + "\\velko";
    const DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN;
    std::map<std::string, std::pair<DWORD, uint64_t>> identity;
    for (const char *ext : {".isd", ".isl", ".isf", ".ism"}) {
        ASSERT_TRUE(SetFileAttributesW(windows::Widen(velko + ext).c_str(), kept));
        identity[ext] = IdentityOf(velko + ext);
    }
    temp.AddFile("suite\\wxyzYYct.ISD");
    FakePlatform second;
    EXPECT_EQ(RebuildIn(dir, second).status, ExitStatus::kDone);
    for (const char *ext : {".isd", ".isl", ".isf", ".ism"}) {
        EXPECT_EQ(GetFileAttributesW(windows::Widen(velko + ext).c_str()), kept) << ext;
        EXPECT_EQ(IdentityOf(velko + ext), identity[ext]) << ext;
    }
    using R = std::tuple<std::string, int, int>;
    EXPECT_EQ(ReadRecords(velko)["YY"], R("Azienda di prova", 1, 1));

    ASSERT_TRUE(
        SetFileAttributesW(windows::Widen(velko + ".isl").c_str(), kept | FILE_ATTRIBUTE_READONLY));
    temp.AddFile("suite\\efghQ1ct.ISD");
    FakePlatform third;
    const Outcome refused = RebuildIn(dir, third);
    EXPECT_EQ(refused.first_line, kWriteProtectedMessage);
    EXPECT_EQ(ReadRecords(velko).count("Q1"), 0u);  // not in the table
    SetFileAttributesW(windows::Widen(velko + ".isl").c_str(), kept);
}

}  // namespace
}  // namespace rebuild
