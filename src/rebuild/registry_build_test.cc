// The build and the installation on a platform other than this one: its paths
// use another separator and its store library another file name. Every path
// the rebuild hands the library and the file system must come from the
// platform, so none of this one's shows through.
#include "rebuild/registry_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "rebuild/fake_platform.h"
#include "rebuild/fake_store.h"
#include "rebuild/registry_installation.h"
#include "rebuild/registry_rebuild.h"
#include "vbis4032.h"

namespace rebuild {
namespace {

class OtherSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.file_system.path_separator = '\\';
        found.ProgramDir = "C:\\suite";
        found.FoundCodes[1] = "AD";
        found.FoundCount = 1;
    }

    FakePlatform fake;
    FakeStore store{fake.file_system, "vbis4032.dll"};
    RegistryRebuilder rebuilder{fake.platform,
                                [this] { return std::make_unique<BorrowedStore>(store); }};
    FoundCompanies found;
};

// A failed close leaves the build incomplete: the run ends before the
// installation, and the report names the store.
TEST_F(OtherSystemTest, TheBuildFormsItsPathsWithThePlatformsSeparatorAndLibraryName) {
    store.results["VmxClose"] = VMX_IO_ERROR;

    EXPECT_THROW(rebuilder.Run(found), ProgramEnded);

    EXPECT_EQ(store.loads, std::vector<std::string>{"C:\\suite\\vbis4032.dll"});
    EXPECT_EQ(store.calls.front(), "VmxKill C:\\suite\\temp");
    EXPECT_EQ(store.calls.back(), "VmxClose C:\\suite\\temp");
    ASSERT_EQ(fake.ui.reports.size(), 1u);
    EXPECT_NE(fake.ui.reports[0].find("C:\\suite\\temp"), std::string::npos) << fake.ui.reports[0];
}

TEST_F(OtherSystemTest, TheInstallationFormsItsPathsWithThePlatformsSeparator) {
    EXPECT_THROW(rebuilder.Run(found), ProgramEnded);

    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
    EXPECT_NE(std::find(store.calls.begin(), store.calls.end(),
                        "VmxRename C:\\suite\\ricostruisci-velko.nuovo -> C:\\suite\\velko"),
              store.calls.end());
    for (const std::string &call : store.calls) {
        EXPECT_EQ(call.find('/'), std::string::npos) << call;
    }
    EXPECT_EQ(store.stores.count("C:\\suite\\velko"), 1u);
}

}  // namespace
}  // namespace rebuild
