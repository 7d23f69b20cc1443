// Module1 over a fake StoreLibrary whose operations are functions of this
// file: what each store call hands the library, what it copies back, what it
// records, and how the library is bound (loaded once, each operation looked
// up once, nothing called when either fails).
#include "rebuild/module1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_error.h"
#include "platform/utf8.h"

namespace rebuild {
namespace {

// What the operations do in the current test; reset by the fixture. The
// library reaches them through plain functions, which cannot capture.
struct Operations {
    // Each hook left empty makes the matching exported function return 0 and do nothing else, so a
    // test sets only the operations whose arguments it inspects or whose result it chooses.
    std::function<int16_t(const char *const *)> kill;
    std::function<int16_t(const char *const *, const int16_t *, const int32_t *, const int16_t *,
                          const int16_t *, const char *const *)>
        create;
    std::function<int16_t(const char *const *, const int16_t *, const int16_t *, int32_t *)> open;
    std::function<int16_t(const int32_t *, const char *const *, const void *, const int16_t *)> put;
    std::function<int16_t(const int32_t *)> close;
    // Raised on every entry into any exported function, whether its hook is set or not; comparing
    // it before and after a call shows whether Module1 reached the library at all.
    int calls = 0;
};
// Assigning a fresh Operations clears all five hooks and the count in one step, which SetUp,
// TearDown and the missing-operation loop rely on.
Operations operations;

// Each exported function counts the call before deferring to its hook, so a call that reaches the
// library is counted even when the test ignores its arguments.
int16_t VMX_CALL Kill(const char *const *store) {
    ++operations.calls;
    return operations.kill ? operations.kill(store) : 0;
}
int16_t VMX_CALL Create(const char *const *store, const int16_t *key_kind, const int32_t *page_size,
                        const int16_t *reserved1, const int16_t *reserved2,
                        const char *const *layout) {
    ++operations.calls;
    return operations.create
               ? operations.create(store, key_kind, page_size, reserved1, reserved2, layout)
               : 0;
}
int16_t VMX_CALL Open(const char *const *store, const int16_t *flags, const int16_t *access,
                      int32_t *handle) {
    ++operations.calls;
    return operations.open ? operations.open(store, flags, access, handle) : 0;
}
// Both VmxPut forms of Module1 end here: the key arrives as a reference to a text pointer and the
// record as an untyped block that tests read with TextIn and FlagIn.
int16_t VMX_CALL Put(const int32_t *handle, const char *const *key, const void *record,
                     const int16_t *mode) {
    ++operations.calls;
    return operations.put ? operations.put(handle, key, record, mode) : 0;
}
int16_t VMX_CALL Close(const int32_t *handle) {
    ++operations.calls;
    return operations.close ? operations.close(handle) : 0;
}

// What Module1 asked of its library.
struct Binding {
    std::string file_name = "libvbis4032.so";
    // Every path Load was given, in order, failed loads included; one entry after many calls shows
    // the library is loaded only once.
    std::vector<std::string> loads;
    // Recorded before the name is checked, so a refused lookup still appears here.
    std::vector<std::string> lookups;
    bool load_fails = false;
    // Names refused even though the map exports them, so the absence of each operation can be
    // tried on its own.
    std::set<std::string> missing;
    // When set, the library's encoding is Latin-1, as on a system whose 8-bit
    // encoding is not UTF-8: characters above U+00FF have no place in it.
    bool latin1 = false;
};

// Plays the loader over the functions above and records what it is asked in the test's Binding,
// which it holds by reference and which must therefore outlive it.
class FakeStoreLibrary : public StoreLibrary {
  public:
    explicit FakeStoreLibrary(Binding &binding) : binding_(binding) {}

    std::string FileName() const override { return binding_.file_name; }

    void Load(const std::string &path) override {
        binding_.loads.push_back(path);
        // The path is recorded first and then put in the message, which the load-failure test
        // searches for the joined library path.
        if (binding_.load_fails) throw PlatformError("cannot load " + path + ": no such file");
    }

    StoreOperation Lookup(const std::string &name) override {
        binding_.lookups.push_back(name);
        // Built once for the process and holds only five entries, so a lookup of any other name
        // throws exactly as a name listed in missing does.
        static const std::map<std::string, StoreOperation> exported = {
            {"VmxKill", reinterpret_cast<StoreOperation>(Module1::VmxKillFn{&Kill})},
            {"VmxCreate", reinterpret_cast<StoreOperation>(Module1::VmxCreateFn{&Create})},
            {"VmxOpen", reinterpret_cast<StoreOperation>(Module1::VmxOpenFn{&Open})},
            {"VmxPut", reinterpret_cast<StoreOperation>(Module1::VmxPutFn{&Put})},
            {"VmxClose", reinterpret_cast<StoreOperation>(Module1::VmxCloseFn{&Close})},
        };
        const auto found = exported.find(name);
        // Both refusals throw with the name in the message, which the missing-operation test looks
        // for.
        if (found == exported.end() || binding_.missing.count(name) != 0) {
            throw PlatformError("no operation " + name);
        }
        return found->second;
    }

    // Identity unless latin1 is set; then input is decoded as UTF-8 and each character becomes one
    // byte of its code point, and a character above 0xFF throws rather than yielding a different
    // path.
    std::string ToLibraryText(const std::string &utf8) const override {
        if (!binding_.latin1) return utf8;
        const std::optional<std::u32string> characters = platform::DecodeUtf8(utf8);
        if (!characters) throw PlatformError("not UTF-8: " + utf8);
        std::string bytes;
        for (char32_t c : *characters) {
            if (c > 0xFF) throw PlatformError("no Latin-1 form for " + utf8);
            bytes += static_cast<char>(c);
        }
        return bytes;
    }

    // The reverse of ToLibraryText: each byte is taken as a code point from 0 to 255 and encoded
    // as UTF-8, so the path a store call copies back reads as the program's text again.
    std::string FromLibraryText(const std::string &text) const override {
        if (!binding_.latin1) return text;
        std::u32string characters;
        // The unsigned cast keeps bytes from 0x80 upward from becoming negative values before they
        // widen to char32_t.
        for (char byte : text) characters += static_cast<unsigned char>(byte);
        return platform::EncodeUtf8(characters);
    }

  private:
    Binding &binding_;
};

// The text a library-side reference points to.
std::string At(const char *const *reference) {
    // Copies up to the terminating NUL, so it works only on the terminated copies Module1 hands
    // the library.
    return *reference;
}

// A text pointer stored in a record block at `offset`.
std::string TextIn(const void *block, std::size_t offset) {
    // memcpy rather than a pointer cast because in the packed block a text pointer can sit at an
    // unaligned offset: with 64-bit pointers the last text follows the two flags at offset 36.
    const char *pointer;
    std::memcpy(&pointer, static_cast<const unsigned char *>(block) + offset, sizeof pointer);
    return pointer;
}

int16_t FlagIn(const void *block, std::size_t offset) {
    // Read the same way as TextIn; with 64-bit pointers the flags sit at offsets 32 and 34.
    int16_t value;
    std::memcpy(&value, static_cast<const unsigned char *>(block) + offset, sizeof value);
    return value;
}

class Module1Test : public ::testing::Test {
  protected:
    void SetUp() override { operations = Operations(); }
    void TearDown() override { operations = Operations(); }

    Binding binding;
    // Binding is declared first, so it exists before the fake that refers to it is built; nothing
    // is loaded until a test makes its first store call.
    Module1 module{"/opt/suite", '/', std::make_unique<FakeStoreLibrary>(binding)};
    std::string store = "/opt/suite/temp";
    int32_t handle = 0;
};

TEST_F(Module1Test, StartsWithAnEmptyRecordAndNoResultAndNothingLoaded) {
    EXPECT_EQ(module.CompanyRecord.Name, "");
    EXPECT_EQ(module.CompanyRecord.Text2, "");
    EXPECT_EQ(module.CompanyRecord.Text3, "");
    EXPECT_EQ(module.CompanyRecord.Text4, "");
    EXPECT_EQ(module.CompanyRecord.Flag5, 0);
    EXPECT_EQ(module.CompanyRecord.Flag6, 0);
    EXPECT_EQ(module.CompanyRecord.Text7, "");
    // Before any call the optional holds nothing, not a result such as 0.
    EXPECT_FALSE(module.LastStoreResult.has_value());
    EXPECT_TRUE(binding.loads.empty());
    EXPECT_TRUE(binding.lookups.empty());
}

TEST_F(Module1Test, LoadsTheLibraryOnceAndLooksUpEachOperationOnItsFirstCall) {
    std::string key = "AD";
    for (int round = 0; round < 2; ++round) {
        module.VmxKill(store);
        module.VmxCreate(store, 2, 0, 0, 0, CompanyRecordLayout);
        module.VmxOpen(store, 0, 3, handle);
        // The literal picks the string_view form and the named string the variable form; both
        // reach the one exported VmxPut, looked up once.
        module.VmxPut(handle, "YY", module.CompanyRecord, 0);
        module.VmxPut(handle, key, module.CompanyRecord, 0);
        module.VmxClose(handle);
    }
    // Six calls a round over two rounds; the two VmxPut forms share a lookup, so five lookups
    // serve all twelve calls.
    EXPECT_EQ(operations.calls, 12);
    // The fixture's directory, its separator and the loader's file name joined once, on the first
    // call only.
    EXPECT_EQ(binding.loads, std::vector<std::string>{"/opt/suite/libvbis4032.so"});
    EXPECT_EQ(binding.lookups,
              (std::vector<std::string>{"VmxKill", "VmxCreate", "VmxOpen", "VmxPut", "VmxClose"}));
}

// The loader names the library's file and the file system the separator: the
// module only joins them to the program's directory.
TEST(Module1LibraryPathTest, JoinsTheLoadersFileNameWithThePlatformsSeparator) {
    struct Row {
        const char *system;
        const char *library_dir;
        char separator;
        const char *file_name;
        const char *loaded;
    };
    for (const Row &row : {
             Row{"POSIX", "/opt/suite", '/', "libvbis4032.so", "/opt/suite/libvbis4032.so"},
             Row{"Windows", "C:\\suite", '\\', "vbis4032.dll", "C:\\suite\\vbis4032.dll"},
         }) {
        SCOPED_TRACE(row.system);
        // A fresh Binding and Module1 for each row, so each row's single VmxKill shows the one
        // load that row causes.
        Binding binding;
        binding.file_name = row.file_name;
        Module1 module(row.library_dir, row.separator, std::make_unique<FakeStoreLibrary>(binding));
        // The store path is irrelevant here; only the library path the first call loads is
        // checked.
        std::string store = "temp";
        module.VmxKill(store);
        EXPECT_EQ(binding.loads, std::vector<std::string>{row.loaded});
    }
}

// One call of each operation, for the tables of failures below.
struct Call {
    const char *operation;
    std::function<void(Module1 &, std::string &store, int32_t &handle)> make;
};
// One entry for each operation the fake exports, each with fixed arguments; VmxPut uses its
// constant-key form.
const std::vector<Call> kEveryOperation = {
    {"VmxKill", [](Module1 &m, std::string &s, int32_t &) { m.VmxKill(s); }},
    {"VmxCreate", [](Module1 &m, std::string &s,
                     int32_t &) { m.VmxCreate(s, 2, 0, 0, 0, CompanyRecordLayout); }},
    {"VmxOpen", [](Module1 &m, std::string &s, int32_t &h) { m.VmxOpen(s, 0, 3, h); }},
    {"VmxPut",
     [](Module1 &m, std::string &, int32_t &h) { m.VmxPut(h, "YY", m.CompanyRecord, 0); }},
    {"VmxClose", [](Module1 &m, std::string &, int32_t &h) { m.VmxClose(h); }},
};

TEST_F(Module1Test, ALibraryThatCannotBeLoadedStopsEveryOperationBeforeTheCall) {
    for (const Call &call : kEveryOperation) {
        SCOPED_TRACE(call.operation);
        // A new failing Binding and module for each operation, so each one is the first call on a
        // module that has loaded nothing.
        Binding failing;
        failing.load_fails = true;
        Module1 m("/opt/suite", '/', std::make_unique<FakeStoreLibrary>(failing));
        // A name set before the call that must survive it, showing the record is never copied back
        // when the call does not happen.
        m.CompanyRecord.Name = "AD";
        try {
            call.make(m, store, handle);
            ADD_FAILURE() << "no PlatformError";
        } catch (const PlatformError &error) {
            EXPECT_NE(std::string(error.what()).find("/opt/suite/libvbis4032.so"),
                      std::string::npos)
                << error.what();
        }
        // The global count was reset once by SetUp and no operation reached the library, so it
        // stays 0 across every row.
        EXPECT_EQ(operations.calls, 0);
        // Loading comes before lookup, so a failed load leaves nothing looked up.
        EXPECT_TRUE(failing.lookups.empty());
        EXPECT_FALSE(m.LastStoreResult.has_value());
        EXPECT_EQ(m.CompanyRecord.Name, "AD");
    }
}

TEST_F(Module1Test, AMissingOperationStopsOnlyThatOperationBeforeTheCall) {
    for (const Call &missing : kEveryOperation) {
        SCOPED_TRACE(missing.operation);
        // Reset each round, because the VmxKill made by the previous round was counted.
        operations = Operations();
        // A nonzero result that the preparatory VmxKill leaves in LastStoreResult, so an unchanged
        // value afterwards proves the failed call left it alone rather than clearing it.
        operations.kill = [](const char *const *) -> int16_t { return 3; };
        Binding lacking;
        lacking.missing = {missing.operation};
        Module1 m("/opt/suite", '/', std::make_unique<FakeStoreLibrary>(lacking));
        // For every operation but VmxKill, a successful kill first loads the library and records
        // 3; when VmxKill itself is missing, before stays empty.
        if (missing.operation != std::string("VmxKill")) m.VmxKill(store);
        const std::optional<int16_t> before = m.LastStoreResult;
        const int calls_before = operations.calls;
        try {
            missing.make(m, store, handle);
            ADD_FAILURE() << "no PlatformError";
        } catch (const PlatformError &error) {
            EXPECT_NE(std::string(error.what()).find(missing.operation), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(operations.calls, calls_before);
        EXPECT_EQ(m.LastStoreResult, before);
        // One load in every row: either the preparatory VmxKill loaded the library, or VmxKill's
        // own failed lookup came after a successful load.
        EXPECT_EQ(lacking.loads.size(), 1u);
    }
}

TEST_F(Module1Test, PassesConstantsInFreshTemporariesOnEveryCall) {
    // The library overwrites every number it is given; the next call must
    // not notice.
    std::vector<std::vector<int>> seen;
    operations.create = [&](const char *const *, const int16_t *key_kind, const int32_t *page_size,
                            const int16_t *reserved1, const int16_t *reserved2,
                            const char *const *) -> int16_t {
        seen.push_back({*key_kind, *page_size, *reserved1, *reserved2});
        // Overwrites each number through the pointer it received; if Module1 reused one temporary,
        // the second round would see -1 where it passed a constant.
        for (const int16_t *p : {key_kind, reserved1, reserved2}) *const_cast<int16_t *>(p) = -1;
        *const_cast<int32_t *>(page_size) = -1;
        return 0;
    };
    operations.open = [&](const char *const *, const int16_t *flags, const int16_t *access,
                          int32_t *) -> int16_t {
        seen.push_back({*flags, *access});
        *const_cast<int16_t *>(flags) = -1;
        *const_cast<int16_t *>(access) = -1;
        return 0;
    };
    operations.put = [&](const int32_t *, const char *const *, const void *,
                         const int16_t *mode) -> int16_t {
        seen.push_back({*mode});
        *const_cast<int16_t *>(mode) = -1;
        return 0;
    };
    std::string key = "AD";
    for (int round = 0; round < 2; ++round) {
        module.VmxCreate(store, 2, 0, 0, 0, CompanyRecordLayout);
        module.VmxOpen(store, 0, 3, handle);
        module.VmxPut(handle, "YY", module.CompanyRecord, 0);
        module.VmxPut(handle, key, module.CompanyRecord, 0);
    }
    // Per round: VmxCreate's four numbers, VmxOpen's flags and access, then one mode for each
    // VmxPut form.
    const std::vector<std::vector<int>> once = {{2, 0, 0, 0}, {0, 3}, {0}, {0}};
    std::vector<std::vector<int>> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(seen, twice);
}

TEST_F(Module1Test, PassesTextsAsSeparateTerminatedEightBitCopies) {
    // A non-ASCII path, so the test shows multibyte text reaching the library intact when no
    // conversion applies.
    store = "/dati/società/temp";
    std::string layout(CompanyRecordLayout);
    std::string key = "yy";
    std::vector<std::string> texts;
    operations.kill = [&](const char *const *s) -> int16_t {
        // The pointer differs from the string's own buffer, so the library works on a copy.
        EXPECT_NE(*s, store.data());
        texts.push_back(At(s));
        return 0;
    };
    operations.create = [&](const char *const *s, const int16_t *, const int32_t *, const int16_t *,
                            const int16_t *, const char *const *l) -> int16_t {
        EXPECT_NE(*l, layout.data());
        texts.push_back(At(s));
        texts.push_back(At(l));
        return 0;
    };
    operations.open = [&](const char *const *s, const int16_t *, const int16_t *,
                          int32_t *) -> int16_t {
        texts.push_back(At(s));
        return 0;
    };
    operations.put = [&](const int32_t *, const char *const *k, const void *,
                         const int16_t *) -> int16_t {
        EXPECT_NE(*k, key.data());
        texts.push_back(At(k));
        return 0;
    };
    module.VmxKill(store);
    module.VmxCreate(store, 2, 0, 0, 0, layout);
    module.VmxOpen(store, 0, 3, handle);
    // A one-byte view of "yy": the library should see "y", which needs a terminated copy of just
    // the viewed bytes.
    module.VmxPut(handle, std::string_view(key).substr(0, 1), module.CompanyRecord, 0);
    module.VmxPut(handle, key, module.CompanyRecord, 0);
    // The one-letter view of "yy" is not terminated where it ends: its copy is.
    EXPECT_EQ(texts,
              (std::vector<std::string>{store, store, "x40$,$,$,$,%,%,$", store, "y", "yy"}));
}

TEST_F(Module1Test, CopiesBackVariableTextsButNotConstants) {
    // The library changes the first byte of every text copy it receives.
    auto mark = [](const char *const *text) { const_cast<char *>(*text)[0] = '#'; };
    operations.kill = [&](const char *const *s) -> int16_t {
        mark(s);
        return 0;
    };
    operations.create = [&](const char *const *s, const int16_t *, const int32_t *, const int16_t *,
                            const int16_t *, const char *const *l) -> int16_t {
        mark(s);
        mark(l);
        return 0;
    };
    operations.open = [&](const char *const *s, const int16_t *, const int16_t *,
                          int32_t *) -> int16_t {
        mark(s);
        return 0;
    };
    operations.put = [&](const int32_t *, const char *const *k, const void *,
                         const int16_t *) -> int16_t {
        mark(k);
        return 0;
    };
    struct Row {
        const char *call;
        std::function<void(std::string &)> make;
        const char *after;  // the text given was "text"
    };
    const std::vector<Row> rows = {
        {"VmxKill store", [&](std::string &s) { module.VmxKill(s); }, "#ext"},
        {"VmxCreate store",
         [&](std::string &s) { module.VmxCreate(s, 2, 0, 0, 0, CompanyRecordLayout); }, "#ext"},
        {"VmxCreate layout",
         [&](std::string &s) {
             // The layout row passes the tested text as layout and another string as store, so
             // only the layout's fate is observed; as a string_view it must stay "text".
             std::string other = "other";
             module.VmxCreate(other, 2, 0, 0, 0, s);
         },
         "text"},
        {"VmxOpen store", [&](std::string &s) { module.VmxOpen(s, 0, 3, handle); }, "#ext"},
        {"VmxPut variable key",
         [&](std::string &s) { module.VmxPut(handle, s, module.CompanyRecord, 0); }, "#ext"},
        {"VmxPut constant key",
         [&](std::string &s) {
             // The explicit string_view selects the constant-key form, whose key is never copied
             // back.
             module.VmxPut(handle, std::string_view(s), module.CompanyRecord, 0);
         },
         "text"},
    };
    for (const Row &row : rows) {
        // A fresh text for each row, so each row's result shows only its own call's copy-back.
        std::string text = "text";
        row.make(text);
        EXPECT_EQ(text, row.after) << row.call;
    }
}

// Where the library's encoding is not UTF-8, paths and the layout reach it in
// its encoding and come back in UTF-8; keys and record texts are the store's
// bytes already (the company codes are the archives' names as the file system
// holds them) and pass unchanged both ways.
TEST_F(Module1Test, ConvertsPathsToTheLibrarysEncodingButNotKeysOrRecords) {
    Binding latin1;
    latin1.latin1 = true;
    // A module of its own over a Latin-1 Binding; the fixture's module keeps the identity
    // encoding.
    Module1 m("/opt/suite", '/', std::make_unique<FakeStoreLibrary>(latin1));
    std::string path = "/dati/società/temp";
    // What the fake's conversion makes of path: the accented letter becomes a single byte, so the
    // library sees a path one byte shorter than the program's text.
    const std::string path_bytes = "/dati/societ\xE0/temp";
    std::string code = "\xC0\xE9";  // "Àé" as the name's 8-bit bytes
    m.CompanyRecord.Name = code;
    std::vector<std::string> texts;
    operations.kill = [&](const char *const *s) -> int16_t {
        texts.push_back(At(s));
        const_cast<char *>(*s)[0] = '#';  // what comes back is converted again
        return 0;
    };
    operations.create = [&](const char *const *s, const int16_t *, const int32_t *, const int16_t *,
                            const int16_t *, const char *const *l) -> int16_t {
        texts.push_back(At(s));
        texts.push_back(At(l));
        return 0;
    };
    operations.open = [&](const char *const *s, const int16_t *, const int16_t *,
                          int32_t *) -> int16_t {
        texts.push_back(At(s));
        return 0;
    };
    operations.put = [&](const int32_t *, const char *const *k, const void *block,
                         const int16_t *) -> int16_t {
        texts.push_back(At(k));
        texts.push_back(TextIn(block, 0));
        // The library changes the key's first byte in place, to show the key is copied back
        // unconverted.
        const_cast<char *>(*k)[0] = '\xC1';
        return 0;
    };

    m.VmxKill(path);
    // The changed copy passes through FromLibraryText on its way back, so the accented letter
    // returns as UTF-8 after the marked first byte.
    EXPECT_EQ(path, "#dati/società/temp");
    // Restored because VmxKill left the marked text in path.
    path = "/dati/società/temp";
    m.VmxCreate(path, 2, 0, 0, 0, CompanyRecordLayout);
    m.VmxOpen(path, 0, 3, handle);
    m.VmxPut(handle, code, m.CompanyRecord, 0);

    // Paths and the layout arrive in the library's encoding; the key and the record's Name arrive
    // as the very bytes given.
    EXPECT_EQ(texts, (std::vector<std::string>{path_bytes, path_bytes, "x40$,$,$,$,%,%,$",
                                               path_bytes, "\xC0\xE9", "\xC0\xE9"}));
    // VmxCreate and VmxOpen change nothing, and their copy-back reconverts the library's bytes
    // into the same UTF-8 text.
    EXPECT_EQ(path, "/dati/società/temp");
    EXPECT_EQ(code, "\xC1\xE9") << "the key comes back as the library left its bytes";
    // The record is copied back too, but its texts come back as bytes, so Name keeps exactly what
    // was put in.
    EXPECT_EQ(m.CompanyRecord.Name, "\xC0\xE9");
}

// A path the library's encoding cannot hold would reach it as another path:
// the call does not happen, as when the library cannot be loaded.
TEST_F(Module1Test, APathWithNoFormInTheLibrarysEncodingStopsTheCall) {
    Binding latin1;
    latin1.latin1 = true;
    Module1 m("/opt/suite", '/', std::make_unique<FakeStoreLibrary>(latin1));
    // A character outside Latin-1, so ToLibraryText has no form for it and throws.
    std::string path = "/dati/Gda\xC5\x84sk/temp";  // "ń" is not Latin-1
    for (const Call &call : kEveryOperation) {
        // VmxPut and VmxClose carry no path and would reach the library, so they are left out.
        if (call.operation == std::string("VmxPut") || call.operation == std::string("VmxClose")) {
            continue;  // no path
        }
        SCOPED_TRACE(call.operation);
        EXPECT_THROW(call.make(m, path, handle), PlatformError);
        // The variable is untouched because nothing was passed, so nothing was copied back.
        EXPECT_EQ(path, "/dati/Gda\xC5\x84sk/temp");
    }
    // Across all three calls that take a path, none reached the library.
    EXPECT_EQ(operations.calls, 0);
    EXPECT_FALSE(m.LastStoreResult.has_value());
}

TEST_F(Module1Test, HandsTheRecordOverAsAPackedBlockInFieldOrder) {
    const std::size_t text = sizeof(const char *);
    if constexpr (sizeof(const char *) == 8) {
        // Five pointers of 8 bytes and two 16-bit flags make 44 bytes, with no padding between
        // them.
        EXPECT_EQ(CompanyRecordBlockSize, 44u);
    }
    // Distinct values in every field, one flag negative, so any swapped field or sign error shows.
    module.CompanyRecord = {"Name", "Text2", "Text3", "Text4", 5, -6, "Text7"};
    bool called = false;
    operations.put = [&](const int32_t *, const char *const *, const void *block,
                         const int16_t *) -> int16_t {
        called = true;
        EXPECT_EQ(TextIn(block, 0), "Name");
        EXPECT_EQ(TextIn(block, text), "Text2");
        EXPECT_EQ(TextIn(block, 2 * text), "Text3");
        EXPECT_EQ(TextIn(block, 3 * text), "Text4");
        EXPECT_EQ(FlagIn(block, 4 * text), 5);
        EXPECT_EQ(FlagIn(block, 4 * text + 2), -6);
        // The last text follows the second flag directly, at 4 text pointers plus 4 bytes of
        // flags.
        EXPECT_EQ(TextIn(block, 4 * text + 4), "Text7");
        const char *name;
        std::memcpy(&name, block, sizeof name);
        // The first pointer must not be the record's own buffer: the library receives copies of
        // the texts.
        EXPECT_NE(name, module.CompanyRecord.Name.data()) << "the library must get a copy";
        return 0;
    };
    module.VmxPut(handle, "YY", module.CompanyRecord, 0);
    EXPECT_TRUE(called);
}

TEST_F(Module1Test, CopiesTheRecordBackFromTheBlockAfterEveryPut) {
    // The library leaves other texts and flags in the block than it was given.
    static const char kChanged[] = "changed";
    operations.put = [&](const int32_t *, const char *const *, const void *block,
                         const int16_t *) -> int16_t {
        auto *bytes = static_cast<unsigned char *>(const_cast<void *>(block));
        const char *changed = kChanged;
        // Replaces the first text pointer; the other texts keep their copies.
        std::memcpy(bytes, &changed, sizeof changed);
        const int16_t nine = 9;
        // Two bytes past the four text pointers is the second flag, Flag6; Flag5 before it is left
        // as given.
        std::memcpy(bytes + 4 * sizeof(const char *) + 2, &nine, sizeof nine);
        return 0;
    };
    std::string key = "AD";
    for (bool variable : {false, true}) {
        SCOPED_TRACE(variable ? "variable key" : "constant key");
        // Reset each pass so the second form starts from the same record as the first.
        module.CompanyRecord = {"AD", "", "", "", 1, 1, ""};
        if (variable) {
            module.VmxPut(handle, key, module.CompanyRecord, 0);
        } else {
            module.VmxPut(handle, "AD", module.CompanyRecord, 0);
        }
        const CompanyRecord &r = module.CompanyRecord;
        EXPECT_EQ(r.Name, "changed");
        EXPECT_EQ(r.Flag5, 1);
        EXPECT_EQ(r.Flag6, 9);
        // The untouched texts come back empty as they were given, so only the changed fields
        // differ.
        EXPECT_EQ(r.Text2 + r.Text3 + r.Text4 + r.Text7, "");
    }
}

TEST_F(Module1Test, PassesTheHandleAsTheVariableItself) {
    std::vector<const int32_t *> seen;
    operations.open = [&](const char *const *, const int16_t *, const int16_t *,
                          int32_t *h) -> int16_t {
        seen.push_back(h);
        *h = 77;
        return 0;
    };
    operations.put = [&](const int32_t *h, const char *const *, const void *,
                         const int16_t *) -> int16_t {
        seen.push_back(h);
        EXPECT_EQ(*h, 77);
        return 0;
    };
    operations.close = [&](const int32_t *h) -> int16_t {
        seen.push_back(h);
        return 0;
    };
    module.VmxOpen(store, 0, 3, handle);
    module.VmxPut(handle, "YY", module.CompanyRecord, 0);
    module.VmxClose(handle);
    EXPECT_EQ(handle, 77);
    // All three operations got the address of the same variable, not of copies.
    EXPECT_EQ(seen, (std::vector<const int32_t *>{&handle, &handle, &handle}));
}

TEST_F(Module1Test, LastStoreResultHoldsOnlyTheLatestResult) {
    // One result for each of the six calls, in order; the failing put's 7 and the later 0 show
    // each result replaces the one before.
    std::vector<int16_t> results = {1, -1, 0, 7, 0, 5};
    std::size_t next = 0;
    // at() throws if more calls reach the library than there are results.
    auto result = [&] { return results.at(next++); };
    operations.kill = [&](const char *const *) { return result(); };
    operations.create = [&](const char *const *, const int16_t *, const int32_t *, const int16_t *,
                            const int16_t *, const char *const *) { return result(); };
    operations.open = [&](const char *const *, const int16_t *, const int16_t *, int32_t *) {
        return result();
    };
    operations.put = [&](const int32_t *, const char *const *, const void *, const int16_t *) {
        return result();
    };
    operations.close = [&](const int32_t *) { return result(); };
    std::string key = "AD";
    const std::vector<std::pair<const char *, std::function<int16_t()>>> calls = {
        {"VmxKill", [&] { return module.VmxKill(store); }},
        {"VmxCreate", [&] { return module.VmxCreate(store, 2, 0, 0, 0, CompanyRecordLayout); }},
        {"VmxOpen", [&] { return module.VmxOpen(store, 0, 3, handle); }},
        {"VmxPut (fails)", [&] { return module.VmxPut(handle, "YY", module.CompanyRecord, 0); }},
        {"VmxPut (succeeds)", [&] { return module.VmxPut(handle, key, module.CompanyRecord, 0); }},
        {"VmxClose", [&] { return module.VmxClose(handle); }},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second(), results[i]) << calls[i].first;
        // Checked after every call, so any stale or missing update of LastStoreResult shows at the
        // call that caused it.
        EXPECT_EQ(module.LastStoreResult, std::optional<int16_t>(results[i])) << calls[i].first;
    }
}

TEST(JoinPathTest, JoinsWithOneSeparatorWhateverTheDirectoryEndsWith) {
    struct Row {
        const char *directory;
        char separator;
        const char *name;
        const char *path;
    };
    for (const Row &row : {
             Row{"/srv/suite", '/', "temp", "/srv/suite/temp"},
             Row{"/srv/suite", '/', "velko", "/srv/suite/velko"},
             Row{"/", '/', "temp", "//temp"},
             Row{"/srv/suite/", '/', "temp", "/srv/suite//temp"},
             Row{"/srv/dati con spazi", '/', "temp", "/srv/dati con spazi/temp"},
             Row{"C:\\suite", '\\', "temp", "C:\\suite\\temp"},
             Row{"C:\\", '\\', "temp", "C:\\\\temp"},
         }) {
        EXPECT_EQ(JoinPath(row.directory, row.separator, row.name), row.path)
            << row.directory << " + " << row.separator << " + " << row.name;
    }
}

}  // namespace
}  // namespace rebuild
