// Tests of the inspector storetool, end to end: each test makes its stores
// through the C interface in a fresh directory, runs the built storetool
// binary on them and checks its stdout, stderr and exit code, which are what
// people and scripts rely on.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gtest/gtest.h"
#include "storetool_test_system.h"
#include "vbis4032.h"

namespace {

namespace fs = std::filesystem;

// A record field as the test writes it: a text or a 16-bit integer.
using Field = std::variant<std::string, int16_t>;

// A record as MakeStore puts it: the key plus the fields in the order the layout lists them.
struct Record {
    std::string key;
    std::vector<Field> fields;
};

// The registry's layout: a name, three texts, two integers, one text.
constexpr char kRegistryLayout[] = "x40$,$,$,$,%,%,$";

// Lays out `fields` as the record block the C interface takes: in order, no
// padding, texts as pointers into `fields` (which must outlive the block).
std::vector<unsigned char> Block(const std::vector<Field> &fields) {
    // The fields are packed with no padding. With fields {int16 1, "one"}, bytes 0 to 1 hold the
    // integer and the text pointer starts at offset 2. memcpy is used because such offsets need
    // not be aligned.
    std::vector<unsigned char> block;
    for (const Field &field : fields) {
        std::size_t at = block.size();
        if (const auto *text = std::get_if<std::string>(&field)) {
            const char *pointer = text->c_str();
            block.resize(at + sizeof pointer);
            std::memcpy(block.data() + at, &pointer, sizeof pointer);
        } else {
            int16_t value = std::get<int16_t>(field);
            block.resize(at + sizeof value);
            std::memcpy(block.data() + at, &value, sizeof value);
        }
    }
    return block;
}

int16_t CreateStore(const std::string &path, const char *layout, int32_t page_size = 0) {
    const char *store = path.c_str();
    // Every argument goes by pointer, so each value needs its own variable. page_size stays 0
    // unless a caller, such as the info test with 8192, names one.
    const int16_t key_kind = 2, reserved = 0;
    return VmxCreate(&store, &key_kind, &page_size, &reserved, &reserved, &layout);
}

// A store open for writing through the C interface.
class Writer {
  public:
    explicit Writer(const std::string &path) {
        const char *store = path.c_str();
        const int16_t flags = 0, access = VMX_ACCESS_READWRITE;
        open_result_ = VmxOpen(&store, &flags, &access, &handle_);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    // Only a nonzero handle is closed. Close zeroes it, so an explicit Close is never followed by
    // a second VmxClose.
    ~Writer() {
        if (handle_ != 0) VmxClose(&handle_);
    }

    int16_t open_result() const { return open_result_; }

    int16_t Put(const Record &record) {
        const char *key = record.key.c_str();
        std::vector<unsigned char> block = Block(record.fields);
        const int16_t mode = VMX_PUT_UPSERT;
        // Upsert mode lets a later Put with the same key replace the record, which the dump test
        // relies on for key "b". The block's text pointers aim into record.fields, which outlives
        // the call.
        return VmxPut(&handle_, &key, block.data(), &mode);
    }

    int16_t Close() {
        int16_t result = VmxClose(&handle_);
        handle_ = 0;
        return result;
    }

  private:
    int32_t handle_ = 0;
    int16_t open_result_ = VMX_BAD_HANDLE;
};

// Creates a store with `layout` and puts `records` in one write session.
void MakeStore(const std::string &path, const char *layout, const std::vector<Record> &records) {
    // An ASSERT failure here returns from MakeStore only. The calling test goes on running, with
    // the failure already recorded.
    ASSERT_EQ(CreateStore(path, layout), VMX_OK) << path;
    Writer writer(path);
    ASSERT_EQ(writer.open_result(), VMX_OK) << path;
    for (const Record &record : records) {
        ASSERT_EQ(writer.Put(record), VMX_OK) << "key " << record.key;
    }
    ASSERT_EQ(writer.Close(), VMX_OK) << path;
}

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class StoretoolTest : public testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        // Up to 100 random names are tried. create_directory returns false without an error when
        // the name exists, which leads to another try, while any other error fails the test at
        // once.
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            fs::path dir = fs::path(testing::TempDir()) /
                           ("storetool_test." + std::to_string(random() % 1000000000));
            std::error_code error;
            if (fs::create_directory(dir, error)) dir_ = dir;
            ASSERT_FALSE(error) << dir << ": " << error.message();
        }
        ASSERT_FALSE(dir_.empty()) << "no free directory name in " << testing::TempDir();
    }
    void TearDown() override {
        std::error_code ignored;
        // Removal errors are ignored so that clean-up never adds a failure of its own.
        fs::remove_all(dir_, ignored);
    }

    std::string StorePath(const std::string &name) const { return (dir_ / name).string(); }

    // Runs storetool with `args`; its stdout and stderr go to files, so a
    // long output cannot block it on a full pipe.
    ToolRun Run(const std::vector<std::string> &args) const {
        const std::string out_path = (dir_ / "stdout").string();
        const std::string err_path = (dir_ / "stderr").string();
        std::vector<std::string> words = {STORETOOL_PATH};
        words.insert(words.end(), args.begin(), args.end());
        ToolRun run;
        std::string error;
        run.exit_code = storetool_test::RunProgram(words, out_path, err_path, &error);
        // A negative code means the program could not be started. out and err then stay empty, and
        // the test sees exit code -1.
        if (run.exit_code < 0) {
            ADD_FAILURE() << "cannot run " << words[0] << ": " << error;
            return run;
        }
        run.out = ReadFile(out_path);
        run.err = ReadFile(err_path);
        return run;
    }

    fs::path dir_;
};

TEST_F(StoretoolTest, DumpListsRecordsInByteOrderOfKeysWithTheLaterRecordWinning) {
    const std::string store = StorePath("order");
    // The keys mix case, control bytes, a backslash, a high byte and a repeated key. This checks
    // both the sort order and the escaping in one output.
    MakeStore(store, "x40$,%,$",
              {
                  {"b", {std::string("first"), int16_t{1}, std::string("")}},
                  {"yy", {std::string("lower"), int16_t{-2}, std::string("")}},
                  {"\xe9t\xe9", {std::string("high"), int16_t{3}, std::string("")}},
                  {"a\\b", {std::string("backslash"), int16_t{4}, std::string("")}},
                  {"YY", {std::string("upper"), int16_t{5}, std::string("")}},
                  {"a\tb", {std::string("tab"), int16_t{6}, std::string("")}},
                  {"a", {std::string("a"), int16_t{7}, std::string("")}},
                  {"\x01k", {std::string("control"), int16_t{8}, std::string("")}},
                  {"a\nb", {std::string("newline"), int16_t{9}, std::string("")}},
                  {"b", {std::string("second"), int16_t{10}, std::string("end")}},
              });

    ToolRun run = Run({"dump", store});

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Byte order puts 0x01 before 'Y' (0x59) before 'a' (0x61), and "a" before "a\tb" (0x09),
    // "a\nb" (0x0a) and "a\\b" (0x5c). The 0xe9 key sorts last as an unsigned byte. The empty
    // trailing text leaves a final tab, and "b" shows its second record.
    EXPECT_EQ(run.out,
              "\\x01k\tcontrol\t8\t\n"
              "YY\tupper\t5\t\n"
              "a\ta\t7\t\n"
              "a\\tb\ttab\t6\t\n"
              "a\\nb\tnewline\t9\t\n"
              "a\\\\b\tbackslash\t4\t\n"
              "b\tsecond\t10\tend\n"
              "yy\tlower\t-2\t\n"
              "\xe9t\xe9\thigh\t3\t\n");
}

TEST_F(StoretoolTest, GetPrintsTheRecordWithItsTextsEscaped) {
    struct Case {
        const char *name;
        std::string text;
        const char *escaped;
    };
    // Only tab, newline and backslash get letter escapes. Any other byte below 0x20, carriage
    // return included, becomes \x with two lowercase hex digits, while 0x7f and bytes from 0x80 up
    // print unchanged.
    const std::vector<Case> cases = {
        {"plain", "Rossi Srl", "Rossi Srl"},
        {"empty", "", ""},
        {"tab", "a\tb", "a\\tb"},
        {"newline", "a\nb", "a\\nb"},
        {"backslash", "a\\b", "a\\\\b"},
        {"backslash before t", "a\\tb", "a\\\\tb"},
        {"0x01", "a\x01z", "a\\x01z"},
        {"carriage return", "a\rb", "a\\x0db"},
        {"0x1f", "\x1f", "\\x1f"},
        {"0x7f passes", "\x7f", "\x7f"},
        {"bytes from 0x80 pass", "caff\xe8 \x80\xff", "caff\xe8 \x80\xff"},
    };
    const std::string store = StorePath("texts");
    std::vector<Record> records;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Keys run row0 to row10, one per case, each with the integer 0. The expected line is
        // therefore key, escaped text, 0.
        records.push_back({"row" + std::to_string(i), {cases[i].text, int16_t{0}}});
    }
    MakeStore(store, "$,%", records);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string key = "row" + std::to_string(i);
        ToolRun run = Run({"get", store, key});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, key + "\t" + cases[i].escaped + "\t0\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(StoretoolTest, DumpReadsEveryLayoutByItsOwnOffsets) {
    struct Case {
        const char *layout;
        std::vector<Field> fields;
        const char *line;
    };
    // The cases cover a lone text, a lone integer at its minimum, three integers with their
    // extremes, the key limit prefix, texts at odd offsets and the seven-field registry layout.
    const std::vector<Case> cases = {
        {"$", {std::string("only")}, "k\tonly\n"},
        {"%", {int16_t{-32768}}, "k\t-32768\n"},
        {"%,%,%", {int16_t{32767}, int16_t{0}, int16_t{-1}}, "k\t32767\t0\t-1\n"},
        {"x8$,%", {std::string("short keys"), int16_t{12}}, "k\tshort keys\t12\n"},
        // Texts after an odd number of integers sit at offsets that are not
        // pointer-aligned.
        {"%,$,%,$",
         {int16_t{1}, std::string("one"), int16_t{2}, std::string("two")},
         "k\t1\tone\t2\ttwo\n"},
        {kRegistryLayout,
         {std::string("Rossi"), std::string(""), std::string(""), std::string(""), int16_t{3},
          int16_t{-4}, std::string("")},
         "k\tRossi\t\t\t\t3\t-4\t\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].layout);
        const std::string store = StorePath("layout" + std::to_string(i));
        MakeStore(store, cases[i].layout, {{"k", cases[i].fields}});
        ToolRun run = Run({"dump", store});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, cases[i].line);
    }
}

TEST_F(StoretoolTest, GetOfAnAbsentKeyReportsNotFound) {
    const std::string store = StorePath("absent");
    MakeStore(store, "$", {{"yy", {std::string("x")}}});

    // Each key misses "yy" in a different way: case, a prefix, an extension and a later key. Every
    // miss gives exit 1, no output and "not found".
    for (const char *key : {"YY", "y", "yyy", "zz"}) {
        SCOPED_TRACE(key);
        ToolRun run = Run({"get", store, key});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "not found\n");
    }
}

TEST_F(StoretoolTest, VerifyCountsTheRecords) {
    const std::string empty = StorePath("empty");
    // A store created and closed with no Put still verifies, counting 0 records.
    MakeStore(empty, "$", {});
    const std::string three = StorePath("three");
    MakeStore(three, "$",
              {{"a", {std::string("1")}}, {"b", {std::string("2")}}, {"c", {std::string("3")}}});

    ToolRun run = Run({"verify", empty});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok: 0 records\n");
    run = Run({"verify", three});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok: 3 records\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(StoretoolTest, DamagedDataFileIsReportedWithItsName) {
    const std::string store = StorePath("damaged");
    std::vector<Record> records;
    // 3001 is prime and 7919 is not a multiple of it, so i*7919 % 3001 gives 3000 distinct keys in
    // scrambled order. For example, i=1 gives key1917 and i=2 gives key833.
    for (int i = 0; i < 3000; ++i) {
        records.push_back(
            {"key" + std::to_string(i * 7919 % 3001),
             {std::string("Ditta ") + std::to_string(i), std::string(""), std::string(""),
              std::string(""), int16_t(i % 100), int16_t{1}, std::string("")}});
    }
    MakeStore(store, kRegistryLayout, records);
    // The undamaged store must verify first, so the later failure can only come from the changed
    // byte.
    ASSERT_EQ(Run({"verify", store}).exit_code, 0);

    const std::string data_file = store + ".isd";
    std::fstream file(data_file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file) << data_file;
    const auto middle = static_cast<std::streamoff>(fs::file_size(data_file) / 2);
    char byte = 0;
    file.seekg(middle);
    file.get(byte);
    file.seekp(middle);
    // XOR with 0x5a always changes the byte, whatever it held.
    file.put(static_cast<char>(byte ^ 0x5a));
    file.close();

    ToolRun run = Run({"verify", store});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("damaged.isd"), std::string::npos) << run.err;

    // Reading the damaged store must fail just as cleanly.
    run = Run({"dump", store});
    EXPECT_EQ(run.exit_code, 1);
    // dump is held to the same outcome, exit 1, with the library's text for a corrupt store.
    EXPECT_NE(run.err.find(VmxResultText(VMX_CORRUPT)), std::string::npos) << run.err;
}

TEST_F(StoretoolTest, InfoDescribesTheStore) {
    const std::string store = StorePath("info");
    // A page size other than the default is asked for, so the info line "page size: 8192" comes
    // from the store and not from a fixed value.
    ASSERT_EQ(CreateStore(store, "x20$,%", 8192), VMX_OK);
    {
        Writer writer(store);
        ASSERT_EQ(writer.open_result(), VMX_OK);
        ASSERT_EQ(writer.Put({"a", {std::string("1"), int16_t{1}}}), VMX_OK);
        ASSERT_EQ(writer.Put({"b", {std::string("2"), int16_t{2}}}), VMX_OK);
        ASSERT_EQ(writer.Close(), VMX_OK);
    }
    // The format version and generation are the library's to choose: the
    // tool must show what the library says.
    VmxStoreInfo info{};
    {
        const char *path = store.c_str();
        const int16_t flags = 0, access = VMX_ACCESS_READ;
        int32_t handle = 0;
        ASSERT_EQ(VmxOpen(&path, &flags, &access, &handle), VMX_OK);
        ASSERT_EQ(VmxInfo(&handle, &info), VMX_OK);
        ASSERT_EQ(VmxClose(&handle), VMX_OK);
    }

    ToolRun run = Run({"info", store});

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The layout is echoed as given, and the key max of 20 matches its x20 prefix.
    EXPECT_EQ(run.out,
              "layout: x20$,%\n"
              "records: 2\n"
              "format version: " +
                  std::to_string(info.format_version) +
                  "\n"
                  "generation: " +
                  std::to_string(info.generation) +
                  "\n"
                  "page size: 8192\n"
                  "key max: 20\n"
                  "clean: yes\n");
}

}  // namespace

// It is defined outside the anonymous namespace because it belongs to storetool_test. Codes 10 and
// 11 tell a failed open from a failed Put. The Writer is never deleted, so its destructor never
// calls VmxClose.
int storetool_test::PutWithoutClosing(const std::string &store) {
    // Left open on purpose: the process ends right after, as if stopped.
    auto *writer = new Writer(store);
    if (writer->open_result() != VMX_OK) return 10;
    for (int i = 0; i < 100; ++i) {
        if (writer->Put({"new" + std::to_string(i), {std::string("x")}}) != VMX_OK) return 11;
    }
    return 0;
}

namespace {

TEST_F(StoretoolTest, InfoDescribesAStoreNotClosedCleanly) {
    const std::string store = StorePath("unclean");
    MakeStore(store, "$", {{"a", {std::string("1")}}, {"b", {std::string("2")}}});

    // A writer that stops without VmxClose, as a killed program would.
    ASSERT_EQ(storetool_test::PutWithoutClosingInAnotherProcess(store), 0);

    ToolRun run = Run({"info", store});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The 100 puts of the unclosed writer do not show: info still counts the 2 records of the
    // closed session.
    EXPECT_NE(run.out.find("\nrecords: 2\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nclean: no\n"), std::string::npos) << run.out;

    // The other commands do not read such a store without saying so.
    run = Run({"dump", store});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(VmxResultText(VMX_NOT_CLOSED)), std::string::npos) << run.err;
}

TEST_F(StoretoolTest, CopiedUnderAnotherNameTheStoreDumpsTheSame) {
    const std::string store = StorePath("original");
    MakeStore(store, "$,%",
              {{"a", {std::string("uno"), int16_t{1}}}, {"b", {std::string("due"), int16_t{2}}}});
    const std::string copy = StorePath("copy");
    // All four files are copied under the new name. Verify and dump must then give the same
    // results as the original.
    for (const char *extension : {".isd", ".isl", ".isf", ".ism"}) {
        fs::copy_file(store + extension, copy + extension);
    }

    ToolRun run = Run({"verify", copy});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok: 2 records\n");
    ToolRun original = Run({"dump", store});
    run = Run({"dump", copy});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, original.out);
    EXPECT_EQ(run.out, "a\tuno\t1\nb\tdue\t2\n");
}

TEST_F(StoretoolTest, UsageErrorsExitWithTwo) {
    const std::string store = StorePath("usage");
    MakeStore(store, "$", {{"a", {std::string("1")}}});
    // The cases cover no command, missing and extra arguments, an unknown command, and a command
    // in the wrong case or written as an option. Each must give exit 2, no stdout and the usage
    // text.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"dump"},
        {"get", store},
        {"verify"},
        {"info"},
        {"dump", store, "extra"},
        {"get", store, "a", "extra"},
        {"info", store, store},
        {"list", store},
        {"DUMP", store},
        {"--dump", store},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string row;
        for (const std::string &arg : args) row += " " + arg;
        SCOPED_TRACE("storetool" + row);
        ToolRun run = Run(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("usage: storetool"), std::string::npos) << run.err;
    }
}

TEST_F(StoretoolTest, LibraryFailuresAreReportedWithTheResultText) {
    const std::string missing = StorePath("missing");
    const std::string busy = StorePath("busy");
    MakeStore(busy, "$", {{"a", {std::string("1")}}});
    // This writer keeps the store open for writing until the test ends. Every command on it,
    // read-only ones included, must then fail with the in-use result.
    Writer writer(busy);
    ASSERT_EQ(writer.open_result(), VMX_OK);

    struct Case {
        std::vector<std::string> args;
        int16_t result;
    };
    const std::vector<Case> cases = {
        {{"dump", missing}, VMX_NOT_FOUND},   {{"get", missing, "a"}, VMX_NOT_FOUND},
        {{"verify", missing}, VMX_NOT_FOUND}, {{"info", missing}, VMX_NOT_FOUND},
        {{"dump", busy}, VMX_IN_USE},         {{"get", busy, "a"}, VMX_IN_USE},
        {{"info", busy}, VMX_IN_USE},         {{"verify", busy}, VMX_IN_USE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ToolRun run = Run(c.args);
        // A library failure exits with 1, distinct from the 2 of a usage error, and stderr carries
        // VmxResultText for the code.
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(VmxResultText(c.result)), std::string::npos) << run.err;
    }
}

}  // namespace
