// The store through its C interface: the five operations, the read side,
// arguments, handles, sessions, relocation, locks and unclean ends.
#include "engine/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "format/format.h"
#include "testing/test_child.h"
#include "testing/test_util.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

const Record kPlaceholder{};
const Record kCompany("AD", 1, 1);

std::vector<std::string> Files(const std::string &base) {
    return {base + ".isd", base + ".isl", base + ".isf", base + ".ism"};
}

void CopyFile(const std::string &from, const std::string &to) {
    WriteFile(to, ReadFile(from));
}

TEST(Store, TheFiveOperations) {
    TempDir dir;
    const std::string base = dir / "temp";
    const char *name = base.c_str();
    EXPECT_EQ(VmxKill(&name), VMX_NOT_FOUND);
    ASSERT_EQ(CreateStore(base), VMX_OK);
    for (const auto &f : Files(base)) EXPECT_TRUE(Exists(f)) << f;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / ""), {}), 4);

    int32_t h = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    EXPECT_NE(h, 0);
    EXPECT_EQ(Put(h, "YY", kPlaceholder), VMX_OK);
    EXPECT_EQ(Put(h, "AD", kPlaceholder), VMX_OK);
    EXPECT_EQ(Put(h, "AD", kCompany), VMX_OK);
    EXPECT_EQ(Put(h, "YY", {"Azienda di prova", 1, 1}), VMX_OK);
    EXPECT_EQ(Put(h, "yy", {"yy", 1, 1}), VMX_OK);
    int32_t count = 0, size = 0;
    EXPECT_EQ(VmxCount(&h, &count), VMX_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(VmxRecordSize(&h, &size), VMX_OK);
    EXPECT_EQ(size, static_cast<int32_t>(5 * sizeof(char *) + 4));
    ASSERT_EQ(VmxClose(&h), VMX_OK);

    int16_t r;
    auto all = ReadAll(base, &r);
    ASSERT_EQ(r, VMX_OK);
    std::map<std::string, Record> expected{
        {"AD", kCompany}, {"YY", {"Azienda di prova", 1, 1}}, {"yy", {"yy", 1, 1}}};
    EXPECT_EQ(all, expected);
    EXPECT_EQ(Verify(base), VMX_OK);

    EXPECT_EQ(VmxKill(&name), VMX_OK);
    for (const auto &f : Files(base)) EXPECT_FALSE(Exists(f)) << f;
}

TEST(Store, GetAndIterateInByteOrder) {
    TempDir dir;
    const std::string base = dir / "s";
    // Bytes above 0x7F sort after ASCII: keys compare as unsigned bytes.
    MakeStore(base, {{"b", {"2"}}, {"a", {"1"}}, {"\xE0", {"4"}}, {"B", {"0"}}, {"ab", {"3"}}});
    int32_t h = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_OK);
    std::vector<unsigned char> block(5 * sizeof(char *) + 4);
    const char *key = "ab";
    ASSERT_EQ(VmxGet(&h, &key, block.data()), VMX_OK);
    EXPECT_EQ(Record::FromBlock(block.data()).name, "3");
    key = "zz";
    EXPECT_EQ(VmxGet(&h, &key, block.data()), VMX_NOT_FOUND);

    std::vector<std::string> order;
    const char *k = nullptr;
    for (int16_t r = VmxFirst(&h, &k, block.data()); r == VMX_OK;
         r = VmxNext(&h, &k, block.data())) {
        order.push_back(k);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b", "\xE0"}));
    EXPECT_EQ(VmxNext(&h, &k, block.data()), VMX_NOT_FOUND);
    ASSERT_EQ(VmxClose(&h), VMX_OK);
}

TEST(Store, IterationCarriesOnAfterPutsBetweenItsSteps) {
    TempDir dir;
    const std::string base = dir / "s";
    ASSERT_EQ(CreateStore(base, kRegistryLayout, 1024), VMX_OK);
    int32_t h = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    for (int i = 0; i < 2000; i += 2)
        ASSERT_EQ(Put(h, "k" + std::to_string(10000 + i), {"even"}), VMX_OK);
    // Walk the keys; at each step put the odd key that follows it and one
    // before it: the walk sees the first, never the second.
    std::vector<unsigned char> block(5 * sizeof(char *) + 4);
    const char *k = nullptr;
    std::vector<std::string> seen;
    for (int16_t r = VmxFirst(&h, &k, block.data()); r == VMX_OK;
         r = VmxNext(&h, &k, block.data())) {
        std::string key = k;
        seen.push_back(key);
        int n = std::stoi(key.substr(1));
        if (n % 2 == 0) {
            ASSERT_EQ(Put(h, "k" + std::to_string(n + 1), {"odd"}), VMX_OK);
            ASSERT_EQ(Put(h, "j" + std::to_string(n), {"before"}), VMX_OK);
        }
    }
    ASSERT_EQ(seen.size(), 2000u);
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(seen[i], "k" + std::to_string(10000 + i));
    ASSERT_EQ(VmxClose(&h), VMX_OK);
    EXPECT_EQ(Verify(base), VMX_OK);
}

TEST(Store, ArgumentsAreCheckedAndNothingChanges) {
    TempDir dir;
    const std::string base = dir / "s";
    // Bad creations leave no file behind.
    const char *name = base.c_str();
    int16_t two = 2, zero = 0, one = 1;
    int32_t page = 0, odd_page = 3000;
    const char *layout = kRegistryLayout, *bad_layout = "x40$;$";
    struct Case {
        const char *what;
        const int16_t *kind;
        const int32_t *page;
        const int16_t *r1, *r2;
        const char *const *layout;
    } cases[] = {
        {"bad layout", &two, &page, &zero, &zero, &bad_layout},
        {"key kind 1", &one, &page, &zero, &zero, &layout},
        {"page size 3000", &two, &odd_page, &zero, &zero, &layout},
        {"reserved 1", &two, &page, &one, &zero, &layout},
        {"reserved 2", &two, &page, &zero, &one, &layout},
        {"null layout", &two, &page, &zero, &zero, nullptr},
        {"null number", nullptr, &page, &zero, &zero, &layout},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VmxCreate(&name, c.kind, c.page, c.r1, c.r2, c.layout), VMX_BAD_ARGUMENT)
            << c.what;
        for (const auto &f : Files(base)) EXPECT_FALSE(Exists(f)) << c.what << " " << f;
    }
    EXPECT_EQ(VmxCreate(nullptr, &two, &page, &zero, &zero, &layout), VMX_BAD_ARGUMENT);

    MakeStore(base, {{"AD", kCompany}});
    std::map<std::string, std::string> before;
    for (const auto &f : Files(base)) before[f] = ReadFile(f);
    EXPECT_EQ(CreateStore(base), VMX_EXISTS);
    // Any one file of the name is enough to refuse.
    WriteFile(dir / "other.isf", "x");
    EXPECT_EQ(CreateStore(dir / "other"), VMX_EXISTS);

    int32_t h = 0;
    int16_t bad_access = 2, bad_flags = 4;
    EXPECT_EQ(VmxOpen(&name, &zero, &bad_access, &h), VMX_BAD_ARGUMENT);
    EXPECT_EQ(VmxOpen(&name, &bad_flags, &two, &h), VMX_BAD_ARGUMENT);
    EXPECT_EQ(OpenStore(dir / "missing", VMX_ACCESS_READWRITE, &h), VMX_NOT_FOUND);
    EXPECT_EQ(h, 0);

    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    const std::string long_key(41, 'k');
    const char *null_key = nullptr;
    EXPECT_EQ(Put(h, "", kCompany), VMX_BAD_ARGUMENT);
    EXPECT_EQ(Put(h, long_key, kCompany), VMX_BAD_ARGUMENT);
    EXPECT_EQ(Put(h, std::string(40, 'k'), kCompany), VMX_OK);
    auto block = kCompany.Block();
    int16_t mode = 0, bad_mode = 3;
    EXPECT_EQ(VmxPut(&h, &null_key, block.data(), &mode), VMX_BAD_ARGUMENT);
    const char *key = "AD";
    EXPECT_EQ(VmxPut(&h, &key, block.data(), &bad_mode), VMX_BAD_ARGUMENT);
    EXPECT_EQ(VmxPut(&h, &key, nullptr, &mode), VMX_BAD_ARGUMENT);
    std::fill(block.begin(), block.begin() + sizeof(char *), 0);  // Name: a null text reference
    EXPECT_EQ(VmxPut(&h, &key, block.data(), &mode), VMX_BAD_ARGUMENT);
    Record huge{std::string(2000, 'n')};
    EXPECT_EQ(Put(h, "AD", huge), VMX_BAD_ARGUMENT);
    ASSERT_EQ(VmxClose(&h), VMX_OK);

    int16_t r;
    auto all = ReadAll(base, &r);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all["AD"], kCompany);
}

TEST(Store, HandlesThatAreNotOpen) {
    TempDir dir;
    MakeStore(dir / "s", {{"AD", kCompany}});
    int32_t closed = 0;
    ASSERT_EQ(OpenStore(dir / "s", VMX_ACCESS_READ, &closed), VMX_OK);
    ASSERT_EQ(VmxClose(&closed), VMX_OK);
    std::vector<unsigned char> block(5 * sizeof(char *) + 4);
    const char *key = "AD";
    int16_t mode = 0;
    int32_t n;
    VmxStoreInfo info;
    for (int32_t h : {0, -1, 1, 12345, INT32_MAX, INT32_MIN, closed}) {
        EXPECT_EQ(VmxPut(&h, &key, block.data(), &mode), VMX_BAD_HANDLE) << h;
        EXPECT_EQ(VmxGet(&h, &key, block.data()), VMX_BAD_HANDLE) << h;
        EXPECT_EQ(VmxFirst(&h, &key, block.data()), VMX_BAD_HANDLE) << h;
        EXPECT_EQ(VmxNext(&h, &key, block.data()), VMX_BAD_HANDLE) << h;
        EXPECT_EQ(VmxCount(&h, &n), VMX_BAD_HANDLE) << h;
        EXPECT_EQ(VmxInfo(&h, &info), VMX_BAD_HANDLE) << h;
        EXPECT_EQ(VmxClose(&h), VMX_BAD_HANDLE) << h;
    }
    EXPECT_EQ(VmxClose(nullptr), VMX_BAD_HANDLE);
}

TEST(Store, ReadOnlyHandlesAndPutModes) {
    TempDir dir;
    const std::string base = dir / "s";
    MakeStore(base, {{"AD", kCompany}});
    int32_t h = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_OK);
    EXPECT_EQ(Put(h, "AE", kCompany), VMX_READ_ONLY);
    ASSERT_EQ(VmxClose(&h), VMX_OK);

    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    EXPECT_EQ(Put(h, "AD", kPlaceholder, VMX_PUT_INSERT), VMX_EXISTS);
    EXPECT_EQ(Put(h, "AE", kCompany, VMX_PUT_UPDATE), VMX_NOT_FOUND);
    EXPECT_EQ(Put(h, "AE", kCompany, VMX_PUT_INSERT), VMX_OK);
    EXPECT_EQ(Put(h, "AD", kPlaceholder, VMX_PUT_UPDATE), VMX_OK);
    ASSERT_EQ(VmxClose(&h), VMX_OK);
    int16_t r;
    auto all = ReadAll(base, &r);
    EXPECT_EQ(all, (std::map<std::string, Record>{{"AD", kPlaceholder}, {"AE", kCompany}}));
}

// Many sessions of random puts and replaces, checked against a map, at the
// smallest page size (a deep tree) and the default one.
TEST(Store, ManySessionsAgreeWithAMap) {
    // Stores of the format versions before the current one are still read
    // and written, in their own version.
    struct Case {
        int32_t page_size;
        uint32_t version;
    };
    for (Case c : {Case{1024, 3}, Case{0, 3}, Case{1024, 2}, Case{1024, 1}}) {
        SCOPED_TRACE("page size " + std::to_string(c.page_size) + ", version " +
                     std::to_string(c.version));
        TempDir dir;
        const std::string base = dir / "s";
        CreateOptions options;
        options.page_size = c.page_size;
        options.format_version = c.version;
        ASSERT_TRUE(Store::Create(Env::Default(), base, kRegistryLayout, options).ok());
        std::map<std::string, Record> expected;
        std::mt19937 rng(42);
        for (int session = 0; session < 6; ++session) {
            int32_t h = 0;
            ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
            for (int i = 0; i < 4000; ++i) {
                std::string key = std::to_string(rng() % 12000);
                Record rec(std::string(rng() % 30, 'a' + static_cast<char>(session)),
                           static_cast<int16_t>(i), static_cast<int16_t>(session), key);
                ASSERT_EQ(Put(h, key, rec), VMX_OK);
                expected[key] = rec;
            }
            ASSERT_EQ(VmxClose(&h), VMX_OK);
            int32_t n = 0;
            std::string message;
            ASSERT_EQ(Verify(base, &n, &message), VMX_OK) << message;
            EXPECT_EQ(n, static_cast<int32_t>(expected.size()));
        }
        int16_t r;
        EXPECT_EQ(ReadAll(base, &r), expected);
        EXPECT_EQ(r, VMX_OK);

        int32_t h = 0;
        ASSERT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_OK);
        VmxStoreInfo info{};
        ASSERT_EQ(VmxInfo(&h, &info), VMX_OK);
        EXPECT_EQ(info.format_version, static_cast<int32_t>(c.version));
        ASSERT_EQ(VmxClose(&h), VMX_OK);
        // Every leaf and branch written, in the first session and the last,
        // is of the store's version.
        const uint32_t page = c.page_size == 0 ? 4096 : static_cast<uint32_t>(c.page_size);
        for (const char *ext : {".isd", ".isl"}) {
            const std::string data = ReadFile(base + ext);
            const uint16_t kind = ext[3] == 'd' ? LeafKind(c.version) : BranchKind(c.version);
            for (size_t at = page; at < data.size(); at += page) {
                EXPECT_EQ(Load16(reinterpret_cast<const uint8_t *>(data.data()) + at + 4), kind)
                    << ext << " page " << at / page;
            }
        }
    }
}

TEST(Store, InfoDescribesTheStore) {
    TempDir dir;
    const std::string base = dir / "s";
    MakeStore(base, {{"AD", kCompany}, {"YY", kPlaceholder}});
    int32_t h = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_OK);
    VmxStoreInfo info{};
    ASSERT_EQ(VmxInfo(&h, &info), VMX_OK);
    EXPECT_STREQ(info.layout, kRegistryLayout);
    EXPECT_EQ(info.records, 2);
    EXPECT_EQ(info.format_version, 3);
    // Created (1); the session's commit (2) replaced its open mark.
    EXPECT_EQ(info.generation, 2);
    EXPECT_EQ(info.page_size, 4096);
    EXPECT_EQ(info.key_max, 40);
    EXPECT_EQ(info.clean, 1);
    ASSERT_EQ(VmxClose(&h), VMX_OK);
}

TEST(Store, CopiedUnderAnotherNameIsTheSameStore) {
    TempDir dir;
    std::map<std::string, Record> records;
    for (int i = 0; i < 3000; ++i) records["k" + std::to_string(i)] = {std::to_string(i)};
    MakeStore(dir / "temp", records);
    for (const char *ext : {".isd", ".isl", ".isf", ".ism"}) {
        std::filesystem::copy_file(dir / (std::string("temp") + ext),
                                   dir / (std::string("velko") + ext));
    }
    EXPECT_EQ(Verify(dir / "velko"), VMX_OK);
    int16_t r1, r2;
    EXPECT_EQ(ReadAll(dir / "velko", &r1), ReadAll(dir / "temp", &r2));
    EXPECT_EQ(r1, VMX_OK);
}

TEST(Store, Rename) {
    TempDir dir;
    MakeStore(dir / "a", {{"AD", kCompany}});
    MakeStore(dir / "b", {{"YY", kPlaceholder}});
    auto rename = [](const std::string &from, const std::string &to) {
        const char *f = from.c_str(), *t = to.c_str();
        return VmxRename(&f, &t);
    };
    EXPECT_EQ(rename(dir / "a", dir / "b"), VMX_EXISTS);
    EXPECT_EQ(rename(dir / "missing", dir / "c"), VMX_NOT_FOUND);
    int32_t h = 0;
    ASSERT_EQ(OpenStore(dir / "a", VMX_ACCESS_READWRITE, &h), VMX_OK);
    EXPECT_EQ(rename(dir / "a", dir / "c"), VMX_IN_USE);
    ASSERT_EQ(VmxClose(&h), VMX_OK);

    ASSERT_EQ(rename(dir / "a", dir / "c"), VMX_OK);
    for (const auto &f : Files(dir / "a")) EXPECT_FALSE(Exists(f)) << f;
    int16_t r;
    EXPECT_EQ(ReadAll(dir / "c", &r), (std::map<std::string, Record>{{"AD", kCompany}}));
    // A rename stopped midway (the machine went down) is finished by the
    // next one; a file of another store in the way is not taken over.
    MakeStore(dir / "e", {{"AD", kCompany}});
    std::filesystem::rename(dir / "e.isd", dir / "f.isd");
    std::filesystem::rename(dir / "e.isl", dir / "f.isl");
    MakeStore(dir / "g", {{"YY", kPlaceholder}});
    std::filesystem::remove(dir / "g.isd");
    std::filesystem::remove(dir / "g.isl");
    EXPECT_EQ(rename(dir / "g", dir / "f"), VMX_EXISTS);  // f.isd and f.isl are e's
    EXPECT_TRUE(Exists(dir / "g.ism"));
    ASSERT_EQ(rename(dir / "e", dir / "f"), VMX_OK);
    for (const auto &f : Files(dir / "e")) EXPECT_FALSE(Exists(f)) << f;
    EXPECT_EQ(Verify(dir / "f"), VMX_OK);
    EXPECT_EQ(ReadAll(dir / "f", &r), (std::map<std::string, Record>{{"AD", kCompany}}));

    // A broken store moves aside with the files it has.
    std::filesystem::remove(dir / "b.isf");
    EXPECT_EQ(rename(dir / "b", dir / "d"), VMX_OK);
    for (const auto &f : Files(dir / "b")) EXPECT_FALSE(Exists(f)) << f;
    EXPECT_TRUE(Exists(dir / "d.isd"));
    EXPECT_FALSE(Exists(dir / "d.isf"));
}

TEST(Store, KillRemovesWhatIsLeftOfABrokenStore) {
    TempDir dir;
    MakeStore(dir / "s", {{"AD", kCompany}});
    std::filesystem::remove(dir / "s.ism");
    std::string base = dir / "s";
    const char *name = base.c_str();
    int32_t h;
    // Without its meta file the name holds no store, and what is left (the
    // records may be worth salvaging) keeps a new store from taking the name.
    EXPECT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_NOT_FOUND);
    EXPECT_EQ(CreateStore(base), VMX_EXISTS);
    EXPECT_EQ(VmxKill(&name), VMX_OK);
    for (const auto &f : Files(base)) EXPECT_FALSE(Exists(f)) << f;
}

// A create stopped midway leaves files under their temporary names, whole or
// not (its own, named by the tag it left in its claim on the name, or those
// of an older library), and tree files of the store's name that hold their header alone; the
// name is no store, and the next create clears them. Files that may hold
// records stay, and so does anything the library did not write.
TEST(Store, CreateClearsWhatAnInterruptedCreateLeft) {
    static const std::string kTag = "0123456789abcdef";
    struct Case {
        const char *what;
        std::function<void(const std::string &donor, const std::string &base)> leave;
        int16_t create;
    } cases[] = {
        {"one header", [](auto &d, auto &b) { CopyFile(d + ".isd", b + ".isd"); }, VMX_OK},
        {"three headers and the meta file not yet in place",
         [](auto &d, auto &b) {
             for (const char *ext : {".isd", ".isl", ".isf"}) CopyFile(d + ext, b + ext);
             CopyFile(d + ".ism", b + ".ism.tmp");
         },
         VMX_OK},
        {"temporary files cut short or garbled",
         [](auto &d, auto &b) {
             WriteFile(b + ".isd.tmp", "");
             WriteFile(b + ".isl.tmp", ReadFile(d + ".isl").substr(0, 512));
             WriteFile(b + ".isf.tmp", std::string(4096, '\x5A'));
         },
         VMX_OK},
        {"a creator's own files, named in its claim on the name",
         [](auto &d, auto &b) {
             WriteFile(b + ".ism.lock", kTag);
             for (const char *ext : {".isd", ".isl", ".ism"})
                 CopyFile(d + ext, b + ext + "." + kTag + ".tmp");
         },
         VMX_OK},
        {"records without their meta file",
         [](auto &d, auto &b) {
             MakeStore(d + "-full", {{"AD", kCompany}});
             CopyFile(d + "-full.isd", b + ".isd");
         },
         VMX_EXISTS},
        {"headers of two stores",
         [](auto &d, auto &b) {
             CopyFile(d + ".isd", b + ".isd");
             ASSERT_EQ(CreateStore(d + "-other"), VMX_OK);
             CopyFile(d + "-other.isl", b + ".isl");
         },
         VMX_EXISTS},
        {"a file of someone else", [](auto &, auto &b) { WriteFile(b + ".isd", "notes"); },
         VMX_EXISTS},
        {"an empty file of someone else", [](auto &, auto &b) { WriteFile(b + ".isf", ""); },
         VMX_EXISTS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string donor = dir / "donor", base = dir / "s";
        ASSERT_EQ(CreateStore(donor), VMX_OK);
        c.leave(donor, base);
        int32_t h = 0;
        EXPECT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_NOT_FOUND);
        EXPECT_EQ(CreateStore(base), c.create);
        if (c.create == VMX_OK) {
            EXPECT_EQ(Verify(base), VMX_OK);
        }
        // Kill takes whatever is there.
        const char *name = base.c_str();
        EXPECT_EQ(VmxKill(&name), VMX_OK);
        for (const auto &f : Files(base)) {
            EXPECT_FALSE(Exists(f)) << f;
            EXPECT_FALSE(Exists(f + ".tmp")) << f;
            EXPECT_FALSE(Exists(f + "." + kTag + ".tmp")) << f;
        }
        EXPECT_FALSE(Exists(base + ".ism.lock"));
    }
}

TEST(Store, AWriterLocksTheStoreAgainstOtherProcesses) {
    TempDir dir;
    const std::string base = dir / "s";
    MakeStore(base, {{"AD", kCompany}});
    const char *name = base.c_str();
    {
        Child writer(ChildRole::kHoldWriter, base);
        int32_t h = 0;
        EXPECT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_IN_USE);
        EXPECT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_IN_USE);
        EXPECT_EQ(VmxKill(&name), VMX_IN_USE);
        const std::string moved = dir / "moved";
        const char *to = moved.c_str();
        EXPECT_EQ(VmxRename(&name, &to), VMX_IN_USE);
        for (const auto &f : Files(moved)) EXPECT_FALSE(Exists(f)) << f;
        EXPECT_EQ(writer.Finish(), 0);  // ends without closing
    }
    for (const auto &f : Files(base)) EXPECT_TRUE(Exists(f)) << f;

    // In one process too, a second writer is refused.
    int32_t h1 = 0, h2 = 0;
    EXPECT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h1, VMX_OPEN_RECOVER), VMX_OK);
    EXPECT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h2, VMX_OPEN_RECOVER), VMX_IN_USE);
    EXPECT_EQ(VmxClose(&h1), VMX_OK);

    // Readers share the store, and keep writers and Kill out.
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READ, &h1), VMX_OK);
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READ, &h2), VMX_OK);
    EXPECT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h1), VMX_IN_USE);
    EXPECT_EQ(VmxKill(&name), VMX_IN_USE);
    EXPECT_EQ(VmxClose(&h2), VMX_OK);
}

// A create that dies while it holds the claim of a name leaves base.ism.lock
// (its tag inside) and its temporary files. The leftover is harmless: the
// store beside it opens, and the next create, kill or rename of the name,
// either way round, takes the claim, clears the dead creator's files and
// removes the claim file.
TEST(Store, AClaimLeftByADeadCreatorIsHarmlessAndClearedByTheNextCallOnTheName) {
    struct Case {
        const char *what;
        bool store;  // a store of the name beside the leftover
        std::function<int16_t(const std::string &base, const std::string &other)> call;
        bool remains;  // the store of the name after the call
    } cases[] = {
        {"create", false,
         [](const std::string &base, const std::string &) {
             MakeStore(base, {});
             return int16_t{VMX_OK};
         },
         true},
        {"kill of a store", true,
         [](const std::string &base, const std::string &) {
             const char *name = base.c_str();
             return VmxKill(&name);
         },
         false},
        {"kill of no store", false,
         [](const std::string &base, const std::string &) {
             const char *name = base.c_str();
             return VmxKill(&name) == VMX_NOT_FOUND ? int16_t{VMX_OK} : int16_t{-1};
         },
         false},
        {"rename from the name", true,
         [](const std::string &base, const std::string &other) {
             const char *from = base.c_str(), *to = other.c_str();
             return VmxRename(&from, &to);
         },
         false},
        {"rename onto the name", false,
         [](const std::string &base, const std::string &other) {
             MakeStore(other, {{"AD", kCompany}});
             const char *from = other.c_str(), *to = base.c_str();
             return VmxRename(&from, &to);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string base = dir / "s", other = dir / "t";
        if (c.store) MakeStore(base, {{"AD", kCompany}});
        {
            Child creator(ChildRole::kClaimName, base);
            ASSERT_EQ(creator.Finish(), 0);
        }
        ASSERT_TRUE(Exists(base + ".ism.lock"));
        ASSERT_TRUE(Exists(ChildTempFile(base)));
        if (c.store) {
            EXPECT_EQ(Verify(base), VMX_OK);
        }

        EXPECT_EQ(c.call(base, other), VMX_OK);

        EXPECT_FALSE(Exists(base + ".ism.lock"));
        EXPECT_FALSE(Exists(ChildTempFile(base)));
        EXPECT_FALSE(Exists(other + ".ism.lock"));
        EXPECT_EQ(Exists(base + ".ism"), c.remains);
        if (c.remains) {
            EXPECT_EQ(Verify(base), VMX_OK);
        }
    }
}

// A writer that dies before VmxClose leaves the state of the last completed
// close, and every plain open, verify included, finds it: the session never
// committed, so nothing completed is rolled back. A second writer that dies
// over the first one's mark leaves the same state; the store is described
// as not clean until a session closes.
TEST(Store, AProcessThatStopsBeforeCloseLeavesTheLastClosedState) {
    TempDir dir;
    const std::string base = dir / "s";
    const std::map<std::string, Record> closed{{"AD", kCompany}};
    MakeStore(base, closed);
    int16_t r;
    int32_t h = 0;
    for (int dead = 1; dead <= 2; ++dead) {
        SCOPED_TRACE(std::to_string(dead) + " writer(s) died");
        Child crashed(ChildRole::kPutWithoutClose, base);
        EXPECT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_IN_USE) << "the writer lives";
        EXPECT_EQ(crashed.Finish(), 0);

        EXPECT_EQ(Verify(base), VMX_OK);
        EXPECT_EQ(ReadAll(base, &r), closed);
        EXPECT_EQ(r, VMX_OK);
        ASSERT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_OK);
        VmxStoreInfo info{};
        EXPECT_EQ(VmxInfo(&h, &info), VMX_OK);
        EXPECT_EQ(info.clean, 0);
        EXPECT_EQ(info.records, 1);
        EXPECT_EQ(VmxClose(&h), VMX_OK);
        // The recover flag reads the same state.
        EXPECT_EQ(ReadAll(base, &r, VMX_OPEN_RECOVER), closed);
    }

    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    EXPECT_EQ(Put(h, "YY", kPlaceholder), VMX_OK);
    ASSERT_EQ(VmxClose(&h), VMX_OK);
    EXPECT_EQ(Verify(base), VMX_OK);
    EXPECT_EQ(ReadAll(base, &r).size(), 2u);
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_OK);
    VmxStoreInfo info{};
    EXPECT_EQ(VmxInfo(&h, &info), VMX_OK);
    EXPECT_EQ(info.clean, 1);
    EXPECT_EQ(VmxClose(&h), VMX_OK);
}

}  // namespace
}  // namespace vbis::test
