// Tests of the inspector storetool, end to end: each test makes its stores
// through the C interface in a fresh directory, runs the built storetool
// binary on them and checks its stdout, stderr and exit code, which are what
// people and scripts rely on.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The record lines of a dump, after its first line that describes the store.
std::string Body(const std::string &dump) {
    // A starts-with test: rfind from position 0 matches only at the very start, so input without
    // the "\#dump" header line comes back whole, as a headerless dump file does.
    if (dump.rfind("\\#dump\t", 0) != 0) return dump;
    const std::size_t end = dump.find('\n');
    // A header with no newline after it has no record lines, so the body is empty.
    return end == std::string::npos ? "" : dump.substr(end + 1);
}

// A record field as the test writes it: a text or a 16-bit integer.
using Field = std::variant<std::string, int16_t>;

// One record as the tests build it: the key, and the fields in the order the layout string names
// them.
struct Record {
    std::string key;
    std::vector<Field> fields;
};

// The registry's layout: a name, three texts, two integers, one text.
constexpr char kRegistryLayout[] = "x40$,$,$,$,%,%,$";

// Lays out `fields` as the record block the C interface takes: in order, no
// padding, texts as pointers into `fields` (which must outlive the block).
std::vector<unsigned char> Block(const std::vector<Field> &fields) {
    // Each text takes sizeof(const char *) bytes and each integer two, packed back to back. On a
    // 64-bit build {"a", int16_t{1}} gives 8 + 2 = 10 bytes, and a text after one integer starts
    // at offset 2. That is why both kinds are copied in with memcpy rather than through typed
    // stores.
    std::vector<unsigned char> block;
    for (const Field &field : fields) {
        std::size_t at = block.size();
        if (const auto *text = std::get_if<std::string>(&field)) {
            // The block holds this pointer, not the characters, so it dangles once the Record it
            // came from is gone. Writer::Put keeps both alive until VmxPut returns.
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

// The C interface takes every argument by address, so each value sits in a local first. A page
// size or format version of zero is passed through as it is; the first test shows such a store
// dumping with page_size=4096.
int16_t CreateStore(const std::string &path, const char *layout, int32_t page_size = 0,
                    int16_t format_version = 0) {
    const char *store = path.c_str();
    const int16_t key_kind = 2, reserved = 0;
    return VmxCreate(&store, &key_kind, &page_size, &format_version, &reserved, &layout);
}

// A store open for writing through the C interface.
class Writer {
  public:
    // The result is kept rather than asserted, so a test can check open_result() before using the
    // writer.
    explicit Writer(const std::string &path) {
        const char *store = path.c_str();
        const int16_t flags = 0, access = VMX_ACCESS_READWRITE;
        open_result_ = VmxOpen(&store, &flags, &access, &handle_);
    }
    // Copying is deleted because two copies would both close the same handle in their destructors.
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    // Closes only a handle still held. After Close() the handle is 0, so an explicit close is
    // never repeated here.
    ~Writer() {
        if (handle_ != 0) VmxClose(&handle_);
    }

    // VMX_BAD_HANDLE until the constructor stores what VmxOpen returned.
    int16_t open_result() const { return open_result_; }

    // VMX_PUT_UPSERT replaces a record already under the key. The first test relies on this when
    // its second "b" record wins. The block and key pointers live until VmxPut returns.
    int16_t Put(const Record &record) {
        const char *key = record.key.c_str();
        std::vector<unsigned char> block = Block(record.fields);
        const int16_t mode = VMX_PUT_UPSERT;
        return VmxPut(&handle_, &key, block.data(), &mode);
    }

    // Returns the library's result as is, so a test can tell a deleted key from a failed delete.
    int16_t Delete(const std::string &key) {
        const char *k = key.c_str();
        return VmxDelete(&handle_, &k);
    }

    // Zeroing the handle after the call stops the destructor from closing it again, whatever
    // result the close gave.
    int16_t Close() {
        int16_t result = VmxClose(&handle_);
        handle_ = 0;
        return result;
    }

  private:
    // Zero means no handle to close.
    int32_t handle_ = 0;
    // Stays VMX_BAD_HANDLE only if the constructor never stored a result.
    int16_t open_result_ = VMX_BAD_HANDLE;
};

// Creates a store with `layout` and puts `records` in one write session.
void MakeStore(const std::string &path, const char *layout, const std::vector<Record> &records) {
    // These fatal asserts end only MakeStore, not the calling test, and the Writer destructor
    // still runs. A caller that goes on sees the failure already recorded.
    ASSERT_EQ(CreateStore(path, layout), VMX_OK) << path;
    Writer writer(path);
    ASSERT_EQ(writer.open_result(), VMX_OK) << path;
    for (const Record &record : records) {
        ASSERT_EQ(writer.Put(record), VMX_OK) << "key " << record.key;
    }
    // Closed explicitly so the close result is checked; the destructor would close silently.
    ASSERT_EQ(writer.Close(), VMX_OK) << path;
}

struct ToolRun {
    // Left at -1 when the program could not be started at all; out and err then stay empty.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps CR and 8-bit bytes exactly as the tool wrote them. A file that cannot be
// opened yields an empty string.
std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own directory under the gtest temp dir, removed in TearDown, so store names
// such as "empty" never clash between tests.
class StoretoolTest : public testing::Test {
  protected:
    // Up to 100 random names are tried.
    void SetUp() override {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            fs::path dir = fs::path(testing::TempDir()) /
                           ("storetool_test." + std::to_string(random() % 1000000000));
            std::error_code error;
            // create_directory returns false with no error when the name already exists, so the
            // loop just tries another name.
            if (fs::create_directory(dir, error)) dir_ = dir;
            // A real error, as opposed to a taken name, fails at once instead of retrying.
            ASSERT_FALSE(error) << dir << ": " << error.message();
        }
        // Reached with an empty dir_ only when all 100 names were taken.
        ASSERT_FALSE(dir_.empty()) << "no free directory name in " << testing::TempDir();
    }
    // Errors are ignored so that cleanup cannot fail a test that passed.
    void TearDown() override {
        std::error_code ignored;
        // Removes every store, dump file and captured output made during the test.
        fs::remove_all(dir_, ignored);
    }

    // Every store lives inside this test's directory.
    std::string StorePath(const std::string &name) const { return (dir_ / name).string(); }

    // Runs storetool with `args`; its stdout and stderr go to files, so a
    // long output cannot block it on a full pipe. Its stdin is the file
    // `input`, if one is named.
    ToolRun Run(const std::vector<std::string> &args, const std::string &input = "") const {
        // The same two files are reused by every run, so each run's output replaces the last
        // one's. Whatever a test needs must be read from the returned ToolRun before the next Run.
        const std::string out_path = (dir_ / "stdout").string();
        const std::string err_path = (dir_ / "stderr").string();
        // STORETOOL_PATH is the built binary; it becomes the program's first word and the test's
        // args follow.
        std::vector<std::string> words = {STORETOOL_PATH};
        words.insert(words.end(), args.begin(), args.end());
        ToolRun run;
        std::string error;
        // A negative result means the program could not be run at all. In that case error holds
        // the reason and no output file is read.
        run.exit_code = storetool_test::RunProgram(words, out_path, err_path, &error, input);
        if (run.exit_code < 0) {
            ADD_FAILURE() << "cannot run " << words[0] << ": " << error;
            return run;
        }
        // Read only after the program has exited, so both files are complete.
        run.out = ReadFile(out_path);
        run.err = ReadFile(err_path);
        return run;
    }

    fs::path dir_;
};

// Keys sort by unsigned byte: 0x01 < 'Y' < 'a' < "a\tb" (0x09) < "a\nb" (0x0a) < "a\\b" (0x5c) <
// 'b' < 'y' < 0xe9. That is why the 0xe9 key comes last, and why "YY" comes before every lowercase
// key.
TEST_F(StoretoolTest, DumpListsRecordsInByteOrderOfKeysWithTheLaterRecordWinning) {
    const std::string store = StorePath("order");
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

    // dump prints the header line, then one line per record: key and fields joined by tabs.
    ToolRun run = Run({"dump", store});

    // The error text is printed on failure so a broken run explains itself.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // First the line that describes the store, then the records.
    EXPECT_EQ(run.out.rfind("\\#dump\tlayout=x40$,%,$\tpage_size=4096\tformat_version=", 0), 0u)
        << run.out;
    // Control bytes and 8-bit bytes appear as \xNN, tab and newline as \t and \n, and a backslash
    // is doubled. An empty last text leaves a trailing tab. The key "b" shows only its later
    // record.
    EXPECT_EQ(Body(run.out),
              "\\x01k\tcontrol\t8\t\n"
              "YY\tupper\t5\t\n"
              "a\ta\t7\t\n"
              "a\\tb\ttab\t6\t\n"
              "a\\nb\tnewline\t9\t\n"
              "a\\\\b\tbackslash\t4\t\n"
              "b\tsecond\t10\tend\n"
              "yy\tlower\t-2\t\n"
              "\\xe9t\\xe9\thigh\t3\t\n");
}

// Each case stores one text and checks how get prints it back on one line.
TEST_F(StoretoolTest, GetPrintsTheRecordWithItsTextsEscaped) {
    struct Case {
        const char *name;
        std::string text;
        const char *escaped;
    };
    // The cases give the rule. Tab, newline and backslash get short escapes. Other bytes below
    // 0x20, CR among them, become lowercase \xNN, while 0x7f passes. Well-formed UTF-8 passes.
    // Every byte of an ill-formed sequence is escaped: overlong, surrogate, above U+10FFFF or cut
    // short. An ASCII byte after a cut sequence still passes.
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
        {"8-bit bytes that are not UTF-8", "caff\xe8 \x80\xff", "caff\\xe8 \\x80\\xff"},
        {"UTF-8 passes", "caff\xc3\xa8 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caff\xc3\xa8 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong 3 bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut short", "\xe2\x82", "\\xe2\\x82"},
        {"cut short before ASCII",
         "\xc3"
         "a",
         "\\xc3"
         "a"},
        {"text that looks escaped", "\\x41", "\\\\x41"},
    };
    // All cases go into one store under keys row0, row1, and so on, so it is made only once.
    const std::string store = StorePath("texts");
    std::vector<Record> records;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Layout "$,%": the case's text, then an integer 0 that the expected line ends with.
        records.push_back({"row" + std::to_string(i), {cases[i].text, int16_t{0}}});
    }
    MakeStore(store, "$,%", records);

    // The index i gives back the same key row<i> the record was stored under.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The case name tags any failure inside this iteration.
        SCOPED_TRACE(cases[i].name);
        const std::string key = "row" + std::to_string(i);
        // get takes the store and one exact key.
        ToolRun run = Run({"get", store, key});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // get prints no header line, only the record line.
        EXPECT_EQ(run.out, key + "\t" + cases[i].escaped + "\t0\n");
        EXPECT_EQ(run.err, "");
    }
}

// Each layout gets its own store with the single key "k", and the dump body must show the fields
// at the offsets that layout gives them.
TEST_F(StoretoolTest, DumpReadsEveryLayoutByItsOwnOffsets) {
    struct Case {
        const char *layout;
        std::vector<Field> fields;
        const char *line;
    };
    // The cases cover a text alone, both integer limits, several integers, an "x8" prefix,
    // unaligned texts, and the registry layout with empty texts between values.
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
    // Stores are numbered layout0, layout1, and so on, so the cases never share one.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].layout);
        const std::string store = StorePath("layout" + std::to_string(i));
        // Each store holds one record under "k" whose fields follow the case's layout.
        MakeStore(store, cases[i].layout, {{"k", cases[i].fields}});
        ToolRun run = Run({"dump", store});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The store header is stripped, so only the record line is compared.
        EXPECT_EQ(Body(run.out), cases[i].line);
    }
}

// Lookups match the whole key byte for byte. Other case, a prefix, a longer key and a neighbour
// all miss "yy".
TEST_F(StoretoolTest, GetOfAnAbsentKeyReportsNotFound) {
    const std::string store = StorePath("absent");
    MakeStore(store, "$", {{"yy", {std::string("x")}}});

    // Each key differs from "yy" in a different way, and "a\tb" holds a tab.
    for (const char *key : {"YY", "y", "yyy", "zz", "a\tb"}) {
        SCOPED_TRACE(key);
        ToolRun run = Run({"get", store, key});
        // Exit 3 is the not-found code, the same one that ExitCodes uses for a missing store.
        EXPECT_EQ(run.exit_code, 3);
        EXPECT_EQ(run.out, "");
        // The key is quoted in the message with the same escaping as the output, so the tab shows
        // as \t.
        std::string escaped = key == std::string("a\tb") ? "a\\tb" : key;
        // The message names the store path and the escaped key, and nothing goes to stdout.
        EXPECT_EQ(run.err, "storetool: " + store + ": no record under key \"" + escaped + "\"\n");
    }
}

// The count comes from the store itself, and zero is printed as "0 records".
TEST_F(StoretoolTest, VerifyCountsTheRecords) {
    const std::string empty = StorePath("empty");
    MakeStore(empty, "$", {});
    const std::string three = StorePath("three");
    MakeStore(three, "$",
              {{"a", {std::string("1")}}, {"b", {std::string("2")}}, {"c", {std::string("3")}}});

    // A store with no records still verifies with exit 0.
    ToolRun run = Run({"verify", empty});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok: 0 records\n");
    // A store of three records gives the same line with the count 3.
    run = Run({"verify", three});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok: 3 records\n");
    EXPECT_EQ(run.err, "");
}

// The store is made big enough to have a middle, then one byte of its data file is changed. Both
// verify and dump must report the damage with exit 5.
TEST_F(StoretoolTest, DamagedDataFileIsReportedWithItsName) {
    const std::string store = StorePath("damaged");
    std::vector<Record> records;
    // 3001 is prime, so i * 7919 % 3001 gives 3000 different keys in a scrambled order. For
    // example i = 1 gives 7919 - 2 * 3001 = 1917, that is "key1917".
    for (int i = 0; i < 3000; ++i) {
        records.push_back(
            {"key" + std::to_string(i * 7919 % 3001),
             {std::string("Ditta ") + std::to_string(i), std::string(""), std::string(""),
              std::string(""), int16_t(i % 100), int16_t{1}, std::string("")}});
    }
    // Only the first text and the first integer vary; the other fields are empty or constant.
    MakeStore(store, kRegistryLayout, records);
    // The store is checked sound first, so a later failure comes from the changed byte alone.
    ASSERT_EQ(Run({"verify", store}).exit_code, 0);

    const std::string data_file = store + ".isd";
    std::fstream file(data_file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file) << data_file;
    // Half the file size in bytes, well inside the 3000 records' pages.
    const auto middle = static_cast<std::streamoff>(fs::file_size(data_file) / 2);
    char byte = 0;
    // Read, then write at the same offset; the second seek is needed before switching from reading
    // to writing.
    file.seekg(middle);
    file.get(byte);
    file.seekp(middle);
    // XOR with a nonzero value always changes the byte.
    file.put(static_cast<char>(byte ^ 0x5a));
    file.close();

    ToolRun run = Run({"verify", store});
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_EQ(run.out, "");
    // Only the name of the damaged file is required in stderr, not the whole message.
    EXPECT_NE(run.err.find("damaged.isd"), std::string::npos) << run.err;

    // Reading the damaged store must fail just as cleanly.
    run = Run({"dump", store});
    // dump meets the same damage and ends with the same exit code 5 as verify.
    EXPECT_EQ(run.exit_code, 5);
    // The library's own text for VMX_CORRUPT must appear in stderr.
    EXPECT_NE(run.err.find(VmxResultText(VMX_CORRUPT)), std::string::npos) << run.err;
}

// Every line of info is checked exactly, with the library's own figures where it chooses them.
TEST_F(StoretoolTest, InfoDescribesTheStore) {
    const std::string store = StorePath("info");
    // An 8192-byte page size, so the info line cannot be mistaken for the default.
    ASSERT_EQ(CreateStore(store, "x20$,%", 8192), VMX_OK);
    {
        // The writer is scoped so that it is gone before the store is opened again below.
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
        // A read-only open, just to ask the library for the figures info must repeat.
        const char *path = store.c_str();
        const int16_t flags = 0, access = VMX_ACCESS_READ;
        int32_t handle = 0;
        // Opened read-only here and closed again before the tool runs, so the tool finds the store
        // free.
        ASSERT_EQ(VmxOpen(&path, &flags, &access, &handle), VMX_OK);
        // Fills info with the format version and generation that the expected output uses.
        ASSERT_EQ(VmxInfo(&handle, &info), VMX_OK);
        ASSERT_EQ(VmxClose(&handle), VMX_OK);
    }

    // info takes only the store name.
    ToolRun run = Run({"info", store});

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // "key max: 20" comes from the layout's "x20" prefix. The page size is the 8192 passed to
    // CreateStore.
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

// Defined outside the unnamed namespace because it belongs to storetool_test, where the test
// system declares it. It returns 10 if the open failed, 11 if a put failed, and 0 otherwise.
int storetool_test::PutWithoutClosing(const std::string &store) {
    // Left open on purpose: the process ends right after, as if stopped.
    auto *writer = new Writer(store);
    // The leaked Writer never runs its destructor, so VmxClose is never called on the store.
    if (writer->open_result() != VMX_OK) return 10;
    // Keys new0 to new99; none of them should appear in a later read of the store.
    for (int i = 0; i < 100; ++i) {
        if (writer->Put({"new" + std::to_string(i), {std::string("x")}}) != VMX_OK) return 11;
    }
    // Zero only after all 100 puts succeeded.
    return 0;
}

namespace {

// A writer that stops without VmxClose leaves the store at its last
// completed close: every command reads it plainly, and info says, as a
// notice, that the session never committed. Only a commit slot that does not
// read stops the plain commands, with a hint at --recover.
TEST_F(StoretoolTest, AStoreWhoseLastSessionDidNotEndReadsAtItsLastClose) {
    // A store of two records, whose dump before the unclosed session is the reference for the
    // reads after it.
    const std::string store = StorePath("unclean");
    MakeStore(store, "$", {{"a", {std::string("1")}}, {"b", {std::string("2")}}});
    // The whole dump, header included, is later compared byte for byte.
    const ToolRun reference = Run({"dump", store});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    // Before the unclosed session info gives no notice.
    ToolRun run = Run({"info", store});
    EXPECT_EQ(run.err, "");

    // A writer that stops without VmxClose, as a killed program would.
    ASSERT_EQ(storetool_test::PutWithoutClosingInAnotherProcess(store), 0);

    // After the session info still succeeds, but says the store was not closed cleanly.
    run = Run({"info", store});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The count is still 2, so none of the 100 unclosed puts are seen.
    EXPECT_NE(run.out.find("\nrecords: 2\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nclean: no\n"), std::string::npos) << run.out;
    // The notice goes to stderr, so stdout stays the plain report.
    EXPECT_NE(run.err.find("notice: " + store + ": the last write session did not end"),
              std::string::npos)
        << run.err;
    // The plain commands read the store at its last close with no option.
    run = Run({"dump", store});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // EXPECT_TRUE on == keeps gtest from printing two long dumps on failure.
    EXPECT_TRUE(run.out == reference.out) << run.out;
    run = Run({"verify", store});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok: 2 records\n");
    // The record put before the last close is still found.
    run = Run({"get", store, "b"});
    EXPECT_EQ(run.exit_code, 0) << run.err;

    // Slot 1 (at 4096 bytes into .ism) holds the open mark, and does not
    // read: its copy (page 3) holds the slot's older commit, and the store
    // reads at its last close all the same; verify says which copy failed.
    auto damage = [&](int page) {
        // Opened for both reading and writing so that the file keeps its length.
        std::fstream meta(store + ".ism", std::ios::in | std::ios::out | std::ios::binary);
        // Pages here are 4096 bytes, the default, since MakeStore passed no page size.
        meta.seekp(4096 * page + 100);
        // The byte is set to 0x5a rather than flipped.
        meta.put('\x5a');
    };
    // Only slot 1 is damaged; its copy is still whole.
    damage(1);
    // With one copy of the slot still readable, dump reads as before.
    run = Run({"dump", store});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out == reference.out) << run.out;
    // verify still succeeds and counts 2 records.
    run = Run({"verify", store});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok: 2 records\n");
    // The notice names the metadata file and the damaged slot and page.
    EXPECT_NE(run.err.find("notice: " + store + ".ism: commit slot 1 on page 1 does not read"),
              std::string::npos)
        << run.err;

    // Neither copy of the slot reads.
    damage(3);
    // The same is checked for both dump and verify.
    for (const char *command : {"dump", "verify"}) {
        SCOPED_TRACE(command);
        run = Run({command, store});
        // Exit 6 goes with VMX_NOT_CLOSED, and stderr hints at --recover.
        EXPECT_EQ(run.exit_code, 6);
        EXPECT_NE(run.err.find(VmxResultText(VMX_NOT_CLOSED)), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("hint: --recover"), std::string::npos) << run.err;
        // --recover goes before the store name and turns the same command into a success.
        run = Run({command, "--recover", store});
        EXPECT_EQ(run.exit_code, 0) << run.err;
    }
}

// A store is found by its name alone, and that name does not enter the dump, so a copy dumps
// exactly like its original.
TEST_F(StoretoolTest, CopiedUnderAnotherNameTheStoreDumpsTheSame) {
    const std::string store = StorePath("original");
    MakeStore(store, "$,%",
              {{"a", {std::string("uno"), int16_t{1}}}, {"b", {std::string("due"), int16_t{2}}}});
    const std::string copy = StorePath("copy");
    // A store is these four files; all of them are copied.
    for (const char *extension : {".isd", ".isl", ".isf", ".ism"}) {
        // copy_file throws if the target exists; the fresh test directory ensures it does not.
        fs::copy_file(store + extension, copy + extension);
    }

    // The copy verifies under its new name.
    ToolRun run = Run({"verify", copy});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok: 2 records\n");
    // The two full dumps, header included, are identical.
    ToolRun original = Run({"dump", store});
    run = Run({"dump", copy});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, original.out);
    // Body leaves only the two record lines.
    EXPECT_EQ(Body(run.out), "a\tuno\t1\nb\tdue\t2\n");
}

// Each argument list is wrong in a different way, and every one must exit 2 with empty stdout and
// the usage text on stderr.
TEST_F(StoretoolTest, UsageErrorsExitWithTwo) {
    const std::string store = StorePath("usage");
    MakeStore(store, "$", {{"a", {std::string("1")}}});
    // Command names are matched exactly, "DUMP" and "--dump" fail. get and info do not take
    // --recover, and load's --layout must have a value the library accepts.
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
        {"dump", "--bogus", store},
        {"get", "--recover", store, "a"},
        {"info", "--recover", store},
        {"stat"},
        {"stat", store, store},
        {"load"},
        {"load", store, "file", "extra"},
        {"load", store, "--layout"},
        {"load", "--layout=x", store},
        // Layouts the library refuses are refused as the library would.
        {"load", "--layout=x999$,%", store + "-new"},
        {"load", "--layout=x0$,%", store + "-new"},
        {"salvage", store},
        {"salvage", store, store + "2", "extra"},
        {"--version", "extra"},
    };
    // Rebuilt as a command line for the trace, so a failure shows the exact arguments.
    for (const std::vector<std::string> &args : cases) {
        std::string row;
        for (const std::string &arg : args) row += " " + arg;
        SCOPED_TRACE("storetool" + row);
        ToolRun run = Run(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        // Only the start of the usage text is required, not its wording.
        EXPECT_NE(run.err.find("usage: storetool"), std::string::npos) << run.err;
    }
}

// Every kind of failure has its exit code, with the result text and the
// store named on stderr.
TEST_F(StoretoolTest, ExitCodes) {
    // Each exit code must name the store or file at fault; stdout stays empty in every case.
    const std::string missing = StorePath("missing");
    const std::string busy = StorePath("busy");
    MakeStore(busy, "$", {{"a", {std::string("1")}}});
    const std::string good = StorePath("good");
    MakeStore(good, "$", {{"a", {std::string("1")}}});
    const std::string damaged = StorePath("damaged");
    MakeStore(damaged, "$", {{"a", {std::string("1")}}});
    {
        // One header byte of the data file is overwritten, so dump and verify of this store meet
        // damage.
        std::fstream file(damaged + ".isd", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(16);
        file.put('\x09');
    }
    // Salvage passes over a damaged .isd header; without .ism's it cannot
    // begin.
    const std::string no_meta = StorePath("no_meta");
    MakeStore(no_meta, "$", {{"a", {std::string("1")}}});
    {
        // The same byte of the metadata file instead, which salvage needs in order to begin.
        std::fstream file(no_meta + ".ism", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(16);
        file.put('\x09');
    }
    const std::string dump_file = StorePath("dump.txt");
    // One record line for the layout "$": key "b", text "2".
    std::ofstream(dump_file, std::ios::binary) << "b\t2\n";
    // A path with spaces that exists nowhere, for the missing-input case of load.
    const std::string no_file = StorePath("no such file");
    // A salvage target that no failing salvage may create.
    const std::string fresh = StorePath("new");
    // Held open for the whole test, so every command on "busy" meets VMX_IN_USE. It closes when
    // the test ends.
    Writer writer(busy);
    ASSERT_EQ(writer.open_result(), VMX_OK);

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        // When null, stderr is checked only for the name, as the tool's own messages hold no
        // result text.
        const char *result;  // in stderr, or null
        // Always searched for in stderr, even where no result text is expected.
        std::string named;   // in stderr
    };
    const char *not_found = VmxResultText(VMX_NOT_FOUND);
    const char *in_use = VmxResultText(VMX_IN_USE);
    const char *corrupt = VmxResultText(VMX_CORRUPT);
    const char *exists = VmxResultText(VMX_EXISTS);
    // The codes are 3 for not found, 4 for in use, 5 for damaged, and 1 where a target already
    // exists. load with --layout on an existing store, and salvage into one, both count as
    // "exists".
    const std::vector<Case> cases = {
        {{"dump", missing}, 3, not_found, missing},
        {{"get", missing, "a"}, 3, not_found, missing},
        {{"get", good, "b"}, 3, nullptr, good + ": no record under key \"b\""},
        {{"verify", missing}, 3, not_found, missing},
        {{"info", missing}, 3, not_found, missing},
        {{"stat", missing}, 3, not_found, missing},
        {{"load", missing, dump_file}, 3, not_found, missing},
        {{"load", good, no_file}, 3, nullptr, no_file},
        {{"salvage", missing, fresh}, 3, not_found, missing},
        {{"dump", busy}, 4, in_use, busy},
        {{"get", busy, "a"}, 4, in_use, busy},
        {{"info", busy}, 4, in_use, busy},
        {{"verify", busy}, 4, in_use, busy},
        {{"stat", busy}, 4, in_use, busy},
        {{"load", busy, dump_file}, 4, in_use, busy},
        {{"salvage", busy, fresh}, 4, in_use, busy},
        {{"dump", damaged}, 5, corrupt, damaged},
        {{"verify", damaged}, 5, corrupt, damaged},
        {{"salvage", no_meta, fresh}, 5, corrupt, no_meta},
        {{"load", "--layout", "$", good, dump_file}, 1, exists, good},
        {{"salvage", good, busy}, 1, exists, busy},
    };
    // Every case runs on the same set of stores, so none of them may change a store.
    for (const Case &c : cases) {
        std::string row;
        for (const std::string &arg : c.args) row += " " + arg;
        SCOPED_TRACE("storetool" + row);
        // Run on a fresh set of arguments, with the writer on "busy" still open.
        ToolRun run = Run(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // Failures write nothing to stdout.
        EXPECT_EQ(run.out, "");
        if (c.result != nullptr) {
            // The library's result text must appear in stderr when the case names one.
            EXPECT_NE(run.err.find(c.result), std::string::npos) << run.err;
        }
        // The store or file named in the case must appear in stderr.
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    }
    // None of the failed salvages left a new store behind.
    EXPECT_FALSE(fs::exists(fresh + ".ism"));
}

// A store name given with one of the four file extensions fails as not found, but the tool
// suggests the bare name.
TEST_F(StoretoolTest, AnExtensionOnTheStoreNameGetsAHint) {
    const std::string store = StorePath("velko");
    MakeStore(store, "$", {{"a", {std::string("1")}}});
    // Case is ignored here: ".ISD" gets the same hint.
    for (const char *extension : {".isd", ".isl", ".isf", ".ism", ".ISD"}) {
        for (const char *command : {"info", "dump", "verify"}) {
            SCOPED_TRACE(std::string(command) + " " + extension);
            // The store name with an extension added is not found.
            ToolRun run = Run({command, store + extension});
            EXPECT_EQ(run.exit_code, 3);
            // The hint names the bare store path, quoted.
            EXPECT_NE(
                run.err.find("hint: a store is named without an extension: try \"" + store + "\""),
                std::string::npos)
                << run.err;
        }
    }
    // A missing name without an extension fails the same way, but gets no hint.
    ToolRun run = Run({"info", StorePath("other")});
    EXPECT_EQ(run.exit_code, 3);
    // No hint in stderr at all.
    EXPECT_EQ(run.err.find("hint"), std::string::npos) << run.err;
}

// The tool's version comes from VMX_VERSION at build time, and the library's from VmxVersion at
// run time.
TEST_F(StoretoolTest, VersionNamesTheToolAndTheLibrary) {
    const char *library = nullptr;
    // VmxVersion points library at the library's version text.
    ASSERT_EQ(VmxVersion(&library), VMX_OK);
    ToolRun run = Run({"--version"});
    EXPECT_EQ(run.exit_code, 0);
    // Two lines: the tool's version, then the library's.
    EXPECT_EQ(run.out,
              std::string("storetool ") + VMX_VERSION + "\nlibrary vbis4032 " + library + "\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace

namespace {

// Every byte but NUL, in keys and texts, as several layouts hold them.
std::vector<Record> EveryKindOfByte() {
    // The fixed seed 11 makes every call return the same 466 records (11 + 255 + 200), which the
    // load tests count and compare.
    std::vector<Record> records;
    std::string all;
    // Bytes 1 to 255; NUL is never used, since a text cannot hold one.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::mt19937 random(11);
    // n random bytes from 1 to 255, so never a NUL.
    auto bytes = [&](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += static_cast<char>(1 + random() % 255);
        return text;
    };
    // Eleven texts: empty, the low and high halves of every byte, UTF-8 and 8-bit text, text that
    // already looks escaped, control bytes, a cut and ill-formed UTF-8, and a trailing backslash.
    const std::vector<std::string> texts = {
        "",
        all.substr(0, 127),
        all.substr(127),
        "Azienda di prova",
        "caff\xc3\xa8 \xe2\x82\xac",  // UTF-8
        "caff\xe8",                   // Windows-1252
        "\\x41 \\t \\n \\\\",         // looks escaped
        "\t\n\r\x1b\x7f",
        "\xc3",                   // cut short
        "\xed\xa0\x80 \xc0\xaf",  // not UTF-8
        "trailing backslash \\",
    };
    // Keys k0 to k10. Each record pairs its text with the next one round the list, so every text
    // sits in both text fields.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The integers i and -1 - i cover small values of both signs.
        records.push_back({"k" + std::to_string(i),
                           {texts[i], int16_t(i), texts[(i + 1) % texts.size()], int16_t(-1 - i)}});
    }
    // One key starting with each byte. b * 129 fits int16_t up to b = 254 (32766); for b = 255,
    // 32895 wraps to -32641.
    for (int b = 1; b < 256; ++b) {
        records.push_back({std::string(1, static_cast<char>(b)) + "key",
                           {std::string(3, static_cast<char>(b)), int16_t(b * 129), std::string(""),
                            int16_t(-32768)}});
    }
    // Random keys of 1 to 60 bytes, and texts of up to 79 and 19 bytes.
    for (int i = 0; i < 200; ++i) {
        records.push_back(
            {bytes(1 + random() % 60),
             {bytes(random() % 80), int16_t(random()), bytes(random() % 20), int16_t{32767}}});
    }
    // The records are in making order; the tests never rely on it.
    return records;
}

// A dump fed to load must rebuild the store so that its dump matches byte for byte, header
// included.
TEST_F(StoretoolTest, DumpThenLoadGivesTheSameDump) {
    const std::string store = StorePath("bytes");
    // Layout "$,%,$,%" with no key limit, which holds the random keys of up to 60 bytes.
    MakeStore(store, "$,%,$,%", EveryKindOfByte());
    ToolRun dump = Run({"dump", store});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const std::string dump_file = StorePath("dump.txt");
    // Written in binary so the dump's bytes reach the file unchanged.
    std::ofstream(dump_file, std::ios::binary) << dump.out;

    // Into a new store, and into one that holds other records and some of
    // the same keys.
    const std::string fresh = StorePath("fresh");
    // load reports the number of lines it loaded, which must equal the number of records made.
    ToolRun run = Run({"load", "--layout", "$,%,$,%", fresh, dump_file});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "loaded " + std::to_string(EveryKindOfByte().size()) + " records\n");
    run = Run({"dump", fresh});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The header line is compared as well, so the new store has the same layout and page size.
    EXPECT_TRUE(run.out == dump.out) << "the dumps differ";
    // verify of the new store must also pass.
    EXPECT_EQ(Run({"verify", fresh}).exit_code, 0);

    // From standard input, as in "dump | load", with no FILE or with "-".
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"load", "--layout", "$,%,$,%", StorePath("piped")},
          std::vector<std::string>{"load", "--layout", "$,%,$,%", StorePath("dashed"), "-"}}) {
        // The trace shows the store path, or "-" when the input is named that way.
        SCOPED_TRACE(args.back());
        // The dump file becomes the tool's stdin, as in a pipe.
        run = Run(args, dump_file);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // args[3] is the store path in both argument lists.
        EXPECT_TRUE(Run({"dump", args[3]}).out == dump.out) << "the dumps differ";
    }

    // The existing store has layout "x90$,%,$,%", so its header differs and only the record lines
    // can be compared.
    const std::string existing = StorePath("existing");
    MakeStore(
        existing, "x90$,%,$,%",
        {{"k1", {std::string("old"), int16_t{1}, std::string(""), int16_t{1}}},
         {"\xff\xff only here", {std::string("kept"), int16_t{2}, std::string(""), int16_t{2}}}});
    // No --layout, as the store exists: records under the same key replace what was there. "k1"
    // becomes the dumped version.
    run = Run({"load", existing, dump_file});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    run = Run({"dump", existing});
    // The key held only in the existing store survives the load. It starts with 0xff, so it sorts
    // after every dumped key.
    EXPECT_TRUE(Body(run.out) == Body(dump.out) + "\\xff\\xff only here\tkept\t2\t\t2\n")
        << "the dumps differ";

    // Every layout reads back as it was dumped.
    for (const char *layout : {"$", "%", "%,%,$", "x40$,$,$,$,%,%,$"}) {
        SCOPED_TRACE(layout);
        // The layout string goes into the file name as is.
        const std::string from = StorePath(std::string("from") + layout), to = from + "to";
        std::vector<Record> records;
        for (const Record &r : EveryKindOfByte()) {
            // 40 is the key limit of the longest layout here, "x40", and it is applied to all of
            // them.
            if (r.key.size() > 40) continue;
            // Each '$' takes the record's first text and each '%' its first integer. Other
            // characters, like ',' or "x40", add nothing, so "%,%,$" gives int, int, text.
            Record shaped{r.key, {}};
            for (const char *p = layout; *p != '\0'; ++p) {
                if (*p == '$') shaped.fields.push_back(std::get<std::string>(r.fields[0]));
                if (*p == '%') shaped.fields.push_back(std::get<int16_t>(r.fields[1]));
            }
            records.push_back(shaped);
        }
        MakeStore(from, layout, records);
        ToolRun original = Run({"dump", from});
        // trunc replaces the earlier dump, which was longer.
        std::ofstream(dump_file, std::ios::binary | std::ios::trunc) << original.out;
        // --layout=VALUE in one word, the other form of the option.
        EXPECT_EQ(Run({"load", "--layout=" + std::string(layout), to, dump_file}).exit_code, 0);
        // The whole dump, header included, must read back unchanged.
        EXPECT_TRUE(Run({"dump", to}).out == original.out) << "the dumps differ";
    }
}

// A dump that does not read changes nothing: the whole input is checked
// before the first record goes in.
TEST_F(StoretoolTest, LoadRefusesAMalformedDumpAndChangesNothing) {
    // The target has key limit 8 and layout "$,%", so a line needs three fields: key, text and
    // integer.
    const std::string store = StorePath("target");
    MakeStore(store, "x8$,%", {{"a", {std::string("1"), int16_t{1}}}});
    // The target's dump now, which every refused load must leave unchanged.
    const std::string before = Run({"dump", store}).out;
    const std::string good = "b\tfine\t2\n";
    const struct {
        const char *what;
        std::string line;
        const char *error;
    } cases[] = {
        {"too few fields", "c\tx\n", "line 2: 2 fields, the layout needs 3"},
        {"too many fields", "c\tx\t1\t\n", "line 2: 4 fields"},
        {"an empty key", "\tx\t1\n", "line 2: key \"\": keys are 1 to 8 bytes"},
        {"a key too long", "123456789\tx\t1\n", "keys are 1 to 8 bytes"},
        {"an unknown escape", "c\ta\\qb\t1\n", "line 2: field 1: unknown escape \\q"},
        {"a cut hex escape", "c\ta\\x4\t1\n", "unknown escape \\x"},
        {"a NUL", "c\ta\\x00b\t1\n", "cannot hold a NUL byte"},
        {"a backslash at the end", "c\tab\\\t1\n", "a backslash ends the field"},
        {"an escaped key", "c\\\tx\t1\n", "line 2: the key"},
        {"not a number", "c\tx\tone\n", "line 2: field 2: \"one\" is not an integer"},
        {"too big", "c\tx\t32768\n", "\"32768\" is not an integer from -32768 to 32767"},
        {"too small", "c\tx\t-32769\n", "is not an integer"},
        {"a sign alone", "c\tx\t-\n", "is not an integer"},
        {"a plus", "c\tx\t+1\n", "is not an integer"},
        {"an empty line", "\n", "line 2: 1 fields"},
        {"a CRLF line end", "c\tx\t1\r\n", "line 2: ends with a carriage return"},
    };
    // Each case is checked twice: once against the existing store, once against a store that does
    // not exist yet.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = StorePath("bad.txt");
        // The same file name is overwritten each time, with good, bad and good lines.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << good << c.line << good;
        ToolRun run = Run({"load", store, file});
        // A malformed dump exits 2, like a usage error.
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find(file + ": " + (c.error[0] == 'l' ? "" : "line 2: ")),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        // The good first line must not have gone in either.
        EXPECT_TRUE(Run({"dump", store}).out == before);
        // The same file loaded into a new store must not create it, so no .ism file appears.
        run = Run({"load", "--layout", "x8$,%", StorePath("new"), file});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_FALSE(fs::exists(StorePath("new") + ".ism"));
    }
    // A record the store cannot take (too long for its pages) stops a load
    // into a new store, which is then not made.
    const std::string file = StorePath("long.txt");
    // Well-formed, but a 2000-byte text does not fit the default pages. This is not found before
    // the put is attempted.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << good << "c\t" << std::string(2000, 'x') << "\t1\n";
    // Exit 1, unlike the malformed cases.
    ToolRun run = Run({"load", "--layout", "x8$,%", StorePath("new"), file});
    // The message names the line and the key that could not be put.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("line 2: cannot put the record under key \"c\""), std::string::npos)
        << run.err;
    // The store being made is abandoned, not left half-filled.
    EXPECT_FALSE(fs::exists(StorePath("new") + ".ism"));
}

// A dump's first line describes the store, so that load makes the same
// store where none exists: its layout and its page size, which records too
// big for the default pages need. A dump without that line loads with
// --layout, and without it names what is missing; a first line that is not
// a header is a usage fault.
TEST_F(StoretoolTest, LoadMakesTheStoreItsDumpDescribes) {
    // 32768-byte pages, so the 5000-byte text fits. The default pages would be too small for it.
    const std::string store = StorePath("big-pages");
    ASSERT_EQ(CreateStore(store, "$,%", 32768), VMX_OK);
    {
        Writer writer(store);
        // The 5000-byte record that default pages cannot hold.
        ASSERT_EQ(writer.Put({"k", {std::string(5000, 'x'), int16_t{5}}}), VMX_OK);
        ASSERT_EQ(writer.Put({"l", {std::string("short"), int16_t{6}}}), VMX_OK);
        ASSERT_EQ(writer.Close(), VMX_OK);
    }
    // This dump's header says page_size=32768; the second file below drops that line.
    const ToolRun dump = Run({"dump", store});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const std::string with_header = StorePath("with-header.txt"),
                      without = StorePath("without-header.txt");
    std::ofstream(with_header, std::ios::binary) << dump.out;
    std::ofstream(without, std::ios::binary) << Body(dump.out);

    // No --layout: the header alone creates the store.
    ToolRun run = Run({"load", StorePath("copy"), with_header});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(Run({"dump", StorePath("copy")}).out == dump.out) << "the dumps differ";
    // info shows the copied store's 32768-byte pages.
    EXPECT_NE(Run({"info", StorePath("copy")}).out.find("32768"), std::string::npos);

    // --layout given together with the header also loads to the same dump.
    run = Run({"load", "--layout", "$,%", StorePath("by-option"), with_header});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(Run({"dump", StorePath("by-option")}).out == dump.out) << "the dumps differ";

    // Without the first line: default pages are too small for the record.
    run = Run({"load", "--layout", "$,%", StorePath("small"), without});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // No header, no --layout and no store: exit 3 and a message to give --layout.
    run = Run({"load", StorePath("nowhere"), without});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_NE(run.err.find("give --layout"), std::string::npos) << run.err;
    // A headerless file of one small record.
    std::ofstream(without, std::ios::binary | std::ios::trunc) << "m\tloaded\t7\n";
    // An existing store needs neither, since it has its own layout.
    run = Run({"load", store, without});
    EXPECT_EQ(run.exit_code, 0) << run.err;

    // A store of an older format version loads as one of that version; a
    // version the library does not write is refused, with nothing left.
    const std::string old_version = StorePath("version-2");
    // Format version 2 is asked for explicitly.
    ASSERT_EQ(CreateStore(old_version, "$,%", 0, 2), VMX_OK);
    {
        Writer writer(old_version);
        ASSERT_EQ(writer.Put({"k", {std::string("two"), int16_t{2}}}), VMX_OK);
        ASSERT_EQ(writer.Close(), VMX_OK);
    }
    // This dump's header carries format_version=2, and the copy made from it must carry it too.
    const ToolRun old_dump = Run({"dump", old_version});
    ASSERT_EQ(old_dump.exit_code, 0) << old_dump.err;
    std::ofstream(with_header, std::ios::binary | std::ios::trunc) << old_dump.out;
    run = Run({"load", StorePath("copy-2"), with_header});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(Run({"dump", StorePath("copy-2")}).out == old_dump.out) << "the dumps differ";
    // A hand-made header with format version 9, which must be refused.
    std::ofstream(with_header, std::ios::binary | std::ios::trunc)
        << "\\#dump\tlayout=$,%\tpage_size=4096\tformat_version=9\nk\tx\t1\n";
    run = Run({"load", StorePath("version-9"), with_header});
    // The exit code is left open; only the message naming version 9, and no store left behind, are
    // checked.
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("format version 9"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(StorePath("version-9") + ".ism"));

    // Headers refused with exit 2: page size and version missing, a CR line end, and a key limit
    // of 0.
    for (const char *header : {"\\#dump\tlayout=$,%\n", "\\#dump\tlayout=$,%\tpage_size=4096\r\n",
                               "\\#dump\tlayout=x0$\tpage_size=4096\tformat_version=2\n"}) {
        SCOPED_TRACE(header);
        std::ofstream(without, std::ios::binary | std::ios::trunc) << header << "k\tx\t1\n";
        run = Run({"load", StorePath("refused"), without});
        EXPECT_EQ(run.exit_code, 2) << run.err;
        // None of them leaves a store behind.
        EXPECT_FALSE(fs::exists(StorePath("refused") + ".ism"));
    }
}

// Input that cannot be read is an input/output fault, not a usage one.
TEST_F(StoretoolTest, LoadOfUnreadableInputIsAnInputOutputFault) {
    // A directory cannot be read as a dump: the result is exit 7, not the usage code 2.
    const std::string dir = StorePath("a-directory");
    fs::create_directories(dir);
    ToolRun run = Run({"load", "--layout", "$", StorePath("s"), dir});
    EXPECT_EQ(run.exit_code, 7) << run.err;
    // The new store is not created either.
    EXPECT_FALSE(fs::exists(StorePath("s") + ".ism"));
}

// Damage of each kind and a writer that never closed, through --recover and
// salvage: what they keep, what they report, and that the store they read
// is left as it was.
// The root page of a sound store: the one its newer commit slot names (the
// generation at byte 16 of a slot, the root at byte 40).
std::streamoff RootPage(const std::string &store, int32_t page) {
    // page is the page size in bytes: slot n starts at n * page in the .ism file.
    std::ifstream meta(store + ".ism", std::ios::binary);
    uint64_t best_generation = 0;
    uint32_t root = 0;
    // Slots 1 and 2 are read, and the one with the higher generation names the root.
    for (int slot = 1; slot <= 2; ++slot) {
        uint64_t generation = 0;
        uint32_t number = 0;
        meta.seekg(slot * page + 16);
        // Read in host byte order, so the 8 bytes are taken as little-endian only on such a host.
        meta.read(reinterpret_cast<char *>(&generation), sizeof generation);  // little-endian
        meta.seekg(slot * page + 40);
        meta.read(reinterpret_cast<char *>(&number), sizeof number);
        // A slot whose reads failed is skipped. On equal generations slot 1 is kept, and if
        // neither slot reads the result is 0.
        if (meta && generation > best_generation) {
            best_generation = generation;
            root = number;
        }
    }
    return root;
}

// Each case builds the same 1024-byte-page store of 3000 records, harms it, and checks dump
// --recover and salvage: their exit codes, what salvage reports and keeps, and that the harmed
// store's files are not changed.
TEST_F(StoretoolTest, RecoverAndSalvage) {
    std::vector<Record> records;
    // Keys key100000 to key102999 are all the same length, so byte order is numeric order.
    for (int i = 0; i < 3000; ++i) {
        records.push_back(
            {"key" + std::to_string(100000 + i), {std::string("Ditta ") + std::to_string(i)}});
    }
    // XOR with 0x5a always changes the byte it hits.
    auto flip = [](const std::string &path, std::streamoff at) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        char byte = 0;
        file.seekg(at);
        file.get(byte);
        file.seekp(at);
        file.put(static_cast<char>(byte ^ 0x5a));
    };
    const int32_t page = 1024;
    const struct {
        const char *name;
        std::function<void(const std::string &)> harm;
        // The code expected from dump --recover; when it is 0, the dump must also equal the sound
        // one.
        int dump_recover;  // exit codes
        int salvage;
        // Whether salvage keeps fewer records than the store should hold.
        bool some_lost;        // salvage copies fewer records than there were
        // A piece of text that salvage's stdout must contain.
        const char *reported;  // in salvage's report, or null
    } cases[] = {
        {"sound", [](const std::string &) {}, 0, 0, false, nullptr},
        {"not closed",
         [](const std::string &s) {
             // The unclosed puts add keys new0 to new99, which the recovered dump must not show.
             ASSERT_EQ(storetool_test::PutWithoutClosingInAnotherProcess(s), 0);
         },
         0, 0, false, nullptr},
        {"a damaged leaf", [&](const std::string &s) { flip(s + ".isd", 5 * page + 500); }, 5, 5,
         true, ".isd: page 5: checksum mismatch (keys from \"key"},
        // The leaves below a damaged branch are found by elimination.
        {"a damaged branch", [&](const std::string &s) { flip(s + ".isl", 1 * page + 500); }, 5, 0,
         false, ".isl: page 1: checksum mismatch (keys below \"key"},
        {"the root damaged",
         [&](const std::string &s) { flip(s + ".isl", RootPage(s, page) * page + 9); }, 5, 0, false,
         "checksum mismatch (all keys)"},
        {"a damaged branch and a leaf below it",
         [&](const std::string &s) {
             flip(s + ".isl", 1 * page + 500);
             flip(s + ".isd", 3 * page + 600);
         },
         5, 5, true, ".isd: page 3: checksum mismatch (a leaf outside the tree)"},
        {"not closed and a damaged leaf",
         [&](const std::string &s) {
             ASSERT_EQ(storetool_test::PutWithoutClosingInAnotherProcess(s), 0);
             flip(s + ".isd", 7 * page + 100);
         },
         5, 5, true, ".isd: page 7: checksum mismatch"},
        {"a damaged commit slot header", [&](const std::string &s) { flip(s + ".ism", 20); }, 5, 5,
         true, nullptr},
        // Read past without a record lost: still told, line by line.
        {"a damaged .isd header", [&](const std::string &s) { flip(s + ".isd", 20); }, 5, 0, false,
         "(its header is passed over)"},
        {"a damaged free list",
         [&](const std::string &s) {
             // The put frees pages, so the free list has something on it to damage.
             Writer writer(s);  // a record put again frees the pages it was on
             ASSERT_EQ(writer.Put(records[0]), VMX_OK);
             ASSERT_EQ(writer.Close(), VMX_OK);
             flip(s + ".isf", 1 * page + 100);
         },
         5, 0, false, "(the free list is passed over)"},
        // Every third record deleted, which leaves their old leaves free,
        // then every branch damaged: the leaves are found by elimination and
        // the free ones, which still hold the deleted records, stay out.
        {"deletes, then every branch damaged",
         [&](const std::string &s) {
             Writer writer(s);
             // Keys 0, 3, ..., 2997 are deleted: 1000 records.
             for (std::size_t i = 0; i < records.size(); i += 3)
                 ASSERT_EQ(writer.Delete(records[i].key), VMX_OK);
             ASSERT_EQ(writer.Close(), VMX_OK);
             // Every page of the .isl file from 1 on is damaged; page 0 is left alone.
             const auto pages = static_cast<std::streamoff>(fs::file_size(s + ".isl")) / page;
             for (std::streamoff n = 1; n < pages; ++n) flip(s + ".isl", n * page + 700);
         },
         5, 0, false, "(all keys)"},
    };
    // Filled once, from the first case's sound store. Every store has the same records and page
    // size, so its dump stands for all of them.
    ToolRun reference;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Spaces in the names test quoting in the tool's messages.
        const std::string store = StorePath(std::string("store ") + c.name);
        ASSERT_EQ(CreateStore(store, "$", page), VMX_OK);
        {
            Writer writer(store);
            for (const Record &r : records) ASSERT_EQ(writer.Put(r), VMX_OK);
            ASSERT_EQ(writer.Close(), VMX_OK);
        }
        // Taken before harm, so it is the dump of a sound store.
        if (reference.out.empty()) reference = Run({"dump", store});
        c.harm(store);
        std::vector<std::string> files;
        // A snapshot of all four files, compared after the tool runs.
        for (const char *e : {".isd", ".isl", ".isf", ".ism"}) files.push_back(ReadFile(store + e));

        ToolRun run = Run({"dump", "--recover", store});
        EXPECT_EQ(run.exit_code, c.dump_recover) << run.err;
        // Checked only when the case expects recovery to succeed.
        if (c.dump_recover == 0) {
            EXPECT_TRUE(run.out == reference.out) << "dump --recover differs";
            run = Run({"verify", "--recover", store});
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.out, "ok: 3000 records\n");
        }
        const std::string fresh = store + " salvaged";
        // salvage writes a new store from what it can read of the old one.
        run = Run({"salvage", store, fresh});
        EXPECT_EQ(run.exit_code, c.salvage) << run.err;
        if (c.reported != nullptr) {
            EXPECT_NE(run.out.find(c.reported), std::string::npos) << run.out;
        }
        // Nothing was written to the store read.
        for (int f = 0; f < 4; ++f) {
            const char *e = std::vector<const char *>{".isd", ".isl", ".isf", ".ism"}[f];
            EXPECT_TRUE(ReadFile(store + e) == files[f]) << e << " changed";
        }
        // When salvage made no store, it must have failed as corrupt; nothing else is checked for
        // that case.
        if (!fs::exists(fresh + ".ism")) {
            EXPECT_NE(run.err.find(VmxResultText(VMX_CORRUPT)), std::string::npos) << run.err;
            continue;
        }
        // What was saved is sound and every record of it is as it was.
        EXPECT_EQ(Run({"verify", fresh}).exit_code, 0);
        ToolRun saved = Run({"dump", fresh});
        std::istringstream lines(Body(saved.out));
        std::string line;
        std::size_t count = 0;
        while (std::getline(lines, line)) {
            ++count;
            // Each saved line must match a line of the sound dump exactly.
            EXPECT_NE(reference.out.find(line + "\n"), std::string::npos) << line;
        }
        // Fewer than there were, and none of those deleted.
        const std::size_t deleted =
            c.name == std::string("deletes, then every branch damaged") ? 1000 : 0;
        // With nothing lost, the count equals all 3000, or the 2000 still there after the deletes.
        EXPECT_EQ(count < records.size() - deleted, c.some_lost) << count;
        for (std::size_t i = 0; deleted != 0 && i < records.size(); i += 3) {
            // Deleted records left on free pages must not come back.
            EXPECT_EQ(saved.out.find(records[i].key + "\t"), std::string::npos) << records[i].key;
        }
        // More than 1500 must survive, however a case was harmed.
        EXPECT_GT(count, records.size() / 2);
        // salvage reports how many records it copied out of how many the store should hold.
        EXPECT_NE(run.out.find("copied " + std::to_string(count) + " of " +
                               std::to_string(records.size() - deleted) + " records"),
                  std::string::npos)
            << run.out;
    }
}

// An empty store's stat is fixed line for line; the full one's figures are derived from its files.
TEST_F(StoretoolTest, StatDescribesPagesAndTree) {
    const std::string empty = StorePath("empty");
    MakeStore(empty, "$", {});
    ToolRun run = Run({"stat", empty});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // An empty default store is one page per file and five pages of .ism, with depth 0 and "-"
    // where no page is full.
    EXPECT_EQ(run.out,
              ".isd: 1 pages, 4096 bytes, 0 free\n"
              ".isl: 1 pages, 4096 bytes, 0 free\n"
              ".isf: 1 pages, 4096 bytes\n"
              ".ism: 5 pages, 20480 bytes\n"
              "page size: 4096\n"
              "depth: 0\n"
              "leaves: 0, - full\n"
              "branches: 0, - full\n"
              "records: 0\n");

    const std::string store = StorePath("full");
    // Small 1024-byte pages and 2000 records, so the tree gets three levels.
    ASSERT_EQ(CreateStore(store, "$", 1024), VMX_OK);
    {
        Writer writer(store);
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(writer.Put({"k" + std::to_string(i), {std::string(40, 'x')}}), VMX_OK);
        }
        ASSERT_EQ(writer.Close(), VMX_OK);
    }
    run = Run({"stat", store});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The lines in stat's order; the .isl, .isf and .ism lines are read but not checked.
    std::istringstream lines(run.out);
    std::string isd, isl, isf, ism, page_size, depth, leaves, branches, records;
    std::getline(lines, isd);
    std::getline(lines, isl);
    std::getline(lines, isf);
    std::getline(lines, ism);
    std::getline(lines, page_size);
    std::getline(lines, depth);
    std::getline(lines, leaves);
    std::getline(lines, branches);
    std::getline(lines, records);
    // The .isd line is derived from the file's actual size rather than fixed.
    const auto isd_pages = fs::file_size(store + ".isd") / 1024;
    EXPECT_EQ(isd, ".isd: " + std::to_string(isd_pages) + " pages, " +
                       std::to_string(fs::file_size(store + ".isd")) + " bytes, 0 free");
    EXPECT_EQ(page_size, "page size: 1024");
    // With this many records on small pages the tree is three levels deep.
    EXPECT_EQ(depth, "depth: 3");
    // Every page but the header is a leaf of the tree.
    EXPECT_EQ(leaves.substr(0, leaves.find(',')), "leaves: " + std::to_string(isd_pages - 1));
    // All 2000 records are counted.
    EXPECT_EQ(records, "records: 2000");
}

}  // namespace
