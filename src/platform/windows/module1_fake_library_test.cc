// Module1 with the recording fake of the store library, loaded through the
// Windows loader from a directory of its own exactly as the program loads the
// real library: the paths reach it in the ANSI code page (1252 here), the
// company codes as the bytes the file list gives, converted once and only
// once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/windows/temp_dir.h"
#include "platform/windows/windows_file_list.h"
#include "platform/windows/windows_store_library.h"
#include "rebuild/discovery.h"
#include "rebuild/fake_platform.h"
#include "rebuild/module1.h"

namespace rebuild {
namespace {

using testing::ElementsAre;

class Module1WindowsLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _putenv_s("FAKE_VBIS_LOG", log.c_str());
        _putenv_s("FAKE_VBIS_RESULTS", "");
        _putenv_s("FAKE_VBIS_SCRIBBLE", "");
    }
    void TearDown() override { _putenv_s("FAKE_VBIS_LOG", ""); }

    std::vector<std::string> Calls() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    windows::TempDir temp;  // ASCII: the fake reads the log's path as 8-bit text
    std::string log = temp / "calls.log";
    Module1 module{FAKE_STORE_DIR, '\\', std::make_unique<windows::WindowsStoreLibrary>()};
};

TEST_F(Module1WindowsLibraryTest, PathsReachTheLibraryInTheAnsiCodePageAndComeBackInUtf8) {
    std::string store = "C:\\dati\\società\\temp";
    std::string staged = "C:\\dati\\società\\velko";
    int32_t handle = 0;
    module.VmxKill(store);
    module.VmxCreate(store, 2, 0, 0, 0, CompanyRecordLayout);
    module.VmxOpen(store, 0, 3, handle);
    module.VmxClose(handle);
    module.VmxRename(store, staged);
    module.VmxVerify(staged);

    const std::string bytes = "C:\\\\dati\\\\societ\xE0\\\\";  // as the fake quotes it
    EXPECT_THAT(Calls(),
                ElementsAre("VmxKill store=\"" + bytes + "temp\"",
                            "VmxCreate store=\"" + bytes +
                                "temp\" key_kind=2 page_size=0 reserved1=0 reserved2=0 "
                                "layout=\"x40$,$,$,$,%,%,$\"",
                            "VmxOpen store=\"" + bytes + "temp\" flags=0 access=3 handle=0",
                            "VmxClose handle=4032",
                            "VmxRename from=\"" + bytes + "temp\" to=\"" + bytes + "velko\"",
                            "VmxVerify store=\"" + bytes + "velko\" message_size=512"));
    EXPECT_EQ(store, "C:\\dati\\società\\temp");
    EXPECT_EQ(staged, "C:\\dati\\società\\velko");
}

// The code of "abcdÀéct.ISD" is the name's ANSI bytes "\xC0\xE9": the library
// gets those bytes as the key and the name, not a second conversion of them.
TEST_F(Module1WindowsLibraryTest, CompanyCodesFromTheFileListReachTheLibraryAsTheirBytes) {
    windows::TempDir dir;
    dir.AddFile("abcdÀéct.ISD");
    dir.AddFile("abcdADct.ISD");
    FakePlatform fake;
    windows::WindowsFileList file1;
    Platform platform{fake.ui, fake.file_system, file1};
    fake.file_system.executable_directory = dir.path();
    const FoundCompanies found = DiscoverCompanies(platform);
    ASSERT_EQ(found.FoundCount, 2);

    int32_t handle = 4032;
    for (int16_t slot = 1; slot <= found.FoundCount; ++slot) {
        std::string code = found.FoundCodes[static_cast<std::size_t>(slot)];
        module.CompanyRecord.Name = code;
        module.VmxPut(handle, code, module.CompanyRecord, 0);
        EXPECT_EQ(code, found.FoundCodes[static_cast<std::size_t>(slot)]) << "copied back as is";
        EXPECT_EQ(module.CompanyRecord.Name, code);
    }
    const std::string record_tail = R"(" Text2="" Text3="" Text4="" Flag5=0 Flag6=0 Text7=""})";
    EXPECT_THAT(Calls(), ElementsAre("VmxPut handle=4032 key=\"AD\" record={Name=\"AD" +
                                         record_tail + " mode=0",
                                     "VmxPut handle=4032 key=\"\xC0\xE9\" record={Name=\"\xC0\xE9" +
                                         record_tail + " mode=0"));
}

// "Gdańsk" has no form in 1252; best fit would make it "Gdansk", another
// folder. The call does not happen.
TEST_F(Module1WindowsLibraryTest, APathOutsideTheAnsiCodePageNeverReachesTheLibrary) {
    std::string store = "C:\\Gdańsk\\temp";
    try {
        module.VmxKill(store);
        ADD_FAILURE() << "called";
    } catch (const PlatformError &error) {
        EXPECT_NE(std::string(error.what()).find("C:\\Gdańsk\\temp"), std::string::npos);
    }
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(module.LastStoreResult.has_value());
    EXPECT_EQ(store, "C:\\Gdańsk\\temp");
}

TEST_F(Module1WindowsLibraryTest, AMissingLibraryAndAMissingOperationGiveTheItalianTexts) {
    const std::string advice =
        "\nCopiare accanto al programma la libreria vbis4032.dll fornita insieme a esso.";
    std::string store = "C:\\temp";
    Module1 missing(temp.path(), '\\', std::make_unique<windows::WindowsStoreLibrary>());
    try {
        missing.VmxKill(store);
        ADD_FAILURE() << "loaded";
    } catch (const PlatformError &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Manca la libreria degli archivi " + temp / "vbis4032.dll" + "." + advice);
    }
    Module1 lacking(FAKE_STORE_WITHOUT_PUT_DIR, '\\',
                    std::make_unique<windows::WindowsStoreLibrary>());
    int32_t handle = 4032;
    try {
        lacking.VmxPut(handle, "YY", lacking.CompanyRecord, 0);
        ADD_FAILURE() << "found";
    } catch (const PlatformError &error) {
        EXPECT_EQ(std::string(error.what()),
                  "La libreria degli archivi " + std::string(FAKE_STORE_WITHOUT_PUT_DIR) +
                      "\\vbis4032.dll non ha l'operazione VmxPut: non è la versione adatta al "
                      "programma.\nSe è la libreria della procedura, non va sostituita: avvisare "
                      "chi fornisce il programma. Altrimenti copiare accanto al programma la "
                      "libreria vbis4032.dll fornita insieme a esso.");
    }
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace rebuild
