// The platform the program is given on this system: every part is there and
// works on the real machine, and each loader it makes is a fresh one.
#include "platform/native_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/posix/temp_dir.h"

namespace platform {
namespace {

TEST(NativePlatform, HoldsThePartsOfThisSystem) {
    const NativePlatform native = MakeNativePlatform();
    ASSERT_NE(native.file_system, nullptr);
    ASSERT_NE(native.file_list, nullptr);
    ASSERT_TRUE(native.make_store_library);

    EXPECT_EQ(native.file_system->ExecutableDirectory(),
              std::filesystem::canonical("/proc/self/exe").parent_path().string());
    EXPECT_EQ(native.file_system->PathSeparator(), '/');

    posix::TempDir dir;
    dir.AddFile("abcdADct.ISD");
    native.file_list->SetDirectory(dir.path());
    native.file_list->SetPattern("??????ct.ISD");
    ASSERT_EQ(native.file_list->Count(), 1);
    native.file_list->Select(0);
    EXPECT_EQ(native.file_list->SelectedName(), "abcdADct.ISD");
}

// The rebuild asks for a loader once per run: two loaders never share a
// loaded library, so each may load its own.
TEST(NativePlatform, MakesAFreshStoreLibraryLoaderEachTime) {
    const NativePlatform native = MakeNativePlatform();
    const auto first = native.make_store_library();
    const auto second = native.make_store_library();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    // The name the loader gives is the one the build gives the library's file.
    const std::string library = std::string(FAKE_STORE_DIR) + "/" + first->FileName();
    ASSERT_TRUE(std::filesystem::exists(library)) << library;
    first->Load(library);
    second->Load(library);
    EXPECT_NE(first->Lookup("VmxKill"), nullptr);
    EXPECT_NE(second->Lookup("VmxKill"), nullptr);
}

}  // namespace
}  // namespace platform
