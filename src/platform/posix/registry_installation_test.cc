// The rebuild with the real store library and the real file system in a
// directory of its own, as the program runs it: what the registry holds
// afterwards, and that no failure of the installation costs the registry.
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

// The real file system, with copies that fail on demand.
class FlakyFileSystem final : public FileSystem {
  public:
    std::string ExecutableDirectory() override { return real_.ExecutableDirectory(); }
    char PathSeparator() const override { return real_.PathSeparator(); }
    void CopyFile(const std::string &source, const std::string &destination) override {
        if (failing.count(++copies) != 0) throw PlatformError("injected copy failure");
        real_.CopyFile(source, destination);
    }
    bool FileExists(const std::string &path) override { return real_.FileExists(path); }
    // Root may write any file: for root, `read_only` stands for what the
    // system would answer an ordinary user.
    bool MayWrite(const std::string &path) override {
        return read_only.count(path) == 0 && real_.MayWrite(path);
    }
    void CopyAttributes(const std::string &source, const std::string &destination) override {
        real_.CopyAttributes(source, destination);
    }

    std::set<int> failing;  // the copies, counted from 1, that fail
    int copies = 0;
    std::set<std::string> read_only;

  private:
    posix::PosixFileSystem real_;
};

// The real library, whose VmxRename fails on the calls given (counted from 1).
class RenameFailingLibrary final : public StoreLibrary {
  public:
    explicit RenameFailingLibrary(std::set<int> failing_calls) {
        failing_calls_ = std::move(failing_calls);
        calls_ = 0;
    }
    std::string FileName() const override { return real_.FileName(); }
    void Load(const std::string &path) override { real_.Load(path); }
    StoreOperation Lookup(const std::string &name) override {
        StoreOperation operation = real_.Lookup(name);
        if (name != "VmxRename") return operation;
        rename_ = reinterpret_cast<Module1::VmxRenameFn>(operation);
        return reinterpret_cast<StoreOperation>(&Rename);
    }

  private:
    static int16_t Rename(const char *const *from, const char *const *to) {
        return failing_calls_.count(++calls_) != 0 ? int16_t{VMX_IO_ERROR} : rename_(from, to);
    }
    static inline std::set<int> failing_calls_;
    static inline int calls_ = 0;
    static inline Module1::VmxRenameFn rename_ = nullptr;
    posix::PosixStoreLibrary real_;
};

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

    // Runs the stages; true if the program ended.
    bool Run(std::function<std::unique_ptr<StoreLibrary>()> make_library = [] {
        return std::make_unique<posix::PosixStoreLibrary>();
    }) {
        RegistryRebuilder rebuilder(platform, std::move(make_library));
        try {
            rebuilder.Run(found);
        } catch (const ProgramEnded &) {
            return true;
        }
        return false;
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
    FlakyFileSystem files;
    Platform platform{fake.ui, files, fake.file_list};
};

TEST_F(RegistryInstallationTest, TheRebuiltRegistryTakesThePlaceOfTheOldOne) {
    MakeRegistry();
    ASSERT_TRUE(Run());
    EXPECT_EQ(
        fake.ui.messages,
        (std::vector<ShownMessage>{{kDoneMessage, MessageStyle::kInformation, std::string()}}));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
    EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
    EXPECT_TRUE(StoreFiles("velko") == StoreFiles("temp"));
    EXPECT_EQ(Verify("velko"), VMX_OK);

    auto records = Records("velko");
    EXPECT_EQ(records.size(), 379u + 2u);  // "yy" and "A1" are not in the table
    using R = std::tuple<std::string, int, int>;
    EXPECT_EQ(records["YY"], R("Azienda di prova", 1, 1));
    EXPECT_EQ(records["yy"], R("yy", 1, 1));
    EXPECT_EQ(records["AD"], R("AD", 1, 1));
    EXPECT_EQ(records["A1"], R("A1", 1, 1));
    EXPECT_EQ(records["BB"], R("", 0, 0));
    EXPECT_EQ(records["ZZ"], R("", 0, 0));
    EXPECT_EQ(records.count("OA"), 0u);  // the old registry is gone
}

TEST_F(RegistryInstallationTest, WithNoRegistryBeforeOneIsMade) {
    ASSERT_TRUE(Run());
    EXPECT_EQ(Texts(), (std::vector<std::string>{kDoneMessage}));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
    EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
    EXPECT_TRUE(StoreFiles("velko") == StoreFiles("temp"));
}

TEST_F(RegistryInstallationTest, FailedCopiesLeaveTheOldRegistryAsItWas) {
    struct Row {
        std::set<int> failing;
        size_t copy_errors;
    } rows[] = {{{1}, 1}, {{2}, 1}, {{3}, 1}, {{4}, 1}, {{2, 3}, 2}, {{1, 2, 3, 4}, 4}};
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.failing));
        SetUp();
        MakeRegistry();
        const Files before = StoreFiles("velko");
        fake.ui.messages.clear();
        files.copies = 0;
        files.failing = row.failing;
        ASSERT_TRUE(Run());
        std::vector<std::string> expected(row.copy_errors, kCopyErrorMessage);
        expected.push_back(std::string(kNotModifiedMessage) + "\n" +
                           ReasonLine(FailureCause::kOther));
        EXPECT_EQ(Texts(), expected);
        EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
        EXPECT_EQ(files.copies, 4);  // the remaining copies still ran
        EXPECT_TRUE(StoreFiles("velko") == before);
        EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
    }
}

TEST_F(RegistryInstallationTest, AFailedMoveLeavesTheOldRegistryAsItWas) {
    // The first move takes the old registry aside, the second brings the new
    // one in (and the old one is moved back).
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        SetUp();
        MakeRegistry();
        const Files before = StoreFiles("velko");
        fake.ui.messages.clear();
        ASSERT_TRUE(Run(
            [failing] { return std::make_unique<RenameFailingLibrary>(std::set<int>{failing}); }));
        EXPECT_EQ(Texts(), (std::vector<std::string>{kCopyErrorMessage,
                                                     std::string(kNotModifiedMessage) + "\n" +
                                                         ReasonLine(FailureCause::kOther)}));
        EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
        EXPECT_TRUE(StoreFiles("velko") == before);
        EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
    }
}

TEST_F(RegistryInstallationTest, AnOldRegistryThatCannotBePutBackIsToldAndComesBackNextTime) {
    MakeRegistry();
    const Files before = StoreFiles("velko");
    // The move in fails, and so does the move back.
    ASSERT_TRUE(Run([] { return std::make_unique<RenameFailingLibrary>(std::set<int>{2, 3}); }));
    const std::string aside = dir + "/ricostruisci-velko.vecchio";
    EXPECT_EQ(Texts(),
              (std::vector<std::string>{
                  kCopyErrorMessage, kCopyErrorMessage, RegistryLeftAsideText(aside),
                  std::string(kLeftAsideMessage) + "\n" + ReasonLine(FailureCause::kOther)}));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
    EXPECT_TRUE(StoreFiles("ricostruisci-velko.vecchio") == before);
    EXPECT_EQ(Names(), NamesOf({"temp", "ricostruisci-velko.vecchio"}));

    // The next run puts it back first; should that run fail too, the
    // operator learns that velko changed.
    fake.ui.messages.clear();
    files.copies = 0;
    files.failing = {1};
    ASSERT_TRUE(Run());
    EXPECT_EQ(Texts(),
              (std::vector<std::string>{kCopyErrorMessage, std::string(kSortedOutMessage) + "\n" +
                                                               ReasonLine(FailureCause::kOther)}));
    EXPECT_TRUE(StoreFiles("velko") == before);
    EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
}

TEST_F(RegistryInstallationTest, ARegistryInUseIsNotReplaced) {
    MakeRegistry();
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const std::string path = dir + "/velko";
    pid_t child = fork();
    if (child == 0) {  // another program of the suite, writing the registry
        const char *store = path.c_str();
        int16_t zero = 0, three = 3;
        int32_t handle = 0;
        char c = VmxOpen(&store, &zero, &three, &handle) == VMX_OK ? 1 : 0;
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
        _exit(VmxClose(&handle) == VMX_OK ? 0 : 1);
    }
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    ASSERT_EQ(opened, 1);
    const Files before = StoreFiles("velko");

    ASSERT_TRUE(Run());
    EXPECT_EQ(fake.ui.messages,
              (std::vector<ShownMessage>{{std::string(kInUseMessage) + "\n" + kInUseAdvice,
                                          MessageStyle::kWarning, std::nullopt}}));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
    EXPECT_TRUE(StoreFiles("velko") == before);
    EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));

    char c = 1;
    ASSERT_EQ(write(go[1], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Records("velko").count("OA"), 1u);
}

// The data directories operators have: each row lays one out, runs the
// rebuild, and checks what the operator is shown, the exit status, and where
// every store's bytes are afterwards. `velko` names the store whose bytes velko
// must hold ("temp": the new registry; empty: the old registry, whole); `kept`
// maps each store afterwards to the store whose bytes it must hold from before.
TEST_F(RegistryInstallationTest, WhatEachDataDirectoryLeadsTo) {
    // Each row has a directory of its own: "{dir}" stands for it in the texts.
    const auto kept = [](int n) {
        return "{dir}/ricostruisci-velko.conservato-" + std::to_string(n);
    };
    const auto unchanged = [](FailureCause cause) {
        return std::string(kNotModifiedMessage) + "\n" + ReasonLine(cause);
    };
    const auto sorted_out = [](FailureCause cause) {
        return std::string(kSortedOutMessage) + "\n" + ReasonLine(cause);
    };
    const std::string aside = "ricostruisci-velko.vecchio", staged = "ricostruisci-velko.nuovo";
    using T = RegistryInstallationTest;
    struct Row {
        std::string what;
        std::function<void(T &)> leave;
        std::set<int> failing_copies;
        std::vector<std::string> texts;
        ExitStatus status;
        std::string velko;
        std::map<std::string, std::string> kept;
        std::vector<std::string> others = {};  // names left besides the stores
    };
    const Row rows[] = {
        {"1. velko not closed cleanly, an old velko.old of the operator's, the copies fail",
         [](T &t) {
             t.MakeRegistry("velko.old");
             t.MakeNotClosed("velko");
         },
         {3},
         {kCopyErrorMessage, unchanged(FailureCause::kOther)},
         ExitStatus::kNotRebuilt,
         "velko",
         {{"velko.old", "velko.old"}}},
        {"1. velko not closed cleanly is rebuilt like any other",
         [](T &t) { t.MakeNotClosed("velko"); },
         {},
         {kDoneMessage},
         ExitStatus::kDone,
         "temp",
         {}},
        {"1. velko missing, the tool's set-aside registry put back, the copies fail",
         [&](T &t) { t.MakeRegistry(aside.c_str()); },
         {1},
         {kCopyErrorMessage, sorted_out(FailureCause::kOther)},
         ExitStatus::kNotRebuilt,
         aside,
         {}},
        {"1. the tool's set-aside registry beside velko is kept, velko untouched",
         [&](T &t) {
             t.MakeRegistry("velko");
             t.MakeRegistry(aside.c_str());
         },
         {2},
         {kCopyErrorMessage, LeftoverRegistryKeptText(kept(1)), unchanged(FailureCause::kOther)},
         ExitStatus::kNotRebuilt,
         "velko",
         {{"ricostruisci-velko.conservato-1", aside}}},
        {"2. a damaged velko beside a damaged velko.old is rebuilt, its files kept",
         [](T &t) {
             t.MakeDamaged("velko");
             t.MakeDamaged("velko.old");
         },
         {},
         {DamagedRegistryKeptText(kept(1)), kDoneMessage},
         ExitStatus::kDone,
         "temp",
         {{"ricostruisci-velko.conservato-1", "velko"}, {"velko.old", "velko.old"}}},
        {"2. files of velko without its .ism are kept, under the next free kept name",
         [&](T &t) {
             t.MakeRegistry("velko");
             fs::remove(t.dir + "/velko.ism");
             t.MakeRegistry("ricostruisci-velko.conservato-1");
         },
         {},
         {DamagedRegistryKeptText(kept(2)), kDoneMessage},
         ExitStatus::kDone,
         "temp",
         {{"ricostruisci-velko.conservato-1", "ricostruisci-velko.conservato-1"},
          {"ricostruisci-velko.conservato-2", "velko"}}},
        {"2. staging and set-aside names that cannot be removed do not block",
         [&](T &t) {
             t.MakeRegistry("velko");
             t.MakeUnremovable(staged);
             t.MakeUnremovable(aside);
         },
         {},
         {kDoneMessage},
         ExitStatus::kDone,
         "temp",
         {},
         {staged + ".isd", aside + ".isd"}},
        {"8. the operator's own velko.old and velko.new are left alone",
         [](T &t) {
             t.MakeRegistry("velko");
             t.MakeRegistry("velko.old");
             t.MakeRegistry("velko.new");
         },
         {},
         {kDoneMessage},
         ExitStatus::kDone,
         "temp",
         {{"velko.old", "velko.old"}, {"velko.new", "velko.new"}}},
        {"2. folders an operator named velko.old.isd and velko.new.ism do not block",
         [](T &t) {
             t.MakeRegistry("velko");
             t.MakeUnremovable("velko.old");
             fs::create_directory(t.dir + "/velko.new.ism");
         },
         {},
         {kDoneMessage},
         ExitStatus::kDone,
         "temp",
         {},
         {"velko.old.isd", "velko.new.ism"}},
        {"an interrupted run: the old registry moved aside halfway, the copies fail",
         [&](T &t) {
             t.MakeRegistry("velko");
             for (const char *ext : {".isd", ".isl"}) {
                 fs::rename(t.dir + "/velko" + ext, t.dir + "/" + aside + ext);
             }
         },
         {3},
         {kCopyErrorMessage, sorted_out(FailureCause::kOther)},
         ExitStatus::kNotRebuilt,
         "",  // velko's files were split: whole again, with its records
         {}},
        {"an interrupted run: the new registry moved in halfway",
         [&](T &t) {
             t.MakeRegistry(aside.c_str());
             t.MakeRegistry(staged.c_str());
             for (const char *ext : {".isd", ".isl"}) {
                 fs::rename(t.dir + "/" + staged + ext, t.dir + "/velko" + ext);
             }
         },
         {},
         {LeftoverRegistryKeptText(kept(1)), kDoneMessage},
         ExitStatus::kDone,
         "temp",
         {{"ricostruisci-velko.conservato-1", aside}}},
        {"an interrupted run: a staged store half copied is dropped",
         [&](T &t) {
             t.MakeRegistry("velko");
             t.MakeRegistry(staged.c_str());
             fs::remove(t.dir + "/" + staged + ".ism");
         },
         {},
         {kDoneMessage},
         ExitStatus::kDone,
         "temp",
         {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        row.leave(*this);
        const auto before = Snapshot();
        fake.ui.messages.clear();
        files.copies = 0;
        files.failing = row.failing_copies;
        ASSERT_TRUE(Run());

        std::vector<std::string> texts = row.texts;
        for (std::string &text : texts) {
            if (const auto at = text.find("{dir}"); at != std::string::npos) {
                text.replace(at, 5, dir);
            }
        }
        EXPECT_EQ(Texts(), texts);
        EXPECT_EQ(fake.ui.ended_with, row.status);
        if (row.velko == "temp") {
            EXPECT_TRUE(StoreFiles("velko") == StoreFiles("temp"));
        } else if (row.velko.empty()) {
            EXPECT_EQ(Verify("velko"), VMX_OK);
            EXPECT_EQ(Records("velko").count("OA"), 1u);
        } else {
            ASSERT_EQ(before.count(row.velko), 1u);
            EXPECT_TRUE(StoreFiles("velko") == before.at(row.velko)) << "velko is " << row.velko;
        }
        std::vector<std::string> bases = {"temp", "velko"};
        for (const auto &[after, from] : row.kept) {
            ASSERT_EQ(before.count(from), 1u) << from;
            EXPECT_TRUE(StoreFiles(after) == before.at(from)) << after << " is " << from;
            bases.push_back(after);
        }
        std::set<std::string> names;
        for (const std::string &name : NamesOf(bases)) {
            if (fs::exists(dir + "/" + name)) names.insert(name);
        }
        names.insert(row.others.begin(), row.others.end());
        EXPECT_EQ(Names(), names);
    }
}

// Case 3: a registry whose files the user may only read is not replaced. An
// ordinary user is refused by the system; root, who may write anything, is
// told the same by the file system's stand-in, so both take the same path.
TEST_F(RegistryInstallationTest, AWriteProtectedRegistryIsNotReplaced) {
    MakeRegistry();
    for (const char *ext : kStoreExtensions) {
        fs::permissions(dir + "/velko" + ext,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        if (geteuid() == 0) files.read_only.insert(dir + "/velko" + ext);
    }
    const Files before = StoreFiles("velko");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Texts(),
              (std::vector<std::string>{kCopyErrorMessage, std::string(kNotModifiedMessage) + "\n" +
                                                               kWriteProtectedLine}));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
    EXPECT_TRUE(StoreFiles("velko") == before);
    EXPECT_EQ(Names(), NamesOf({"temp", "velko"}));
    EXPECT_EQ(fs::status(dir + "/velko.ism").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// Case 4: the new registry takes the old one's mode and group, and its owner
// where the user may set it (root may; an ordinary user gives it a group of
// theirs, and owns it).
TEST_F(RegistryInstallationTest, TheNewRegistryTakesTheOldOnesModeGroupAndOwner) {
    MakeRegistry();
    uid_t owner = geteuid();
    gid_t group = getegid();
    if (geteuid() == 0) {
        owner = 4243;
        group = 4242;
    } else {
        gid_t groups[64];
        const int count = getgroups(64, groups);
        for (int i = 0; i < count; ++i) {
            if (groups[i] != getegid()) group = groups[i];
        }
    }
    for (const char *ext : kStoreExtensions) {
        const std::string file = dir + "/velko" + ext;
        ASSERT_EQ(chown(file.c_str(), owner, group), 0);
        ASSERT_EQ(chmod(file.c_str(), 0660), 0);
    }
    ASSERT_TRUE(Run());
    EXPECT_EQ(Texts(), (std::vector<std::string>{kDoneMessage}));
    EXPECT_TRUE(StoreFiles("velko") == StoreFiles("temp"));
    for (const char *ext : kStoreExtensions) {
        SCOPED_TRACE(ext);
        struct stat st;
        ASSERT_EQ(stat((dir + "/velko" + ext).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_uid, owner);
    }
}

// Case 6: temp held by another program of the suite.
TEST_F(RegistryInstallationTest, ATempStoreHeldByAnotherProgramIsToldAsSuch) {
    MakeRegistry();
    MakeRegistry("temp");
    const Files before = StoreFiles("velko");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const std::string path = dir + "/temp";
    pid_t child = fork();
    if (child == 0) {
        const char *store = path.c_str();
        int16_t zero = 0, three = 3;
        int32_t handle = 0;
        char c = VmxOpen(&store, &zero, &three, &handle) == VMX_OK ? 1 : 0;
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
        _exit(VmxClose(&handle) == VMX_OK ? 0 : 1);
    }
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    ASSERT_EQ(opened, 1);

    ASSERT_TRUE(Run());
    EXPECT_EQ(Texts(),
              (std::vector<std::string>{"Errore creazione file temp  2",
                                        std::string(kNotModifiedMessage) + "\n" + kTempInUseLine}));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
    EXPECT_TRUE(StoreFiles("velko") == before);
    ASSERT_FALSE(fake.ui.reports.empty());
    EXPECT_EQ(fake.ui.reports[0], "VmxKill " + path + ": risultato 3 (in uso)");

    char c = 1;
    ASSERT_EQ(write(go[1], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
}

// Case 6: a folder the user may not write. Root writes anywhere, so this runs
// for an ordinary user only; the cause's path through the rebuild is also
// checked with the file system's stand-in (registry_rebuild_test).
TEST_F(RegistryInstallationTest, AFolderTheUserMayNotWriteIsToldAsPermissionDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write in any folder";
    MakeRegistry();
    ASSERT_EQ(Run(), true);  // builds temp while the folder may be written
    const Files before = StoreFiles("velko");
    fake.ui.messages.clear();
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    // temp stays as it is: the build fails before the copies.
    ASSERT_TRUE(Run());
    chmod(dir.c_str(), 0755);
    ASSERT_FALSE(Texts().empty());
    EXPECT_EQ(Texts().back(), std::string(kNotModifiedMessage) + "\n" +
                                  ReasonLine(FailureCause::kPermissionDenied));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
    EXPECT_TRUE(StoreFiles("velko") == before);
}

// Where every spare name of the staging store is taken by something that
// cannot be removed, the box names the file and what to do.
TEST_F(RegistryInstallationTest, LeftoversInTheWayOfEverySpareNameAreNamed) {
    MakeRegistry();
    const Files before = StoreFiles("velko");
    for (int n = 1; n <= kSpareStoreNames; ++n) {
        MakeUnremovable(SpareStoreName(kStagedStoreName, n));
    }
    ASSERT_TRUE(Run());
    EXPECT_EQ(Texts(),
              (std::vector<std::string>{std::string(kNotModifiedMessage) + "\n" +
                                        CannotRemoveLine(dir + "/ricostruisci-velko.nuovo.isd")}));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
    EXPECT_TRUE(StoreFiles("velko") == before);
}

TEST_F(RegistryInstallationTest, WithoutTheLibraryNothingIsTouched) {
    MakeRegistry();
    const Files before = StoreFiles("velko");
    fs::remove(dir + "/libvbis4032.so");
    EXPECT_THROW(Run(), PlatformError);
    EXPECT_TRUE(fake.ui.messages.empty());
    EXPECT_EQ(Names(), NamesOf({"velko"}));
    EXPECT_TRUE(StoreFiles("velko") == before);
}

}  // namespace
}  // namespace rebuild
