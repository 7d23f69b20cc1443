// The platform the program is given on Windows: every part is there and works
// on the real machine, and each loader it makes is a fresh one.
#include "platform/native_platform.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/temp_dir.h"

namespace platform {
namespace {

TEST(NativePlatformTest, HoldsThePartsOfThisSystem) {
    const NativePlatform native = MakeNativePlatform();
    ASSERT_NE(native.file_system, nullptr);
    ASSERT_NE(native.file_list, nullptr);
    ASSERT_TRUE(native.make_store_library);

    EXPECT_EQ(native.file_system->PathSeparator(), '\\');
    EXPECT_NE(native.file_system->ExecutableDirectory().find(":\\"), std::string::npos);

    windows::TempDir dir;
    dir.AddFile("abcdADct.ISD");
    native.file_list->SetDirectory(dir.path());
    native.file_list->SetPattern("??????ct.ISD");
    ASSERT_EQ(native.file_list->Count(), 1);
    native.file_list->Select(0);
    EXPECT_EQ(native.file_list->SelectedName(), "abcdADct.ISD");
}

// The rebuild asks for a loader once per run: two loaders never share a
// loaded library, so each may load its own.
TEST(NativePlatformTest, MakesAFreshStoreLibraryLoaderEachTime) {
    const NativePlatform native = MakeNativePlatform();
    const auto first = native.make_store_library();
    const auto second = native.make_store_library();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->FileName(), "vbis4032.dll");
    const std::string library = std::string(FAKE_STORE_DIR) + "/" + first->FileName();
    first->Load(library);
    second->Load(library);
    EXPECT_NE(first->Lookup("VmxKill"), nullptr);
    EXPECT_NE(second->Lookup("VmxKill"), nullptr);
}

}  // namespace
}  // namespace platform
