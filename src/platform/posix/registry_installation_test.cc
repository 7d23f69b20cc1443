// The rebuild with the real store library and the real file system in a
// directory of its own, as the program runs it: the outcomes of the
// installation as the table on the fakes has them, here on the real thing,
// and what the registry's files are afterwards.
#include "rebuild/registry_installation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/platform_error.h"
#include "platform/posix/posix_file_system.h"
#include "platform/posix/posix_store_library.h"
#include "platform/posix/temp_dir.h"
#include "rebuild/fake_platform.h"
#include "rebuild/messages.h"
#include "rebuild/registry_rebuild.h"
#include "vbis4032.h"

namespace rebuild {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

class RegistryInstallationTest : public ::testing::Test {
  public:
    void SetUp() override {
        temp = std::make_unique<posix::TempDir>();
        dir = temp->path().string();
        fs::copy_file(VBIS_LIBRARY, dir + "/libvbis4032.so");
        for (int i = 0; i < 4; ++i) found.FoundCodes[static_cast<std::size_t>(i + 1)] = codes[i];
        found.FoundCount = 4;
        found.ProgramDir = dir;
    }

    // Builds and installs; the outcome the program would show.
    Outcome Rebuild() {
        RegistryRebuilder rebuilder(platform,
                                    [] { return std::make_unique<posix::PosixStoreLibrary>(); });
        return rebuilder.Rebuild(found);
    }

    // A registry of the suite's own: one company, "OA", a code outside the table.
    void MakeRegistry(const char *base = "velko") {
        const std::string path = dir + "/" + base;
        const char *store = path.c_str(), *layout = "x40$,$,$,$,%,%,$";
        int16_t two = 2, zero = 0, three = 3;
        int32_t page = 0, handle = 0;
        ASSERT_EQ(VmxCreate(&store, &two, &page, &zero, &zero, &layout), VMX_OK);
        ASSERT_EQ(VmxOpen(&store, &zero, &three, &handle), VMX_OK);
        const char *key = "OA", *name = "Officine Alfa", *empty = "";
        unsigned char block[CompanyRecordBlockSize] = {};
        std::memcpy(block, &name, sizeof name);
        for (int i = 1; i < 4; ++i) std::memcpy(block + i * sizeof(char *), &empty, sizeof empty);
        std::memcpy(block + 4 * sizeof(char *) + 4, &empty, sizeof empty);
        ASSERT_EQ(VmxPut(&handle, &key, block, &zero), VMX_OK);
        ASSERT_EQ(VmxClose(&handle), VMX_OK);
    }

    // A registry that a program of the suite was writing when it was killed.
    void MakeNotClosed(const char *base = "velko") {
        MakeRegistry(base);
        const std::string path = dir + "/" + base;
        const pid_t child = fork();
        if (child == 0) {
            const char *store = path.c_str();
            int16_t zero = 0, three = 3;
            int32_t handle = 0;
            _exit(VmxOpen(&store, &zero, &three, &handle) == VMX_OK ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        // The suite reads it plainly, at its last completed close.
        ASSERT_EQ(Verify(base), VMX_OK);
    }
    // A registry one of whose commit slots does not read: slot 1, at 4096
    // bytes into .ism, and its copy, at 3 * 4096 (damage at rest; one copy
    // alone a plain open reads past).
    void MakeTornSlot(const char *base = "velko") {
        MakeRegistry(base);
        std::fstream meta(dir + "/" + base + ".ism",
                          std::ios::binary | std::ios::in | std::ios::out);
        for (int page : {1, 3}) {
            meta.seekp(4096 * page + 100);
            meta.write("garbage", 7);
        }
        meta.close();
        ASSERT_EQ(Verify(base), VMX_NOT_CLOSED);
    }
    // A registry whose one leaf no longer passes its check.
    void MakeDamaged(const char *base = "velko") {
        MakeRegistry(base);
        std::fstream leaf(dir + "/" + base + ".isd",
                          std::ios::binary | std::ios::in | std::ios::out);
        leaf.seekp(4096 + 100);
        leaf.write("garbage", 7);
        leaf.close();
        ASSERT_EQ(Verify(base), VMX_CORRUPT);
    }
    // Something under a store's name that the library cannot remove: a
    // folder in place of its first file.
    void MakeUnremovable(const std::string &base) {
        fs::create_directory(dir + "/" + base + ".isd");
        std::ofstream(dir + "/" + base + ".isd/inside") << "x";
    }

    // The stores of the directory and their bytes, by base name.
    std::map<std::string, Files> Snapshot() const {
        std::map<std::string, Files> stores;
        for (const std::string &name : Names()) {
            for (const char *ext : kStoreExtensions) {
                if (name.size() > 4 && name.ends_with(ext) &&
                    fs::is_regular_file(dir + "/" + name)) {
                    const std::string base = name.substr(0, name.size() - 4);
                    stores[base] = StoreFiles(base);
                }
            }
        }
        return stores;
    }

    Files StoreFiles(const std::string &base) const {
        Files files;
        for (const char *ext : kStoreExtensions) {
            std::ifstream in(dir + "/" + base + ext, std::ios::binary);
            if (!in) continue;
            std::stringstream bytes;
            bytes << in.rdbuf();
            files[ext] = bytes.str();
        }
        return files;
    }
    // The names in the directory, besides the library.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
        names.erase("libvbis4032.so");
        return names;
    }
    std::set<std::string> NamesOf(std::initializer_list<const char *> bases) const {
        return NamesOf(std::vector<std::string>(bases.begin(), bases.end()));
    }
    std::set<std::string> NamesOf(const std::vector<std::string> &bases) const {
        std::set<std::string> names;
        for (const std::string &base : bases) {
            for (const char *ext : kStoreExtensions) names.insert(base + ext);
        }
        return names;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto &m : fake.ui.messages) texts.push_back(m.text);
        return texts;
    }

    // Every record of a store: key -> name, flag5, flag6.
    std::map<std::string, std::tuple<std::string, int, int>> Records(const char *base) const {
        std::map<std::string, std::tuple<std::string, int, int>> records;
        const std::string path = dir + "/" + base;
        const char *store = path.c_str();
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
    int16_t Verify(const char *base) const {
        const std::string path = dir + "/" + base;
        const char *store = path.c_str();
        int32_t records = 0;
        return VmxVerify(&store, &records, nullptr, nullptr);
    }

    const char *codes[4] = {"AD", "YY", "yy", "A1"};
    std::unique_ptr<posix::TempDir> temp;  // a fresh one for each SetUp
    std::string dir;
    FoundCompanies found;
    FakePlatform fake;
    posix::PosixFileSystem files;
    Platform platform{fake.ui, files, fake.file_list};
};

struct Stat {
    ino_t inode;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool operator==(const Stat &) const = default;
};

Stat StatOf(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return {st.st_ino, st.st_mode, st.st_uid, st.st_gid};
}

// A sound registry takes the new records in place: the same files, with
// their inode, mode, owner and group; the company gone from the archives is
// gone, the test company is named; nothing else is left.
TEST_F(RegistryInstallationTest, ASoundRegistryIsRewrittenInPlace) {
    MakeRegistry();
    for (const char *ext : kStoreExtensions) chmod((dir + "/velko" + ext).c_str(), 0640);
    std::map<std::string, Stat> before;
    for (const char *ext : kStoreExtensions) before[ext] = StatOf(dir + "/velko" + ext);

    const Outcome outcome = Rebuild();

    EXPECT_EQ(outcome.status, ExitStatus::kDone);
    EXPECT_TRUE(outcome.notices.empty());
    for (const char *ext : kStoreExtensions) {
        EXPECT_EQ(StatOf(dir + "/velko" + ext), before[ext]) << ext;
    }
    EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
    EXPECT_EQ(Verify("velko"), VMX_OK);
    auto records = Records("velko");
    EXPECT_EQ(records.size(), 379u + 2u);  // "yy" and "A1" are not in the table
    EXPECT_EQ(records.count("OA"), 0u);
    EXPECT_EQ(records["YY"], std::make_tuple(std::string("Azienda di prova"), 1, 1));
    EXPECT_EQ(records["yy"], std::make_tuple(std::string("yy"), 1, 1));
    EXPECT_EQ(records["ZZ"], std::make_tuple(std::string(""), 0, 0));
    EXPECT_EQ(Records("velko"), Records("temp"));
}

TEST_F(RegistryInstallationTest, ARegistryLeftOpenByAKilledProgramIsRewrittenFromItsLastState) {
    for (const bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "a commit slot does not read" : "a writer was killed");
        if (torn) {
            SetUp();  // a fresh folder
            MakeTornSlot();
        } else {
            MakeNotClosed();
        }
        const ino_t inode = StatOf(dir + "/velko.isd").inode;

        const Outcome outcome = Rebuild();

        EXPECT_EQ(outcome.status, ExitStatus::kDone);
        EXPECT_TRUE(outcome.notices.empty());
        EXPECT_EQ(StatOf(dir + "/velko.isd").inode, inode) << "replaced in its own commit";
        EXPECT_EQ(Verify("velko"), VMX_OK);
        EXPECT_EQ(Records("velko"), Records("temp"));
    }
}

TEST_F(RegistryInstallationTest, WithoutARegistryTheNewOneIsMovedIntoPlace) {
    EXPECT_EQ(Rebuild().status, ExitStatus::kDone);

    EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
    EXPECT_EQ(Verify("velko"), VMX_OK);
    EXPECT_EQ(Records("velko"), Records("temp"));
}

TEST_F(RegistryInstallationTest, ADamagedRegistryIsKeptAndTold) {
    MakeDamaged();
    const Files damaged = StoreFiles("velko");
    for (const char *ext : kStoreExtensions) chmod((dir + "/velko" + ext).c_str(), 0640);

    const Outcome outcome = Rebuild();

    const std::string kept = dir + "/ricostruisci-velko.conservato-1";
    EXPECT_EQ(outcome.status, ExitStatus::kDone);
    EXPECT_EQ(outcome.notices, std::vector<std::string>{DamagedRegistryKeptText(kept)});
    EXPECT_TRUE(StoreFiles("ricostruisci-velko.conservato-1") == damaged);
    EXPECT_EQ(Verify("velko"), VMX_OK);
    EXPECT_EQ(Records("velko"), Records("temp"));
    // The new files take the old ones' permissions.
    for (const char *ext : kStoreExtensions) {
        EXPECT_EQ(StatOf(dir + "/velko" + ext).mode & 07777, 0640u) << ext;
    }
    EXPECT_EQ(Names(), NamesOf({"temp", "velko", "ricostruisci-velko.conservato-1"}));
}

// Protection is the mode: files without any write permission are refused,
// for root too, before anything is built.
TEST_F(RegistryInstallationTest, AWriteProtectedRegistryIsRefusedForEveryUser) {
    MakeRegistry();
    chmod((dir + "/velko.isl").c_str(), 0444);
    const Files before = StoreFiles("velko");

    const Outcome outcome = Rebuild();

    EXPECT_EQ(outcome.first_line, kWriteProtectedMessage);
    EXPECT_EQ(outcome.reason, kWriteProtectedLine);
    EXPECT_FALSE(outcome.copy_failed);
    EXPECT_EQ(outcome.status, ExitStatus::kNotRebuilt);
    EXPECT_TRUE(StoreFiles("velko") == before);
    EXPECT_EQ(Names(), NamesOf({"velko"}));  // not even temp
}

// Another program holding velko, or temp: the locks are the library's own,
// here taken by this process through its own copy of the library.
TEST_F(RegistryInstallationTest, AStoreHeldElsewhereStopsTheRebuildAndChangesNothing) {
    struct Row {
        const char *held;
        int16_t access;
        std::string first_line;
    } rows[] = {
        {"velko", VMX_ACCESS_READ, kInUseMessage},
        {"velko", VMX_ACCESS_READWRITE, kInUseMessage},
        {"temp", VMX_ACCESS_READWRITE, kAnotherCopyMessage},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.held) + " " + std::to_string(row.access));
        SetUp();
        MakeRegistry();
        MakeRegistry("temp");
        const auto before = Records("velko");
        const std::string path = dir + "/" + row.held;
        const char *store = path.c_str();
        int16_t zero = 0, access = row.access;
        int32_t handle = 0;
        ASSERT_EQ(VmxOpen(&store, &zero, &access, &handle), VMX_OK);
        const Files held = StoreFiles("velko");

        const Outcome outcome = Rebuild();

        EXPECT_TRUE(StoreFiles("velko") == held);
        VmxClose(&handle);
        EXPECT_EQ(outcome.first_line, row.first_line);
        EXPECT_EQ(outcome.status, ExitStatus::kNotRebuilt);
        EXPECT_EQ(Records("velko"), before);
        EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
    }
}

TEST_F(RegistryInstallationTest, AFolderInPlaceOfATempFileIsNamedAndNothingIsRemoved) {
    MakeRegistry("temp");
    fs::remove(dir + "/temp.isd");
    MakeUnremovable("temp");

    const Outcome outcome = Rebuild();

    EXPECT_EQ(outcome.first_line, kNotModifiedMessage);
    EXPECT_EQ(outcome.reason, FolderInTheWayLine(dir + "/temp.isd"));
    EXPECT_TRUE(fs::exists(dir + "/temp.ism"));  // nothing of temp removed
}

// What a run stopped midway left staged is removed under the lock.
TEST_F(RegistryInstallationTest, AStagedStoreLeftByAStoppedRunIsRemoved) {
    MakeRegistry();
    MakeRegistry("ricostruisci-velko.nuovo");

    EXPECT_EQ(Rebuild().status, ExitStatus::kDone);

    EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
}

}  // namespace
}  // namespace rebuild
