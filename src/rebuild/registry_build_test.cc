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
#include "rebuild/registry_installation.h"
#include "rebuild/registry_rebuild.h"
#include "vbis4032.h"

namespace rebuild {
namespace {

// The stores the operations were given, and what the close returns. The
// library reaches them through plain functions, which cannot capture.
std::vector<std::string> stores;
int16_t close_result = VMX_OK;

int16_t VMX_CALL Kill(const char *const *store) {
    stores.push_back(*store);
    return VMX_OK;
}
int16_t VMX_CALL Create(const char *const *store, const int16_t *, const int32_t *, const int16_t *,
                        const int16_t *, const char *const *) {
    stores.push_back(*store);
    return VMX_OK;
}
int16_t VMX_CALL Open(const char *const *store, const int16_t *, const int16_t *, int32_t *handle) {
    stores.push_back(*store);
    *handle = 1;
    return VMX_OK;
}
int16_t VMX_CALL Put(const int32_t *, const char *const *, const void *, const int16_t *) {
    return VMX_OK;
}
int16_t VMX_CALL Close(const int32_t *) {
    return close_result;
}
int16_t VMX_CALL Rename(const char *const *from, const char *const *to) {
    stores.push_back(std::string(*from) + " -> " + *to);
    return VMX_OK;
}
int16_t VMX_CALL Verify(const char *const *store, int32_t *records, char *message,
                        const int32_t *) {
    stores.push_back(*store);
    *records = 1;
    *message = '\0';
    return VMX_OK;
}

class OtherSystemLibrary final : public StoreLibrary {
  public:
    explicit OtherSystemLibrary(std::vector<std::string> &loads) : loads_(loads) {}

    std::string FileName() const override { return "vbis4032.dll"; }
    void Load(const std::string &path) override { loads_.push_back(path); }
    StoreOperation Lookup(const std::string &name) override {
        static const std::map<std::string, StoreOperation> exported = {
            {"VmxKill", reinterpret_cast<StoreOperation>(Module1::VmxKillFn{&Kill})},
            {"VmxCreate", reinterpret_cast<StoreOperation>(Module1::VmxCreateFn{&Create})},
            {"VmxOpen", reinterpret_cast<StoreOperation>(Module1::VmxOpenFn{&Open})},
            {"VmxPut", reinterpret_cast<StoreOperation>(Module1::VmxPutFn{&Put})},
            {"VmxClose", reinterpret_cast<StoreOperation>(Module1::VmxCloseFn{&Close})},
            {"VmxRename", reinterpret_cast<StoreOperation>(Module1::VmxRenameFn{&Rename})},
            {"VmxVerify", reinterpret_cast<StoreOperation>(Module1::VmxVerifyFn{&Verify})},
        };
        const auto found = exported.find(name);
        if (found == exported.end()) throw PlatformError("no operation " + name);
        return found->second;
    }

  private:
    std::vector<std::string> &loads_;
};

class OtherSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stores.clear();
        close_result = VMX_OK;
        fake.file_system.path_separator = '\\';
        found.ProgramDir = "C:\\suite";
        found.FoundCodes[1] = "AD";
        found.FoundCount = 1;
    }

    FakePlatform fake;
    std::vector<std::string> loads;
    RegistryRebuilder rebuilder{fake.platform,
                                [this] { return std::make_unique<OtherSystemLibrary>(loads); }};
    FoundCompanies found;
};

// A failed close leaves the build incomplete: the run ends before the
// installation, and the report names the store.
TEST_F(OtherSystemTest, TheBuildFormsItsPathsWithThePlatformsSeparatorAndLibraryName) {
    close_result = VMX_IO_ERROR;

    EXPECT_THROW(rebuilder.Run(found), ProgramEnded);

    EXPECT_EQ(loads, std::vector<std::string>{"C:\\suite\\vbis4032.dll"});
    EXPECT_EQ(stores, std::vector<std::string>(3, "C:\\suite\\temp"));
    ASSERT_EQ(fake.ui.reports.size(), 1u);
    EXPECT_NE(fake.ui.reports[0].find("C:\\suite\\temp"), std::string::npos) << fake.ui.reports[0];
}

TEST_F(OtherSystemTest, TheInstallationFormsItsPathsWithThePlatformsSeparator) {
    for (const char *extension : kStoreExtensions) {
        fake.file_system.files[std::string("C:\\suite\\temp") + extension] = extension;
    }

    EXPECT_THROW(rebuilder.Run(found), ProgramEnded);

    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
    for (const char *extension : kStoreExtensions) {
        const std::string copy = std::string("CopyFile C:\\suite\\temp") + extension +
                                 " C:\\suite\\ricostruisci-velko.nuovo" + extension;
        EXPECT_NE(std::find(fake.log.begin(), fake.log.end(), copy), fake.log.end()) << copy;
    }
    EXPECT_EQ(stores, (std::vector<std::string>{
                          "C:\\suite\\temp", "C:\\suite\\temp", "C:\\suite\\temp",
                          "C:\\suite\\ricostruisci-velko.nuovo",
                          "C:\\suite\\ricostruisci-velko.nuovo -> C:\\suite\\velko"}));
}

}  // namespace
}  // namespace rebuild
