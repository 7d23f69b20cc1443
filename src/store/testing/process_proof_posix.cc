// The store among real processes, for as long as asked: writers killed at
// random moments, each followed by a check that the store holds exactly the
// state of its last completed VmxClose, opened and verified plainly as the
// suite opens it (a killed session is no reason for the recover flag); and
// processes racing to create one name, of which exactly one may succeed.
// Only the C interface is used, as the suite's programs use it.
//
//   store_process_proof [--seconds N] [--dir DIR]
//
// Prints what it did and exits 0 if every check held, 1 otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vbis4032.h"

namespace {

using Records = std::map<std::string, std::pair<std::string, int16_t>>;

constexpr const char *kLayout = "$,%";
constexpr int kKeySpace = 3000;

// Session `s` of the writer: the same changes whoever replays it.
struct Change {
    bool remove;
    std::string key, text;
    int16_t number;
};

std::vector<Change> SessionChanges(uint64_t s) {
    std::mt19937_64 random(s * 0x9E3779B97F4A7C15ull + 1);
    std::vector<Change> changes(50 + random() % 400);
    for (Change &c : changes) {
        c.key = "k" + std::to_string(random() % kKeySpace);
        c.remove = random() % 5 == 0;
        c.text = std::string(random() % 120, static_cast<char>('a' + s % 26)) + std::to_string(s);
        c.number = static_cast<int16_t>(s % 30000);
    }
    return changes;
}

void Apply(uint64_t s, Records *records) {
    for (const Change &c : SessionChanges(s)) {
        if (c.remove) {
            records->erase(c.key);
        } else {
            (*records)[c.key] = {c.text, c.number};
        }
    }
}

std::vector<unsigned char> Block(const char *text, int16_t number) {
    std::vector<unsigned char> block(sizeof(const char *) + sizeof(int16_t));
    std::memcpy(block.data(), &text, sizeof text);
    std::memcpy(block.data() + sizeof text, &number, sizeof number);
    return block;
}

// The writer: sessions from `first` on, each closed, its number written to
// `report` once VmxClose returned VMX_OK. Runs until it is killed.
[[noreturn]] void Writer(const std::string &base, uint64_t first, int report) {
    const char *name = base.c_str();
    const int16_t flags = 0, access = VMX_ACCESS_READWRITE, upsert = 0;
    for (uint64_t s = first;; ++s) {
        int32_t h = 0;
        if (VmxOpen(&name, &flags, &access, &h) != VMX_OK) _exit(2);
        for (const Change &c : SessionChanges(s)) {
            const char *key = c.key.c_str();
            int16_t r;
            if (c.remove) {
                r = VmxDelete(&h, &key);
                if (r == VMX_NOT_FOUND) r = VMX_OK;
            } else {
                std::vector<unsigned char> block = Block(c.text.c_str(), c.number);
                r = VmxPut(&h, &key, block.data(), &upsert);
            }
            if (r != VMX_OK) _exit(3);
        }
        if (VmxClose(&h) != VMX_OK) _exit(4);
        if (write(report, &s, sizeof s) != sizeof s) _exit(5);
    }
}

// The store's records at the state of its last completed close, or an
// error text.
std::string ReadStore(const std::string &base, Records *records, bool *clean = nullptr) {
    const char *name = base.c_str();
    const int16_t flags = 0, access = VMX_ACCESS_READ;
    int32_t h = 0;
    int16_t r = VmxOpen(&name, &flags, &access, &h);
    if (r != VMX_OK) return std::string("open: ") + VmxResultText(r);
    VmxStoreInfo info{};
    if (clean != nullptr) *clean = VmxInfo(&h, &info) == VMX_OK && info.clean != 0;
    std::vector<unsigned char> block = Block(nullptr, 0);
    const char *key = nullptr;
    for (r = VmxFirst(&h, &key, block.data()); r == VMX_OK; r = VmxNext(&h, &key, block.data())) {
        const char *text;
        int16_t number;
        std::memcpy(&text, block.data(), sizeof text);
        std::memcpy(&number, block.data() + sizeof text, sizeof number);
        (*records)[key] = {text, number};
    }
    VmxClose(&h);
    if (r != VMX_NOT_FOUND) return std::string("iteration: ") + VmxResultText(r);
    int32_t count = 0;
    char message[512] = "";
    const int32_t size = sizeof message;
    r = VmxVerifyEx(&name, &flags, &count, message, &size);
    if (r != VMX_OK) return std::string("verify: ") + message;
    if (static_cast<size_t>(count) != records->size()) return "verify counts another number";
    return "";
}

int16_t Create(const std::string &base) {
    const char *name = base.c_str(), *layout = kLayout;
    const int16_t key_kind = 2, reserved = 0;
    const int32_t page_size = 1024;
    return VmxCreate(&name, &key_kind, &page_size, &reserved, &reserved, &layout);
}

struct Counts {
    long kills = 0, sessions = 0, states_checked = 0, mid_session = 0, wrong = 0;
    long races = 0, race_processes = 0, race_wrong = 0;
};

// One writer started and killed after a random moment; the store must then
// hold the state after the last session it reported, or after the one it
// was closing when killed.
void KillRound(const std::string &base, std::mt19937_64 &random, uint64_t *committed,
               Records *state, Counts *counts) {
    int report[2];
    if (pipe(report) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid < 0) std::exit(1);
    if (pid == 0) {
        close(report[0]);
        Writer(base, *committed + 1, report[1]);
    }
    close(report[1]);
    usleep(static_cast<useconds_t>(random() % 60000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) {
        std::fprintf(stderr, "writer ended by itself (status %d)\n", status);
        ++counts->wrong;
    }
    ++counts->kills;
    uint64_t s = 0;
    while (read(report[0], &s, sizeof s) == sizeof s) {
        if (s != *committed + 1) {
            std::fprintf(stderr, "writer reported session %llu after %llu\n",
                         static_cast<unsigned long long>(s),
                         static_cast<unsigned long long>(*committed));
            ++counts->wrong;
            break;
        }
        Apply(s, state);
        *committed = s;
        ++counts->sessions;
    }
    close(report[0]);

    Records got;
    bool clean = true;
    std::string error = ReadStore(base, &got, &clean);
    ++counts->states_checked;
    counts->mid_session += !clean;
    if (!error.empty()) {
        std::fprintf(stderr, "after session %llu: %s\n",
                     static_cast<unsigned long long>(*committed), error.c_str());
        ++counts->wrong;
        return;
    }
    if (got == *state) return;
    Records next = *state;
    Apply(*committed + 1, &next);
    if (got == next) {  // closed, killed before it could say so
        *state = std::move(next);
        ++*committed;
        ++counts->sessions;
        return;
    }
    std::fprintf(stderr, "after session %llu: the store holds neither it nor the next\n",
                 static_cast<unsigned long long>(*committed));
    ++counts->wrong;
}

// Processes started together to create one name: one gets VMX_OK and a
// sound empty store, every other VMX_EXISTS.
void RaceRound(const std::string &dir, long round, std::mt19937_64 &random, Counts *counts) {
    const std::string base = dir + "/race" + std::to_string(round);
    const int racers = 2 + static_cast<int>(random() % 9);
    int go[2];
    if (pipe(go) != 0) std::exit(1);
    std::vector<pid_t> pids;
    for (int i = 0; i < racers; ++i) {
        pid_t pid = fork();
        if (pid < 0) std::exit(1);
        if (pid == 0) {
            char byte;
            close(go[1]);
            if (read(go[0], &byte, 1) != 0) _exit(100);
            _exit(Create(base));
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    int ok = 0, exists = 0;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        const int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ok += result == VMX_OK;
        exists += result == VMX_EXISTS;
    }
    ++counts->races;
    counts->race_processes += racers;
    Records got;
    std::string error = ReadStore(base, &got);
    if (ok != 1 || exists != racers - 1 || !error.empty() || !got.empty()) {
        std::fprintf(stderr, "race %ld: %d of %d created, %d found it taken; %s\n", round, ok,
                     racers, exists, error.empty() ? "store sound" : error.c_str());
        ++counts->race_wrong;
    }
    const char *name = base.c_str();
    VmxKill(&name);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 25;
    std::string dir = "process_proof";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    mkdir(dir.c_str(), 0755);
    // A small cache, so that sessions write pages before they close.
    setenv("VBIS4032_CACHE_MB", "1", 1);

    const std::string base = dir + "/writer";
    const char *name = base.c_str();
    VmxKill(&name);
    if (Create(base) != VMX_OK) {
        std::fprintf(stderr, "cannot create %s\n", base.c_str());
        return 1;
    }
    std::mt19937_64 random(std::random_device{}());
    Counts counts;
    uint64_t committed = 0;
    Records state;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (long round = 0; std::chrono::steady_clock::now() < end; ++round) {
        if (round % 4 == 3) {
            RaceRound(dir, round, random, &counts);
        } else {
            KillRound(base, random, &committed, &state, &counts);
        }
        if (counts.wrong > 10) break;
    }
    VmxKill(&name);
    std::printf(
        "killed writers: %ld, sessions committed: %ld, states checked: %ld (left mid-session: "
        "%ld), wrong: %ld\n"
        "create races: %ld (%ld processes), wrong: %ld\n",
        counts.kills, counts.sessions, counts.states_checked, counts.mid_session, counts.wrong,
        counts.races, counts.race_processes, counts.race_wrong);
    return counts.wrong == 0 && counts.race_wrong == 0 && counts.kills > 0 ? 0 : 1;
}
