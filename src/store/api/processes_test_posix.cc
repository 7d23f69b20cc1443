// The store among real processes: a child made by fork beside its parent's
// open stores, and processes that create one name at the same moment.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cache/page_cache.h"
#include "testing/test_util.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

std::string Key(int i) {
    char key[32];
    std::snprintf(key, sizeof key, "key%07d", i);
    return key;
}

Record Value(int i, int round) {
    return Record(Key(i), static_cast<int16_t>(round), 0, std::string(60, 'a' + round % 26));
}

// Waits for `pid`; its exit code, or -1 if it did not end by itself.
int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What the forked child does with a store of its own.
enum class ChildUse { kWrites, kOnlyReads };

// The child's part: 0 if everything answered as it should. Runs in the
// child, so it reports by its exit code rather than through gtest.
int ChildPart(ChildUse use, int32_t parent_handle, const std::string &parent_base,
              const std::string &own_base) {
    int failures = 0;
    auto check = [&](bool ok) { failures += ok ? 0 : 1; };
    // The parent's handle names nothing here, for every kind of call.
    const char *key = "key0000001";
    std::vector<unsigned char> block = Value(1, 9).Block();
    const int16_t upsert = 0;
    int32_t count = 0;
    check(VmxGet(&parent_handle, &key, block.data()) == VMX_BAD_HANDLE);
    check(VmxPut(&parent_handle, &key, block.data(), &upsert) == VMX_BAD_HANDLE);
    check(VmxCount(&parent_handle, &count) == VMX_BAD_HANDLE);
    check(VmxClose(&parent_handle) == VMX_BAD_HANDLE);
    // The parent has closed its store: nothing of it stays locked in the
    // child either.
    int32_t h = 0;
    check(OpenStore(parent_base, VMX_ACCESS_READ, &h) == VMX_OK && VmxClose(&h) == VMX_OK);

    // The child's own store works, with enough pages through the cache to
    // evict whatever it held when the child was made.
    if (use == ChildUse::kWrites) {
        check(CreateStore(own_base) == VMX_OK);
        check(OpenStore(own_base, VMX_ACCESS_READWRITE, &h) == VMX_OK);
        for (int i = 0; i < 20000; ++i) check(Put(h, Key(i), Value(i, 7)) == VMX_OK);
        check(VmxClose(&h) == VMX_OK);
    }
    int16_t result = VMX_OK;
    std::map<std::string, Record> all = ReadAll(own_base, &result);
    check(result == VMX_OK && all.size() == 20000 && all[Key(123)] == Value(123, 7));
    int32_t records = 0;
    check(Verify(own_base, &records) == VMX_OK && records == 20000);
    return failures;
}

class ForkTest : public ::testing::TestWithParam<ChildUse> {};

// A parent with a store open for writing and dirty pages in its cache forks;
// the child writes, or only reads, another store under a cache small enough
// to evict the parent's pages; the parent goes on writing and closes. The
// parent's store then holds exactly its records and verifies.
TEST_P(ForkTest, ChildLeavesTheParentsStoresAlone) {
    TempDir dir;
    const std::string parent_base = dir / "parent", child_base = dir / "child";
    BudgetForTest budget(size_t{1} << 20);
    if (GetParam() == ChildUse::kOnlyReads) {
        MakeStore(child_base, {});
        int32_t h = 0;
        ASSERT_EQ(OpenStore(child_base, VMX_ACCESS_READWRITE, &h), VMX_OK);
        for (int i = 0; i < 20000; ++i) ASSERT_EQ(Put(h, Key(i), Value(i, 7)), VMX_OK);
        ASSERT_EQ(VmxClose(&h), VMX_OK);
    }

    ASSERT_EQ(CreateStore(parent_base), VMX_OK);
    int32_t handle = 0;
    ASSERT_EQ(OpenStore(parent_base, VMX_ACCESS_READWRITE, &handle), VMX_OK);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(Put(handle, Key(i), Value(i, 1)), VMX_OK);

    // The child starts once the parent has gone on writing and closed its
    // store: what the child could still write of it is then out of date.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(100);
        _exit(ChildPart(GetParam(), handle, parent_base, child_base));
    }
    close(go[0]);
    for (int i = 0; i < 3000; i += 2) ASSERT_EQ(Put(handle, Key(i), Value(i, 2)), VMX_OK);
    for (int i = 3000; i < 6000; ++i) ASSERT_EQ(Put(handle, Key(i), Value(i, 3)), VMX_OK);
    ASSERT_EQ(VmxClose(&handle), VMX_OK);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(Wait(child), 0);

    int32_t records = 0;
    std::string message;
    EXPECT_EQ(Verify(parent_base, &records, &message), VMX_OK) << message;
    EXPECT_EQ(records, 6000);
    int16_t result = VMX_OK;
    std::map<std::string, Record> all = ReadAll(parent_base, &result);
    EXPECT_EQ(result, VMX_OK);
    ASSERT_EQ(all.size(), 6000u);
    for (int i = 0; i < 6000; ++i) {
        const Record want = i >= 3000 ? Value(i, 3) : i % 2 == 0 ? Value(i, 2) : Value(i, 1);
        ASSERT_EQ(all[Key(i)], want) << Key(i);
    }
}

INSTANTIATE_TEST_SUITE_P(ChildUses, ForkTest,
                         ::testing::Values(ChildUse::kWrites, ChildUse::kOnlyReads));

// What a process racing for one name does.
enum class Racer { kCreate, kKill, kRenameOnto };

int16_t Race(Racer racer, const std::string &base, const std::string &other) {
    const char *name = base.c_str(), *from = other.c_str();
    switch (racer) {
        case Racer::kCreate:
            return CreateStore(base);
        case Racer::kKill:
            return VmxKill(&name);
        case Racer::kRenameOnto:
            return VmxRename(&from, &name);
    }
    return -1;
}

std::vector<std::string> DirNames(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Processes started together on one name, round after round: each creator
// gets 0 or VMX_EXISTS, never both two creators 0 without a kill between
// them, and what stands at the end is a sound store (empty, or the one
// renamed onto the name) with nothing else left in the directory.
TEST(CreateRace, OneNameManyProcesses) {
    struct Case {
        const char *what;
        int creators;
        std::vector<Racer> others;
        int rounds;
    } cases[] = {
        {"two creators", 2, {}, 100},
        {"ten creators", 10, {}, 15},
        {"creators and a kill", 4, {Racer::kKill}, 30},
        {"creators and a rename onto the name", 4, {Racer::kRenameOnto}, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, int> outcomes;
        for (int round = 0; round < c.rounds; ++round) {
            TempDir dir;
            const std::string base = dir / "s", other = dir / "renamed";
            const bool renames = std::count(c.others.begin(), c.others.end(), Racer::kRenameOnto);
            if (renames) MakeStore(other, {{"AD", Record("AD")}});
            std::vector<Racer> racers(c.creators, Racer::kCreate);
            racers.insert(racers.end(), c.others.begin(), c.others.end());

            int go[2];
            ASSERT_EQ(pipe(go), 0);
            std::vector<pid_t> pids;
            for (Racer r : racers) {
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    char byte;
                    close(go[1]);
                    if (read(go[0], &byte, 1) != 0) _exit(100);
                    _exit(Race(r, base, other));
                }
                pids.push_back(pid);
            }
            close(go[0]);
            close(go[1]);  // all start at once
            int created = 0, killed = 0, renamed = 0;
            for (size_t i = 0; i < pids.size(); ++i) {
                const int result = Wait(pids[i]);
                ++outcomes[std::string(racers[i] == Racer::kCreate ? "create " : "other ") +
                           VmxResultText(static_cast<int16_t>(result))];
                switch (racers[i]) {
                    case Racer::kCreate:
                        EXPECT_TRUE(result == VMX_OK || result == VMX_EXISTS) << result;
                        created += result == VMX_OK;
                        break;
                    case Racer::kKill:
                        EXPECT_TRUE(result == VMX_OK || result == VMX_NOT_FOUND) << result;
                        killed += result == VMX_OK;
                        break;
                    case Racer::kRenameOnto:
                        EXPECT_TRUE(result == VMX_OK || result == VMX_EXISTS) << result;
                        renamed += result == VMX_OK;
                        break;
                }
            }
            if (c.others.empty()) {
                EXPECT_EQ(created, 1);
            }
            if (renames) {
                EXPECT_EQ(created + renamed, 1);
            }
            EXPECT_LE(created, 1 + killed);

            std::vector<std::string> want;
            int32_t h = 0;
            const int16_t open = OpenStore(base, VMX_ACCESS_READ, &h);
            if (open == VMX_OK) {
                VmxClose(&h);
                int32_t records = -1;
                std::string message;
                EXPECT_EQ(Verify(base, &records, &message), VMX_OK) << message;
                EXPECT_EQ(records, renamed);
                want = {"s.isd", "s.isf", "s.ism", "s.isl"};
            } else {
                EXPECT_EQ(open, VMX_NOT_FOUND);
                EXPECT_GE(killed, 1);
            }
            if (renames && renamed == 0) {
                for (const char *ext : {".isd", ".isf", ".ism", ".isl"})
                    want.push_back(std::string("renamed") + ext);
            }
            std::sort(want.begin(), want.end());
            EXPECT_EQ(DirNames(dir / "."), want);
            if (HasFailure()) return;
        }
        for (const auto &[outcome, n] : outcomes) {
            std::printf("[ race    ] %s: %s x%d\n", c.what, outcome.c_str(), n);
        }
    }
}

// A FIFO in place of any file of a store is never opened (opening it would
// wait for a writer): every call that would read it refuses it at once, a
// create finds the name taken, and a kill removes it unopened. A hang ends
// the test program by the alarm.
TEST(OnlyRegularFiles, AFifoInPlaceOfAStoreFileIsRefused) {
    alarm(60);
    for (const char *ext : {".isd", ".isl", ".isf", ".ism"}) {
        SCOPED_TRACE(ext);
        TempDir dir;
        const std::string base = dir / "s", copy = dir / "copy";
        MakeStore(base, {{"AD", Record("AD")}});
        ASSERT_EQ(unlink((base + ext).c_str()), 0);
        ASSERT_EQ(mkfifo((base + ext).c_str(), 0644), 0);

        for (int16_t access : {VMX_ACCESS_READ, VMX_ACCESS_READWRITE}) {
            int32_t h = 0;
            EXPECT_EQ(OpenStore(base, access, &h), VMX_CORRUPT) << access;
        }
        std::string message;
        EXPECT_EQ(Verify(base, nullptr, &message), VMX_CORRUPT);
        EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
        const char *from = base.c_str(), *to = copy.c_str();
        VmxSalvageCounts counts{};
        EXPECT_EQ(VmxSalvage(&from, &to, &counts, nullptr, nullptr), VMX_CORRUPT);
        EXPECT_FALSE(std::ifstream(copy + ".ism").good());

        EXPECT_EQ(VmxKill(&from), VMX_OK);
        EXPECT_EQ(DirNames(dir / "."), std::vector<std::string>{});

        // Left alone under the name, with no meta file or as the meta file:
        // the name is taken.
        ASSERT_EQ(mkfifo((base + ext).c_str(), 0644), 0);
        EXPECT_EQ(CreateStore(base), VMX_EXISTS);
        EXPECT_EQ(VmxKill(&from), VMX_OK);
    }
    // Nor is a FIFO where the name's claim goes taken for one.
    TempDir dir;
    const std::string base = dir / "s";
    ASSERT_EQ(mkfifo((base + ".ism.lock").c_str(), 0644), 0);
    EXPECT_EQ(CreateStore(base), VMX_CORRUPT);
    alarm(0);
}

// A rename the system cannot make where `to` points is a bad target, and
// the store stays whole under its name.
TEST(RenameTargets, ThatCannotBeReachedAreBadArguments) {
    TempDir dir;
    struct stat here, shm;
    const bool other_fs = stat(dir.operator/("").c_str(), &here) == 0 &&
                          stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev;
    const std::string base = dir / "s";
    MakeStore(base, {{"AD", Record("AD")}});
    std::vector<std::string> targets = {dir / "missing/s"};
    char shm_template[] = "/dev/shm/vbis-rename-XXXXXX";
    if (other_fs && mkdtemp(shm_template) != nullptr)
        targets.push_back(std::string(shm_template) + "/s");
    for (const std::string &target : targets) {
        SCOPED_TRACE(target);
        const char *from = base.c_str(), *to = target.c_str();
        EXPECT_EQ(VmxRename(&from, &to), VMX_BAD_ARGUMENT);
        int32_t records = 0;
        EXPECT_EQ(Verify(base, &records), VMX_OK);
        EXPECT_EQ(records, 1);
    }
    if (targets.size() > 1) rmdir(shm_template);
}

}  // namespace
}  // namespace vbis::test
