// store_bench: our store against LMDB and SQLite on the same workload, in one
// run, so every figure can be read as a ratio.
//
// The workload (see workload.h) for N keys: 1.5 * N upserts in one write
// session, the whole key set in a fixed scrambled order and then every other
// key again with a changed record; one durable close (our VmxClose, LMDB's
// synced commit, SQLite's COMMIT with synchronous=FULL); then N point gets in
// another scrambled order, each reading every field of the record and checking
// that the later record won; then one ordered scan, first key to last, each
// record read and checked the same way (its index is in its name). The files
// are warm in the operating system's cache for all three engines alike.
//
// Each run of an engine happens in a child process of its own, so that the
// peak resident memory the kernel reports for the child (wait4's ru_maxrss)
// is that engine's and no other's. The child makes the keys and the order of
// the gets before it starts the clock, and reports its resident memory at
// that point as the baseline; engine_MiB is the peak less the baseline.
//
// Each benchmark is one run ("store/ENGINE/N/...", one iteration): its time is
// that of the upserts, the close, the gets and the scan; the counters split it
// into put_close_s, get_s and scan_s and give the memory. scripts/bench.sh runs the
// benchmarks in interleaved rounds and summarises them.
//
// Our store is then verified through VmxVerify (the record count must be N)
// and, given --storetool=PATH, by `storetool verify` as well.

#include <fcntl.h>
#include <lmdb.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "benchmark/benchmark.h"
#include "vbis4032.h"
#include "workload.h"

namespace {

namespace fs = std::filesystem;

// The keys of the N records, made before the clock starts: one fixed slot
// each, so that the whole set is one allocation and adds a known, small
// amount to the baseline. The order of the gets is a shuffle of the indices.
class Workload {
  public:
    explicit Workload(std::size_t n) : n_(n), keys_(n * bench::kKeySlot), lengths_(n) {
        for (std::size_t i = 0; i < n; ++i)
            lengths_[i] = bench::KeyOf(i, &keys_[i * bench::kKeySlot]);
        get_order_.resize(n);
        std::iota(get_order_.begin(), get_order_.end(), uint32_t{0});
        std::shuffle(get_order_.begin(), get_order_.end(), std::mt19937_64(7));
    }

    const char *Key(std::size_t i) const { return &keys_[i * bench::kKeySlot]; }
    std::size_t KeyLength(std::size_t i) const { return lengths_[i]; }
    const std::vector<uint32_t> &get_order() const { return get_order_; }

    // Calls upsert(index, fields) for every upsert of the workload, in order.
    template <class Upsert>
    void ForEachUpsert(Upsert upsert) const {
        const uint64_t count = bench::UpsertCount(n_);
        for (uint64_t j = 0; j < count; ++j) {
            const std::size_t i = bench::UpsertIndex(n_, j);
            upsert(i, bench::FieldsOf(i, bench::UpsertVersion(n_, j)));
        }
    }

    // What a get of index i must find in `first`.
    static int16_t ExpectedFirst(std::size_t i) {
        return bench::FirstOf(i, bench::FinalVersion(i));
    }

  private:
    std::size_t n_;
    std::vector<char> keys_;
    std::vector<uint8_t> lengths_;
    std::vector<uint32_t> get_order_;
};

[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what);
}

void CheckGot(std::size_t i, int16_t first) {
    if (first != Workload::ExpectedFirst(i)) {
        Fail("get of index " + std::to_string(i) + " found field first = " + std::to_string(first) +
             ", expected " + std::to_string(Workload::ExpectedFirst(i)));
    }
}

// Checks the records of an ordered scan one by one: each must come after
// the one before in byte order, be the key of the index its name carries
// ("Ditta <index>", " bis" after it in the later version), and hold the
// later record; at the end, every key must have come once.
class ScanCheck {
  public:
    explicit ScanCheck(const Workload &workload, std::size_t n) : workload_(workload), n_(n) {}

    void Record(std::string_view key, std::string_view name, int16_t first) {
        std::size_t i = 0;
        const char *digits = name.data() + std::min<std::size_t>(name.size(), 6);
        const auto parsed = std::from_chars(digits, name.data() + name.size(), i);
        if (!name.starts_with("Ditta ") || parsed.ec != std::errc() || i >= n_) {
            Fail("scan: a record named \"" + std::string(name) + "\"");
        }
        if (key != std::string_view(workload_.Key(i), workload_.KeyLength(i))) {
            Fail("scan: the record of index " + std::to_string(i) + " under another key");
        }
        if (count_ > 0 && !(previous_ < key)) Fail("scan: keys out of order");
        CheckGot(i, first);
        previous_.assign(key);
        ++count_;
    }
    void End() const {
        if (count_ != n_) {
            Fail("scan: " + std::to_string(count_) + " records, expected " + std::to_string(n_));
        }
    }

  private:
    const Workload &workload_;
    std::size_t n_;
    std::size_t count_ = 0;
    std::string previous_;
};

// --- Our store, through its C interface. ---

struct Vbis {
    static constexpr const char *kName = "vbis";

    static void Check(int16_t result, const char *what) {
        if (result != VMX_OK) Fail(std::string(what) + ": " + VmxResultText(result));
    }

    static std::string StorePath(const fs::path &dir) { return (dir / "registry").string(); }

    static void Write(const fs::path &dir, const Workload &workload) {
        const std::string path = StorePath(dir);
        const char *store = path.c_str();
        const char *layout = bench::kRegistryLayout;
        const int16_t key_kind = 2, reserved = 0, flags = 0, access = VMX_ACCESS_READWRITE;
        const int32_t page_size = 0;
        Check(VmxCreate(&store, &key_kind, &page_size, &reserved, &reserved, &layout), "VmxCreate");
        int32_t handle = 0;
        Check(VmxOpen(&store, &flags, &access, &handle), "VmxOpen");
        bench::RegistryBlock block;
        const int16_t mode = VMX_PUT_UPSERT;
        workload.ForEachUpsert([&](std::size_t i, const bench::RegistryFields &fields) {
            const char *key = workload.Key(i);
            block.Set(fields);
            const int16_t result = VmxPut(&handle, &key, block.data(), &mode);
            if (result != VMX_OK) {
                VmxClose(&handle);
                Check(result, "VmxPut");
            }
        });
        Check(VmxClose(&handle), "VmxClose");
    }

    // A handle on the store, opened for reading.
    static int32_t OpenToRead(const fs::path &dir) {
        const std::string path = StorePath(dir);
        const char *store = path.c_str();
        const int16_t flags = 0, access = VMX_ACCESS_READ;
        int32_t handle = 0;
        Check(VmxOpen(&store, &flags, &access, &handle), "VmxOpen");
        return handle;
    }

    static void ReadAll(const fs::path &dir, const Workload &workload) {
        int32_t handle = OpenToRead(dir);
        bench::RegistryBlock block;
        for (uint32_t i : workload.get_order()) {
            const char *key = workload.Key(i);
            const int16_t result = VmxGet(&handle, &key, block.data());
            if (result != VMX_OK) {
                VmxClose(&handle);
                Check(result, "VmxGet");
            }
            for (int field : {0, 1, 2, 3, 6}) benchmark::DoNotOptimize(*block.Text(field));
            benchmark::DoNotOptimize(block.Second());
            CheckGot(i, block.First());
        }
        Check(VmxClose(&handle), "VmxClose");
    }

    static void Scan(const fs::path &dir, const Workload &workload, std::size_t n) {
        int32_t handle = OpenToRead(dir);
        bench::RegistryBlock block;
        ScanCheck check(workload, n);
        const char *key = nullptr;
        int16_t result = VmxFirst(&handle, &key, block.data());
        for (; result == VMX_OK; result = VmxNext(&handle, &key, block.data())) {
            for (int field : {1, 2, 3, 6}) benchmark::DoNotOptimize(*block.Text(field));
            benchmark::DoNotOptimize(block.Second());
            check.Record(key, block.Text(0), block.First());
        }
        VmxClose(&handle);
        if (result != VMX_NOT_FOUND) Check(result, "VmxNext");
        check.End();
    }

    // Empty when the store verifies with exactly n records.
    static std::string Verify(const fs::path &dir, std::size_t n) {
        const std::string path = StorePath(dir);
        const char *store = path.c_str();
        int32_t records = 0;
        char message[1024] = "";
        const int32_t message_size = sizeof message;
        const int16_t result = VmxVerify(&store, &records, message, &message_size);
        if (result != VMX_OK)
            return std::string("VmxVerify: ") + VmxResultText(result) + ": " + message;
        if (static_cast<std::size_t>(records) != n) {
            return "VmxVerify: " + std::to_string(records) + " records, expected " +
                   std::to_string(n);
        }
        return {};
    }
};

// --- LMDB: one write transaction, a synced commit. ---

struct Lmdb {
    static constexpr const char *kName = "lmdb";

    static void Check(int code, const char *what) {
        if (code != MDB_SUCCESS) Fail(std::string(what) + ": " + mdb_strerror(code));
    }

    // Room for the largest run; LMDB maps it but the file grows as used.
    static constexpr std::size_t kMapSize = std::size_t{4} << 30;

    struct Env {
        MDB_env *env = nullptr;
        MDB_txn *txn = nullptr;
        ~Env() {
            if (txn != nullptr) mdb_txn_abort(txn);
            if (env != nullptr) mdb_env_close(env);
        }
        void Open(const fs::path &dir, unsigned flags) {
            Check(mdb_env_create(&env), "mdb_env_create");
            Check(mdb_env_set_mapsize(env, kMapSize), "mdb_env_set_mapsize");
            Check(mdb_env_open(env, dir.c_str(), flags, 0644), "mdb_env_open");
        }
    };

    // The record as a value: each text as a 16-bit length and its bytes,
    // each integer in two bytes, like our store's own record encoding.
    static std::size_t Encode(const bench::RegistryFields &fields, unsigned char *value) {
        unsigned char *at = value;
        auto text = [&at](const char *s, std::size_t size) {
            const uint16_t length = static_cast<uint16_t>(size);
            std::memcpy(at, &length, sizeof length);
            std::memcpy(at + sizeof length, s, size);
            at += sizeof length + size;
        };
        auto integer = [&at](int16_t n) {
            std::memcpy(at, &n, sizeof n);
            at += sizeof n;
        };
        text(fields.name, fields.name_length);
        text("", 0);
        text("", 0);
        text("", 0);
        integer(fields.first);
        integer(fields.second);
        text("", 0);
        return static_cast<std::size_t>(at - value);
    }

    static void Write(const fs::path &dir, const Workload &workload) {
        Env e;
        e.Open(dir, 0);
        Check(mdb_txn_begin(e.env, nullptr, 0, &e.txn), "mdb_txn_begin");
        MDB_dbi dbi;
        Check(mdb_dbi_open(e.txn, nullptr, 0, &dbi), "mdb_dbi_open");
        unsigned char value[64];
        workload.ForEachUpsert([&](std::size_t i, const bench::RegistryFields &fields) {
            MDB_val k{workload.KeyLength(i), const_cast<char *>(workload.Key(i))};
            MDB_val v{Encode(fields, value), value};
            Check(mdb_put(e.txn, dbi, &k, &v, 0), "mdb_put");
        });
        const int code = mdb_txn_commit(e.txn);
        e.txn = nullptr;
        Check(code, "mdb_txn_commit");
        Check(mdb_env_sync(e.env, 1), "mdb_env_sync");
    }

    static void ReadAll(const fs::path &dir, const Workload &workload) {
        Env e;
        e.Open(dir, MDB_RDONLY);
        Check(mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &e.txn), "mdb_txn_begin");
        MDB_dbi dbi;
        Check(mdb_dbi_open(e.txn, nullptr, 0, &dbi), "mdb_dbi_open");
        for (uint32_t i : workload.get_order()) {
            MDB_val k{workload.KeyLength(i), const_cast<char *>(workload.Key(i))};
            MDB_val v;
            Check(mdb_get(e.txn, dbi, &k, &v), "mdb_get");
            CheckGot(i, Walk(v).first);
        }
    }

    // Walks the fields of a value as a reader of the record would.
    struct Fields {
        std::string_view name;
        int16_t first = 0;
    };
    static Fields Walk(const MDB_val &v) {
        const auto *at = static_cast<const unsigned char *>(v.mv_data);
        Fields fields;
        for (int field = 0; field < 7; ++field) {
            uint16_t length = 2;
            if (field != 4 && field != 5) {
                std::memcpy(&length, at, sizeof length);
                at += sizeof length;
            }
            if (field == 0) fields.name = {reinterpret_cast<const char *>(at), length};
            if (field == 4) std::memcpy(&fields.first, at, sizeof fields.first);
            if (length > 0) benchmark::DoNotOptimize(*at);
            at += length;
        }
        return fields;
    }

    static void Scan(const fs::path &dir, const Workload &workload, std::size_t n) {
        Env e;
        e.Open(dir, MDB_RDONLY);
        Check(mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &e.txn), "mdb_txn_begin");
        MDB_dbi dbi;
        Check(mdb_dbi_open(e.txn, nullptr, 0, &dbi), "mdb_dbi_open");
        MDB_cursor *cursor = nullptr;
        Check(mdb_cursor_open(e.txn, dbi, &cursor), "mdb_cursor_open");
        ScanCheck check(workload, n);
        MDB_val k, v;
        int code = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
        for (; code == MDB_SUCCESS; code = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
            const Fields fields = Walk(v);
            check.Record({static_cast<const char *>(k.mv_data), k.mv_size}, fields.name,
                         fields.first);
        }
        mdb_cursor_close(cursor);
        if (code != MDB_NOTFOUND) Check(code, "mdb_cursor_get");
        check.End();
    }

    static std::string Verify(const fs::path &, std::size_t) { return {}; }
};

// --- SQLite: one table keyed by the key, prepared statements, durable. ---

struct Sqlite {
    static constexpr const char *kName = "sqlite";

    static void Check(sqlite3 *db, int code, int expected, const char *what) {
        if (code != expected) {
            Fail(std::string(what) + ": " +
                 (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
        }
    }

    // Closes the connection and its statement on every path.
    struct Connection {
        sqlite3 *db = nullptr;
        sqlite3_stmt *statement = nullptr;
        ~Connection() {
            sqlite3_finalize(statement);
            sqlite3_close(db);
        }
        void Exec(const char *sql) {
            Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK, sql);
        }
        void Prepare(const char *sql) {
            Check(db, sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK, sql);
        }
        void Close() {
            sqlite3_finalize(statement);
            statement = nullptr;
            Check(db, sqlite3_close(db), SQLITE_OK, "sqlite3_close");
            db = nullptr;
        }
    };

    static std::string DbPath(const fs::path &dir) { return (dir / "registry.db").string(); }

    static void Write(const fs::path &dir, const Workload &workload) {
        Connection c;
        Check(nullptr,
              sqlite3_open_v2(DbPath(dir).c_str(), &c.db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK, "sqlite3_open_v2");
        // The default rollback journal, with a sync at every commit like our
        // VmxClose.
        c.Exec("PRAGMA synchronous=FULL");
        c.Exec(
            "CREATE TABLE registry (key TEXT PRIMARY KEY, name TEXT, t2 TEXT, t3 TEXT, t4 TEXT,"
            " n1 INTEGER, n2 INTEGER, t7 TEXT) WITHOUT ROWID");
        c.Exec("BEGIN");
        c.Prepare("INSERT OR REPLACE INTO registry VALUES (?, ?, '', '', '', ?, ?, '')");
        workload.ForEachUpsert([&](std::size_t i, const bench::RegistryFields &fields) {
            sqlite3_bind_text(c.statement, 1, workload.Key(i),
                              static_cast<int>(workload.KeyLength(i)), SQLITE_STATIC);
            sqlite3_bind_text(c.statement, 2, fields.name, static_cast<int>(fields.name_length),
                              SQLITE_STATIC);
            sqlite3_bind_int(c.statement, 3, fields.first);
            sqlite3_bind_int(c.statement, 4, fields.second);
            Check(c.db, sqlite3_step(c.statement), SQLITE_DONE, "INSERT");
            sqlite3_reset(c.statement);
        });
        c.Exec("COMMIT");
        c.Close();
    }

    static void ReadAll(const fs::path &dir, const Workload &workload) {
        Connection c;
        Check(nullptr, sqlite3_open_v2(DbPath(dir).c_str(), &c.db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK, "sqlite3_open_v2");
        // One read transaction, as LMDB's reads above and our read handle.
        c.Exec("BEGIN");
        c.Prepare("SELECT name, t2, t3, t4, n1, n2, t7 FROM registry WHERE key = ?");
        for (uint32_t i : workload.get_order()) {
            sqlite3_bind_text(c.statement, 1, workload.Key(i),
                              static_cast<int>(workload.KeyLength(i)), SQLITE_STATIC);
            Check(c.db, sqlite3_step(c.statement), SQLITE_ROW, "SELECT");
            for (int column : {0, 1, 2, 3, 6}) {
                benchmark::DoNotOptimize(sqlite3_column_text(c.statement, column));
            }
            benchmark::DoNotOptimize(sqlite3_column_int(c.statement, 5));
            CheckGot(i, static_cast<int16_t>(sqlite3_column_int(c.statement, 4)));
            sqlite3_reset(c.statement);
        }
        c.Exec("COMMIT");
        c.Close();
    }

    static void Scan(const fs::path &dir, const Workload &workload, std::size_t n) {
        Connection c;
        Check(nullptr, sqlite3_open_v2(DbPath(dir).c_str(), &c.db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK, "sqlite3_open_v2");
        c.Prepare("SELECT key, name, t2, t3, t4, n1, n2, t7 FROM registry ORDER BY key");
        ScanCheck check(workload, n);
        int code;
        auto text = [&c](int column) {
            return std::string_view(
                reinterpret_cast<const char *>(sqlite3_column_text(c.statement, column)),
                static_cast<std::size_t>(sqlite3_column_bytes(c.statement, column)));
        };
        while ((code = sqlite3_step(c.statement)) == SQLITE_ROW) {
            for (int column : {2, 3, 4, 7}) benchmark::DoNotOptimize(text(column));
            benchmark::DoNotOptimize(sqlite3_column_int(c.statement, 6));
            check.Record(text(0), text(1),
                         static_cast<int16_t>(sqlite3_column_int(c.statement, 5)));
        }
        Check(c.db, code, SQLITE_DONE, "SELECT");
        c.Close();
        check.End();
    }

    static std::string Verify(const fs::path &, std::size_t) { return {}; }
};

// --- One run in a child process. ---

// What the child tells its parent through a pipe.
struct ChildReport {
    double put_close_seconds = 0;
    double get_seconds = 0;
    double scan_seconds = 0;
    long baseline_kib = 0;
    char error[512] = "";
};

// The resident memory of this process now, from the kernel.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

template <class Engine>
ChildReport RunWorkload(const fs::path &dir, std::size_t n) {
    ChildReport report;
    try {
        const Workload workload(n);
        report.baseline_kib = ResidentKiB();
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        Engine::Write(dir, workload);
        const auto closed = Clock::now();
        Engine::ReadAll(dir, workload);
        const auto got = Clock::now();
        Engine::Scan(dir, workload, n);
        const auto done = Clock::now();
        report.put_close_seconds = std::chrono::duration<double>(closed - start).count();
        report.get_seconds = std::chrono::duration<double>(got - closed).count();
        report.scan_seconds = std::chrono::duration<double>(done - got).count();
    } catch (const std::exception &error) {
        std::snprintf(report.error, sizeof report.error, "%s", error.what());
    }
    return report;
}

bool WriteAll(int fd, const void *data, std::size_t size) {
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = write(fd, at, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ReadAll(int fd, void *data, std::size_t size) {
    char *at = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

struct ChildOutcome {
    ChildReport report;
    long peak_kib = 0;
};

// Runs `work` in a child process; the child's peak resident memory comes
// from wait4. Throws when the child could not run or report.
ChildOutcome InChild(const std::function<ChildReport()> &work) {
    int fds[2];
    if (pipe(fds) != 0) Fail(std::string("pipe: ") + std::strerror(errno));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        const ChildReport report = work();
        _exit(WriteAll(fds[1], &report, sizeof report) ? 0 : 1);
    }
    close(fds[1]);
    ChildOutcome outcome;
    const bool reported = ReadAll(fds[0], &outcome.report, sizeof outcome.report);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) Fail(std::string("wait4: ") + std::strerror(errno));
    }
    if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Fail("the child process failed (status " + std::to_string(status) + ")");
    }
    outcome.peak_kib = usage.ru_maxrss;  // KiB on Linux
    return outcome;
}

// `storetool verify STORE`, its output discarded; empty when it passes.
std::string StoretoolVerify(const std::string &storetool, const std::string &store) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string command = "verify";
    std::vector<char *> argv = {const_cast<char *>(storetool.c_str()), command.data(),
                                const_cast<char *>(store.c_str()), nullptr};
    pid_t pid = 0;
    const int error = posix_spawn(&pid, storetool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return "cannot run " + storetool + ": " + std::strerror(error);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "storetool verify " + store + " failed (status " + std::to_string(status) + ")";
    }
    return {};
}

std::string g_storetool;  // --storetool=PATH, or empty
bool g_failed = false;    // some run failed: the exit status says so

constexpr double kMiB = 1024.0;  // KiB per MiB

template <class Engine>
void BM_Workload(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    ChildOutcome outcome;
    uint64_t disk_bytes = 0;
    for (auto _ : state) {
        try {
            bench::TempDir dir;
            outcome = InChild([&] { return RunWorkload<Engine>(dir.path(), n); });
            if (outcome.report.error[0] != '\0') Fail(outcome.report.error);
            state.SetIterationTime(outcome.report.put_close_seconds + outcome.report.get_seconds +
                                   outcome.report.scan_seconds);
            disk_bytes = dir.DiskBytes();
            // In a child as well: what the verification allocates must not
            // stay in this process's heap, where the next engine's child
            // would inherit it as resident memory it can reuse unseen.
            const ChildOutcome verified = InChild([&] {
                ChildReport report;
                std::string problem = Engine::Verify(dir.path(), n);
                if constexpr (std::is_same_v<Engine, Vbis>) {
                    if (problem.empty() && !g_storetool.empty()) {
                        problem = StoretoolVerify(g_storetool, Vbis::StorePath(dir.path()));
                    }
                }
                std::snprintf(report.error, sizeof report.error, "%s", problem.c_str());
                return report;
            });
            if (verified.report.error[0] != '\0') Fail(verified.report.error);
        } catch (const std::exception &error) {
            state.SkipWithError(error.what());
            g_failed = true;
            break;
        }
    }
    const ChildReport &report = outcome.report;
    state.counters["put_close_s"] = report.put_close_seconds;
    state.counters["get_s"] = report.get_seconds;
    state.counters["scan_s"] = report.scan_seconds;
    state.counters["peak_MiB"] = outcome.peak_kib / kMiB;
    state.counters["base_MiB"] = report.baseline_kib / kMiB;
    state.counters["engine_MiB"] = (outcome.peak_kib - report.baseline_kib) / kMiB;
    state.counters["disk_MiB"] = static_cast<double>(disk_bytes) / (kMiB * kMiB);
}

template <class Engine>
void Register(std::size_t n) {
    const std::string name = std::string("store/") + Engine::kName;
    benchmark::RegisterBenchmark(name.c_str(), BM_Workload<Engine>)
        ->Arg(static_cast<int64_t>(n))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
    // Our own flag, taken out before Google Benchmark reads the rest.
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        constexpr std::string_view kStoretool = "--storetool=";
        if (i > 0 && std::string_view(argv[i]).starts_with(kStoretool)) {
            g_storetool = argv[i] + kStoretool.size();
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    // 1,000 keys is a quick check that everything works; the others are the
    // sizes the figures are about.
    for (std::size_t n : {1000, 100000, 1000000, 2000000, 5000000}) {
        Register<Vbis>(n);
        Register<Lmdb>(n);
        Register<Sqlite>(n);
    }
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    const std::size_t runs = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (runs == 0) std::fprintf(stderr, "store_bench: no benchmark matches the filter\n");
    return runs == 0 || g_failed ? 1 : 0;
}
