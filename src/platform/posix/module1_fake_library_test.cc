// Module1 with the recording fake of the store library, loaded through the
// dynamic loader from a directory of its own exactly as the program loads the
// real library: the arguments each call delivers, the results it records, and
// a library that is missing or lacks an operation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/posix/posix_store_library.h"
#include "platform/posix/temp_dir.h"
#include "rebuild/known_codes.h"
#include "rebuild/module1.h"

namespace rebuild {
namespace {

namespace fs = std::filesystem;

// Every test gets its own temporary directory. The fake library appends one line per call to the
// log that FAKE_VBIS_LOG names. The environment is shared by the whole process, so forced results
// and scribbling are cleared both before and after each test.
class Module1FakeLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log = (fs::path(dir) / "calls.log").string();
        setenv("FAKE_VBIS_LOG", log.c_str(), 1);
        unsetenv("FAKE_VBIS_RESULTS");
        unsetenv("FAKE_VBIS_SCRIBBLE");
    }

    void TearDown() override {
        unsetenv("FAKE_VBIS_LOG");
        unsetenv("FAKE_VBIS_RESULTS");
        unsetenv("FAKE_VBIS_SCRIBBLE");
    }

    // Building the module does not load the library: in the missing-library test the construction
    // sits outside the try, and only the first call throws.
    static Module1 Loading(const std::string &library_dir) {
        return Module1(library_dir, '/', std::make_unique<posix::PosixStoreLibrary>());
    }

    // A log that was never created cannot be opened, and then this returns an empty list.
    std::vector<std::string> Calls() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // `temp` is declared before `dir`, so the directory exists by the time `dir` is initialized
    // from its path.
    posix::TempDir temp;
    std::string dir = temp.path().string();
    std::string log;
};

// A default CompanyRecord as the fake prints it: the seven fields in the order of the layout
// "x40$,$,$,$,%,%,$", with empty texts and zero flags.
constexpr const char *kEmptyRecord =
    R"({Name="" Text2="" Text3="" Text4="" Flag5=0 Flag6=0 Text7=""})";

// Each call's arguments must appear in the log as passed. The first put uses KnownCodes[0], which
// the log shows as "YY", and every put carries handle 4032, which the fake's VmxOpen returns.
TEST_F(Module1FakeLibraryTest, EachOperationReceivesItsArgumentsAsPassed) {
    Module1 module = Loading(FAKE_STORE_DIR);
    CompanyRecord &record = module.CompanyRecord;
    std::string temp = JoinPath(dir, '/', "temp");
    int32_t handle = 0;

    module.VmxKill(temp);
    module.VmxCreate(temp, 2, 0, 0, 0, CompanyRecordLayout);
    module.VmxOpen(temp, 0, 3, handle);
    module.VmxPut(handle, KnownCodes[0], record, 0);
    std::string found = "AD";
    record.Name = found;
    record.Flag5 = 1;
    record.Flag6 = 1;
    module.VmxPut(handle, found, record, 0);
    found = "YY";
    record.Name = "Azienda di prova";
    module.VmxPut(handle, found, record, 0);
    module.VmxClose(handle);

    const std::string store = "store=\"" + dir + "/temp\"";
    EXPECT_EQ(
        Calls(),
        (std::vector<std::string>{
            "VmxKill " + store,
            "VmxCreate " + store +
                R"( key_kind=2 page_size=0 reserved1=0 reserved2=0 layout="x40$,$,$,$,%,%,$")",
            "VmxOpen " + store + " flags=0 access=3 handle=0",
            std::string(R"(VmxPut handle=4032 key="YY" record=)") + kEmptyRecord + " mode=0",
            R"(VmxPut handle=4032 key="AD" record={Name="AD" Text2="" Text3="" Text4="" Flag5=1 Flag6=1 Text7=""} mode=0)",
            R"(VmxPut handle=4032 key="YY" record={Name="Azienda di prova" Text2="" Text3="" Text4="" Flag5=1 Flag6=1 Text7=""} mode=0)",
            "VmxClose handle=4032",
        }));
    // What came back from the library is what went in.
    EXPECT_EQ(temp, dir + "/temp");
    // Arguments passed by reference still hold what went in: the fake handed back the key, record
    // and path unchanged.
    EXPECT_EQ(found, "YY");
    EXPECT_EQ(handle, 4032);
    EXPECT_EQ(record.Name, "Azienda di prova");
    EXPECT_EQ(record.Flag5, 1);
}

// With FAKE_VBIS_SCRIBBLE set, the fake overwrites what it is given. The second round must still
// log the same kinds, sizes, layout and access, so each call has to pass fresh copies of its
// constants.
TEST_F(Module1FakeLibraryTest, ConstantsAreFreshOnEveryCallEvenWhenTheLibraryOverwritesThem) {
    setenv("FAKE_VBIS_SCRIBBLE", "1", 1);
    Module1 module = Loading(FAKE_STORE_DIR);
    std::string temp = JoinPath(dir, '/', "temp");
    int32_t handle = 0;
    for (int round = 0; round < 2; ++round) {
        module.VmxCreate(temp, 2, 0, 0, 0, CompanyRecordLayout);
        module.VmxOpen(temp, 0, 3, handle);
        module.VmxPut(handle, KnownCodes[0], module.CompanyRecord, 0);
        module.VmxPut(handle, KnownCodes[1], module.CompanyRecord, 0);
    }
    const std::string store = "store=\"" + dir + "/temp\"";
    std::vector<std::string> expected;
    // The handle is a real in/out argument: the second VmxOpen receives the 4032 written by the
    // first, since nothing resets it.
    for (const char *handle_before : {"0", "4032"}) {
        expected.push_back(
            "VmxCreate " + store +
            R"( key_kind=2 page_size=0 reserved1=0 reserved2=0 layout="x40$,$,$,$,%,%,$")");
        expected.push_back("VmxOpen " + store + " flags=0 access=3 handle=" + handle_before);
        for (const char *key : {"YY", "AD"}) {
            expected.push_back(std::string("VmxPut handle=4032 key=\"") + key +
                               "\" record=" + kEmptyRecord + " mode=0");
        }
    }
    EXPECT_EQ(Calls(), expected);
    module.VmxClose(handle);  // the fake's stores outlive the test
}

TEST_F(Module1FakeLibraryTest, LastStoreResultKeepsOnlyTheLatestResult) {
    // Forces these results. The rows expect the first VmxPut to return 7 and the second to return
    // 0.
    setenv("FAKE_VBIS_RESULTS", "VmxKill:1,VmxCreate:5,VmxOpen:-1,VmxPut#1:7", 1);
    Module1 module = Loading(FAKE_STORE_DIR);
    std::string temp = JoinPath(dir, '/', "temp");
    int32_t handle = 0;
    EXPECT_FALSE(module.LastStoreResult.has_value());
    struct Row {
        const char *call;
        std::function<int16_t()> make;
        int16_t result;
    };
    const std::vector<Row> rows = {
        {"VmxKill", [&] { return module.VmxKill(temp); }, 1},
        {"VmxCreate", [&] { return module.VmxCreate(temp, 2, 0, 0, 0, CompanyRecordLayout); }, 5},
        {"VmxOpen", [&] { return module.VmxOpen(temp, 0, 3, handle); }, -1},
        {"failed VmxPut", [&] { return module.VmxPut(handle, "YY", module.CompanyRecord, 0); }, 7},
        {"VmxPut", [&] { return module.VmxPut(handle, "AD", module.CompanyRecord, 0); }, 0},
        {"VmxClose", [&] { return module.VmxClose(handle); }, 0},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.make(), row.result) << row.call;
        // After a failure, a later success stores 0, so only the latest result is kept.
        EXPECT_EQ(module.LastStoreResult, std::optional<int16_t>(row.result)) << row.call;
    }
    // One log line per row: calls whose forced result is a failure still reached the library.
    EXPECT_EQ(Calls().size(), rows.size());
}

TEST_F(Module1FakeLibraryTest, AMissingLibraryIsAPlatformErrorAndNoCall) {
    // The temporary directory holds no library.
    Module1 module = Loading(dir);
    std::string temp = JoinPath(dir, '/', "temp");
    try {
        module.VmxKill(temp);
        FAIL() << "no PlatformError";
    } catch (const PlatformError &error) {
        // The error text must name the full path it tried, the directory joined with the library's
        // file name.
        EXPECT_NE(std::string(error.what()).find(dir + "/libvbis4032.so"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(module.LastStoreResult.has_value());
    // No log file means no call reached any library.
    EXPECT_FALSE(fs::exists(log));
}

// Calls before VmxPut work against a library that lacks it. VmxPut then throws an error naming the
// operation, leaves the result of VmxOpen (3) as the latest and leaves the record untouched.
TEST_F(Module1FakeLibraryTest, AMissingOperationIsAPlatformErrorAndNoCall) {
    setenv("FAKE_VBIS_RESULTS", "VmxOpen:3", 1);
    Module1 module = Loading(FAKE_STORE_WITHOUT_PUT_DIR);
    std::string temp = JoinPath(dir, '/', "temp");
    int32_t handle = 0;
    module.VmxKill(temp);
    module.VmxCreate(temp, 2, 0, 0, 0, CompanyRecordLayout);
    module.VmxOpen(temp, 0, 3, handle);
    module.CompanyRecord.Name = "AD";
    try {
        module.VmxPut(handle, "AD", module.CompanyRecord, 0);
        FAIL() << "no PlatformError";
    } catch (const PlatformError &error) {
        EXPECT_NE(std::string(error.what()).find("VmxPut"), std::string::npos) << error.what();
    }
    EXPECT_EQ(module.LastStoreResult, std::optional<int16_t>(3));
    EXPECT_EQ(module.CompanyRecord.Name, "AD");
    const std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 3u);
    // The failing put was never logged, so the last of the three lines is the open.
    EXPECT_TRUE(calls.back().starts_with("VmxOpen ")) << calls.back();
}

}  // namespace
}  // namespace rebuild
