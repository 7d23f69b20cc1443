// Power cuts: creating a store, two write sessions, a kill and a rename run
// on a CrashEnv with the power cut at each of their disk events in turn, and
// once more after they return. Each cut is looked at under several models of
// what the unsynced writes and directory changes left on the disk; the disk
// each leaves is then opened as after a reboot and must hold one complete
// state, the one before the operation or the one after it, from which the
// store carries on as usual. The env itself is tested in crash_env_test.cc.
//
// Unlike fault_test.cc, where a failing call leaves the OS cache in place,
// here only what was synced (or what the model lets through) survives, so
// the order of writes, syncs and directory syncs is what is tested.
//
// The models (ModelsOf): unsynced writes all lost (dropped); all landed but
// the last, torn in half (torn); all landed and the one in flight garbage
// (garbled); every choice of lost, whole or torn per unsynced write and of
// the write in flight garbled or not, or 8 seeded random ones where there
// are more than 81 (subsets). Directory changes not synced are lost in
// these; "names" keeps every choice of them instead, and subsets+names
// chooses for both.
//
// Each test prints a line per model: the cut points (one per disk event of
// the operation, and one after it returned) and the distinct disk images
// that came out of them; an image is checked once however many cuts and
// models lead to it. When this was written:
//
//                      cut     distinct images
//                      points  dropped torn garbled subsets names subsets+names
//   create               21       3      3     3       3      56       91
//   first session        65       5     64    62     505       5      508
//   second session       41       5     40    38     313       5      316
//   recovering session   72       6     70    69     561       6      564
//   deleting session     19       5     18    16     118       5      121
//   kill                  7       3      3     3       3       9        9
//   rename                7       3      3     3       3       9        9
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "engine/store.h"
#include "engine/store_files.h"
#include "format/crc32c.h"
#include "format/meta.h"
#include "testing/crash_env.h"
#include "testing/test_util.h"

namespace vbis::test {
namespace {

using Records = std::map<std::string, Record>;

const std::string kBase = "/disk/s";
constexpr size_t kCachePages = 4;  // small, so that fresh pages are written mid-session

CreateOptions SmallPages() {
    CreateOptions options;
    options.page_size = 1024;
    return options;
}

// Keys of 38 bytes and records of 124 to 193: four or five to a 1 KiB leaf
// and about twenty keys to a branch, so that the 120 records of the first
// store already make a tree of three levels.
std::string Key(int i) {
    std::string n = std::to_string(i);
    return "customer/" + std::string(4 - n.size(), '0') + n + "/" +
           std::string(24, static_cast<char>('a' + i % 26));
}

Record Value(int i, int version) {
    Record r("name " + std::to_string(i), static_cast<int16_t>(i % 7),
             static_cast<int16_t>(version),
             std::string(100 + (i * 37 + version * 11) % 70, static_cast<char>('A' + version)),
             "v" + std::to_string(version));
    return r;
}

// The ways a power cut is looked at; each gives one or more images per cut.
enum class Kind { kDropped, kTorn, kGarbled, kSubsets, kNames, kSubsetsAndNames };
constexpr Kind kKinds[] = {Kind::kDropped, Kind::kTorn,  Kind::kGarbled,
                           Kind::kSubsets, Kind::kNames, Kind::kSubsetsAndNames};

const char *KindName(Kind kind) {
    switch (kind) {
        case Kind::kDropped:
            return "dropped";
        case Kind::kTorn:
            return "torn";
        case Kind::kGarbled:
            return "garbled";
        case Kind::kSubsets:
            return "subsets";
        case Kind::kNames:
            return "names";
        case Kind::kSubsetsAndNames:
            return "subsets+names";
    }
    return "";
}

// Every choice of what lands (each unsynced write lost, whole or torn; each
// directory change kept or lost) where there are at most this many; else
// this many seeded random ones.
constexpr uint64_t kEveryChoiceUpTo = 81;
constexpr int kRandomChoices = 8;

std::vector<CutModel> ModelsOf(Kind kind, const CrashEnv &env, long cut) {
    using W = CutModel::Writes;
    switch (kind) {
        case Kind::kDropped:
            return {{W::kDropped, {}, {}}};
        case Kind::kTorn:
            return {{W::kTorn, {}, {}}};
        case Kind::kGarbled:
            return {{W::kGarbled, {}, {}}};
        default:
            break;
    }
    const size_t writes = kind == Kind::kNames ? 0 : env.UnsyncedWrites();
    const size_t names = kind == Kind::kSubsets ? 0 : env.UnsyncedNameChanges();
    const bool in_flight = kind != Kind::kNames && env.cut_at_write();
    // Choices as digits: base 3 for the writes, then base 2 for the names and
    // for the write in flight.
    uint64_t space = in_flight ? 2 : 1;
    for (size_t i = 0; i < writes + names && space <= kEveryChoiceUpTo; ++i)
        space *= i < writes ? 3 : 2;
    auto model = [&](auto digit) {
        CutModel m{W::kChosen, {}, {}};
        for (size_t i = 0; i < writes; ++i)
            m.fates.push_back(static_cast<CutModel::Fate>(digit(3)));
        for (size_t i = 0; i < names; ++i) m.names.push_back(digit(2) == 1);
        m.garble_in_flight = in_flight && digit(2) == 1;
        return m;
    };
    std::vector<CutModel> out;
    if (space <= kEveryChoiceUpTo) {
        for (uint64_t c = 0; c < space; ++c) {
            uint64_t rest = c;
            out.push_back(model([&](uint64_t base) {
                uint64_t d = rest % base;
                rest /= base;
                return d;
            }));
        }
    } else {
        std::mt19937_64 random(static_cast<uint64_t>(cut) * 16 + static_cast<uint64_t>(kind));
        for (int i = 0; i < kRandomChoices; ++i)
            out.push_back(model([&](uint64_t base) { return random() % base; }));
    }
    return out;
}

// A session of upserts and its close.
Status Session(Env *env, const std::string &base, const Records &puts,
               Unclosed unclosed = Unclosed::kRefuse, size_t cache_pages = kCachePages) {
    std::unique_ptr<Store> store;
    VBIS_RETURN_IF_ERROR(Store::Open(env, base, Access::kReadWrite, unclosed, &store, cache_pages));
    for (const auto &[key, record] : puts) {
        auto block = record.Block();
        Status s = store->Put(key, block.data(), VMX_PUT_UPSERT);
        if (!s.ok()) {
            store->Close();
            return s;
        }
    }
    return store->Close();
}

// Whether a commit slot of the store fails its frame with something written
// in it: a commit (or mark) torn in flight. The zeros of a slot never
// written are not such a slot. From version 3 on, a slot torn in flight is
// read from its copy, and no power cut leaves a store that wants the recover
// flag: this says no for those.
bool ASlotIsTorn(Env *env, const std::string &base) {
    std::unique_ptr<File> meta;
    FileHeader header;
    if (!env->OpenFile(PathOf(base, kIsm), OpenMode::kRead, &meta).ok() ||
        !ReadFileHeader(meta.get(), PathOf(base, kIsm), &header).ok() ||
        CopiesSlots(header.version))
        return false;
    const uint32_t seed = crc32c::Value(header.store_id, kStoreIdBytes);
    std::vector<uint8_t> page(header.page_size);
    for (uint32_t n = 1; n <= 2; ++n) {
        size_t got = 0;
        if (!ReadPage(meta.get(), header.page_size, n, page.data(), &got).ok()) return false;
        if (got < page.size()) return true;
        if (std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0; })) continue;
        CommitSlot slot;
        bool torn = false;
        CommitSlot::DecodeFrom(page.data(), header.page_size, seed, n, &slot, &torn);
        if (torn) return true;
    }
    return false;
}

// Every record of the store, opened as the suite opens it. A store opens
// plainly at its last completed state, a session that never closed
// included; only where a commit slot was torn in a version without copies
// of the slots (which damage at rest of the newest commit would leave too)
// does it take the recover flag.
Status ReadRecords(Env *env, const std::string &base, Records *out,
                   Unclosed unclosed = Unclosed::kRefuse) {
    out->clear();
    std::unique_ptr<Store> store;
    Status s = Store::Open(env, base, Access::kRead, unclosed, &store);
    if (s.code() == VMX_NOT_CLOSED) {
        if (!ASlotIsTorn(env, base))
            return Status::NotClosed("a power cut left a store a plain open refuses: " +
                                     s.message());
        s = Store::Open(env, base, Access::kRead, Unclosed::kRecover, &store);
    }
    VBIS_RETURN_IF_ERROR(s);
    std::vector<unsigned char> block(Record().Block().size());
    const char *key = nullptr;
    for (s = store->First(&key, block.data()); s.ok(); s = store->Next(&key, block.data()))
        (*out)[key] = Record::FromBlock(block.data());
    if (s.code() != VMX_NOT_FOUND) return s;
    return store->Close();
}

// How many keys are missing from `got`, extra in it or hold another record.
size_t Differ(const Records &got, const Records &want) {
    size_t n = 0;
    for (const auto &[k, v] : want) n += got.count(k) == 0 || got.at(k) != v;
    for (const auto &entry : got) n += want.count(entry.first) == 0;
    return n;
}

std::string Describe(const Records &got, const Records &want) {
    return std::to_string(got.size()) + " records, " + std::to_string(Differ(got, want)) +
           " keys differ";
}

// That a store holding `records` records takes another session and verifies
// after it; what is wrong, or nothing.
std::string CarriesOn(Env *env, const std::string &base, size_t records,
                      Unclosed unclosed = Unclosed::kRefuse) {
    const Records more = {{"zz/after the power came back", Value(9999, 9)}};
    if (ASlotIsTorn(env, base)) unclosed = Unclosed::kRecover;
    Status s = Session(env, base, more, unclosed);
    if (!s.ok()) return "a session after the cut: " + s.ToString();
    uint64_t counted = 0;
    s = Store::Verify(env, base, &counted);
    if (!s.ok()) return "verify after a session: " + s.ToString();
    if (counted != records + 1) {
        return "after a session: " + std::to_string(counted) + " records, want " +
               std::to_string(records + 1);
    }
    return "";
}

// Cuts and images of one operation under one model.
struct Tally {
    long points = 0;
    long images = 0;
    long wrong = 0;
    std::vector<std::string> examples;
};

size_t Fingerprint(const Image &image) {
    size_t h = 0;
    for (const auto &[name, bytes] : image) {
        h = h * 1000003 ^ std::hash<std::string>()(name);
        h = h * 1000003 ^ std::hash<std::string>()(bytes);
    }
    return h;
}

// Runs `op` on a disk holding `start`, the power cut at its first event, then
// its second, and so on until it returns without meeting the cut; checks each
// model's image of each cut, and of the disk it leaves when done, with
// `check`, which tells what is wrong with it, or nothing. An image is checked
// once, whichever models and cuts lead to it.
void CutEverywhere(const std::string &what, const Image &start,
                   const std::function<Status(Env *)> &op,
                   const std::function<std::string(CrashEnv *)> &check) {
    const size_t kinds = std::size(kKinds);
    std::vector<Tally> tallies(kinds);
    std::vector<std::set<size_t>> seen(kinds);
    std::map<size_t, std::string> verdicts;
    for (long n = 1;; ++n) {
        CrashEnv env(start);
        env.CutAt(n);
        Status s = op(&env);
        const bool done = !env.cut();
        if (done && !s.ok()) {
            ADD_FAILURE() << what << " fails on a sound disk: " << s.ToString();
            return;
        }
        const std::string where = done ? "after it returned" : "at " + env.cut_event();
        if (!done && s.ok()) {
            ADD_FAILURE() << what << ", cut " << n << " (" << where
                          << "): the power went but the call reported success";
        }
        for (size_t k = 0; k < kinds; ++k) {
            Tally &t = tallies[k];
            ++t.points;
            for (const CutModel &model : ModelsOf(kKinds[k], env, n)) {
                Image image = env.TakeImage(model);
                const size_t print = Fingerprint(image);
                if (!seen[k].insert(print).second) continue;
                ++t.images;
                auto [verdict, fresh] = verdicts.emplace(print, "");
                if (fresh) {
                    CrashEnv after(image);
                    verdict->second = check(&after);
                }
                const std::string &wrong = verdict->second;
                if (wrong.empty()) continue;
                ++t.wrong;
                if (t.examples.size() < 3)
                    t.examples.push_back("cut " + std::to_string(n) + " (" + where + "): " + wrong);
            }
        }
        if (done) break;
    }
    for (size_t k = 0; k < kinds; ++k) {
        const Tally &t = tallies[k];
        std::cout << "[ power   ] " << what << ", " << KindName(kKinds[k]) << ": " << t.points
                  << " cut points, " << t.images << " distinct images, " << t.wrong << " wrong\n";
        if (t.wrong == 0) continue;
        std::string examples;
        for (const auto &e : t.examples) examples += "\n  " + e;
        ADD_FAILURE() << what << ", model " << KindName(kKinds[k]) << ": " << t.wrong << " of "
                      << t.images << " images wrong, such as:" << examples;
    }
}

// The disk a power cut would leave once `env` has synced everything.
Image Durable(const CrashEnv &env) {
    return env.TakeImage({});
}

// The stores the sessions start from: s0 holds `first`, put in key order in
// one session; s1 adds keys between its keys and replaces some records,
// freeing the pages it copied, which the next session then reuses.
struct Stores {
    Records first, second, third;  // before session 1, after it, after session 2
    Records puts1, puts2;
    Image s0, s1;
};

Stores MakeStores(uint32_t version) {
    {
        Stores s;
        for (int i = 0; i < 240; i += 2) s.first[Key(i)] = Value(i, 0);
        // New keys between the old ones split full leaves; replaced records
        // change size, some keep it (written in place on the fresh copy).
        for (int i = 1; i < 240; i += 8) s.puts1[Key(i)] = Value(i, 1);
        for (int i = 0; i < 240; i += 10) s.puts1[Key(i)] = Value(i, 1);
        for (int i = 4; i < 240; i += 50) s.puts1[Key(i)] = Value(i, 0);
        for (int i = 6; i < 240; i += 10) s.puts2[Key(i)] = Value(i, 2);
        for (int i = 240; i < 256; ++i) s.puts2[Key(i)] = Value(i, 2);
        s.second = s.first;
        for (const auto &[k, v] : s.puts1) s.second[k] = v;
        s.third = s.second;
        for (const auto &[k, v] : s.puts2) s.third[k] = v;

        CrashEnv env;
        CreateOptions options = SmallPages();
        options.format_version = version;
        Status st = Store::Create(&env, kBase, kRegistryLayout, options);
        if (st.ok()) st = Session(&env, kBase, s.first);
        if (st.ok()) s.s0 = Durable(env);
        CrashEnv env1(s.s0);
        if (st.ok()) st = Session(&env1, kBase, s.puts1);
        if (st.ok()) s.s1 = Durable(env1);
        EXPECT_TRUE(st.ok()) << st.ToString();
        return s;
    }
}

const Stores &Start() {
    static const Stores stores = MakeStores(kFormatVersion);
    return stores;
}

std::vector<std::string> NamesOf(CrashEnv *env, const std::string &base) {
    std::vector<std::string> out;
    for (const auto &name : env->Names()) {
        if (name.compare(0, base.size(), base) == 0) out.push_back(name);
    }
    return out;
}

TEST(PowerLoss, Create) {
    auto check = [](CrashEnv *env) -> std::string {
        // Either no store, and a creation goes through at once, or the whole
        // empty one.
        Records got;
        Status s = ReadRecords(env, kBase, &got);
        if (s.code() == VMX_NOT_FOUND) {
            s = Store::Create(env, kBase, kRegistryLayout, SmallPages());
            if (!s.ok()) return "no store, yet creating it: " + s.ToString();
            s = ReadRecords(env, kBase, &got);
        }
        if (!s.ok()) return "open: " + s.ToString();
        if (!got.empty()) return std::to_string(got.size()) + " records in a new store";
        uint64_t counted = 0;
        s = Store::Verify(env, kBase, &counted);
        if (!s.ok()) return "verify: " + s.ToString();
        return CarriesOn(env, kBase, 0);
    };
    CutEverywhere(
        "create", {},
        [](Env *env) { return Store::Create(env, kBase, kRegistryLayout, SmallPages()); }, check);
}

// A session's records are all there or none is, whatever the power cut hit.
void CheckSession(const std::string &what, const Image &start, const Records &before,
                  const Records &puts, const Records &after) {
    CutEverywhere(
        what, start, [&](Env *env) { return Session(env, kBase, puts); },
        [&](CrashEnv *env) -> std::string {
            Records got;
            Status s = ReadRecords(env, kBase, &got);
            if (!s.ok()) return "open: " + s.ToString();
            if (got != before && got != after) {
                return std::to_string(got.size()) + " records, " +
                       std::to_string(Differ(got, before)) +
                       " keys differ from the state before, " + std::to_string(Differ(got, after)) +
                       " from the state after";
            }
            return CarriesOn(env, kBase, got.size());
        });
}

TEST(PowerLoss, SessionThatSplitsPages) {
    const Stores &s = Start();
    CheckSession("first session", s.s0, s.first, s.puts1, s.second);
}

TEST(PowerLoss, SessionThatReusesFreedPages) {
    const Stores &s = Start();
    CheckSession("second session", s.s1, s.second, s.puts2, s.third);
}

// The commit point itself garbled: every byte of a session's pages is on the
// disk, and the first copy of its commit slot holds the start of the new
// commit (its header, the first of its fields) over the rest of what the
// slot held: the session's open mark, or an older commit when the mark was
// lost. A disk that tears inside a sector leaves that with the slot's copy
// as it was before the commit (the copy is written once the slot is
// durable); damage at rest to the newest commit leaves it with the copy of
// the new commit. Either way the store opens plainly, at the state the copy
// names. Only when the copy is garbled too does the store say the session
// may not have closed: it is never opened at the state before as if nothing
// had happened, and the recover flag opens the state before, from which it
// carries on.
TEST(PowerLoss, AGarbledCommitIsNeverTakenForACleanStore) {
    const Stores &s = Start();
    struct Case {
        const char *what;
        const Image *start;
        const Records *puts, *before, *after;
        bool mark_landed;
    } cases[] = {
        {"first session, mark on disk", &s.s0, &s.puts1, &s.first, &s.second, true},
        {"first session, mark lost", &s.s0, &s.puts1, &s.first, &s.second, false},
        {"second session, mark on disk", &s.s1, &s.puts2, &s.second, &s.third, true},
        {"second session, mark lost", &s.s1, &s.puts2, &s.second, &s.third, false},
    };
    enum class Copy { kOfTheCommit, kAsBefore, kGarbled };
    const std::string meta = kBase + ".ism";
    const size_t page = 1024;
    for (const Case &c : cases) {
        for (Copy copy : {Copy::kOfTheCommit, Copy::kAsBefore, Copy::kGarbled}) {
            SCOPED_TRACE(std::string(c.what) + (copy == Copy::kOfTheCommit ? ", copy of the commit"
                                                : copy == Copy::kAsBefore  ? ", copy as before"
                                                                           : ", copy garbled"));
            // The slot the commit goes to: the page of .ism the session
            // changed.
            CrashEnv env(*c.start);
            ASSERT_TRUE(Session(&env, kBase, *c.puts).ok());
            Image image = Durable(env);
            const std::string &old_meta = c.start->at(meta);
            std::string &new_meta = image.at(meta);
            size_t slot = 0;
            for (size_t n : {1, 2}) {
                if (old_meta.compare(n * page, page, new_meta, n * page, page) != 0) slot = n;
            }
            ASSERT_NE(slot, 0u);
            const size_t copy_at = SlotCopyPage(static_cast<uint32_t>(slot)) * page;
            ASSERT_EQ(new_meta.compare(slot * page, page, new_meta, copy_at, page), 0);
            // Under the commit's first half: the mark the session opened with
            // (the commit's own slot as it stood before the commit, which a
            // plain open for writing makes), or the slot's older content.
            std::string under = old_meta.substr(slot * page, page);
            if (c.mark_landed) {
                CrashEnv opened(*c.start);
                std::unique_ptr<Store> store;
                ASSERT_TRUE(
                    Store::Open(&opened, kBase, Access::kReadWrite, Unclosed::kRefuse, &store)
                        .ok());
                CutModel landed;
                landed.writes = CutModel::Writes::kGarbled;  // no write in flight: all land
                under = opened.TakeImage(landed).at(meta).substr(slot * page, page);
                ASSERT_NE(under, old_meta.substr(slot * page, page));
                store.reset();  // dropped without Close: the mark stays
            }
            const size_t landed = 48;  // to the middle of the root's page number
            new_meta.replace(slot * page + landed, page - landed, under, landed, page - landed);
            if (copy == Copy::kAsBefore) new_meta.replace(copy_at, page, old_meta, copy_at, page);
            if (copy == Copy::kGarbled) {
                new_meta.replace(copy_at + landed, page - landed, old_meta, copy_at + landed,
                                 page - landed);
            }

            CrashEnv after(image);
            Records got;
            if (copy != Copy::kGarbled) {
                ASSERT_TRUE(ReadRecords(&after, kBase, &got).ok());
                const Records &want = copy == Copy::kOfTheCommit ? *c.after : *c.before;
                EXPECT_TRUE(got == want) << Describe(got, want);
                uint64_t counted = 0;
                EXPECT_TRUE(Store::Verify(&after, kBase, &counted).ok());
                EXPECT_EQ(CarriesOn(&after, kBase, got.size()), "");
                continue;
            }
            std::unique_ptr<Store> store;
            Status opened = Store::Open(&after, kBase, Access::kRead, Unclosed::kRefuse, &store);
            EXPECT_EQ(opened.code(), VMX_NOT_CLOSED) << opened.ToString();
            store.reset();
            uint64_t counted = 0;
            EXPECT_EQ(Store::Verify(&after, kBase, &counted).code(), VMX_NOT_CLOSED);
            ASSERT_TRUE(ReadRecords(&after, kBase, &got, Unclosed::kRecover).ok());
            EXPECT_TRUE(got == *c.before) << Describe(got, *c.before);
            EXPECT_EQ(CarriesOn(&after, kBase, got.size(), Unclosed::kRecover), "");
        }
    }
}

// The copies of the commit slots are version 3's alone: versions 1 and 2
// keep three pages of .ism, and a commit slot torn there still wants the
// recover flag. In each version a byte of the newest commit's slot is
// changed, as a write torn in flight or damage at rest would leave it.
TEST(PowerLoss, OnlyVersion3CopiesTheCommitSlots) {
    const size_t page = 1024;
    const std::string meta = kBase + ".ism";
    for (uint32_t version : {1u, 2u, 3u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        CrashEnv env;
        CreateOptions options = SmallPages();
        options.format_version = version;
        ASSERT_TRUE(Store::Create(&env, kBase, kRegistryLayout, options).ok());
        const Records puts = {{"a", Value(1, 1)}, {"b", Value(2, 1)}};
        ASSERT_TRUE(Session(&env, kBase, puts).ok());
        Image image = Durable(env);
        EXPECT_EQ(image.at(meta).size(), MetaPages(version) * page);
        // Generation 2, the session's commit, lives in slot 2.
        image.at(meta)[2 * page + 100] ^= 0x5A;
        CrashEnv after(image);
        std::unique_ptr<Store> store;
        Status opened = Store::Open(&after, kBase, Access::kRead, Unclosed::kRefuse, &store);
        if (!CopiesSlots(version)) {
            EXPECT_EQ(opened.code(), VMX_NOT_CLOSED) << opened.ToString();
            continue;
        }
        ASSERT_TRUE(opened.ok()) << opened.ToString();
        EXPECT_EQ(store->records(), puts.size());
        EXPECT_EQ(store->Info().generation, 2u);
    }
}

// Deletes that empty leaves, then branches, so that branches left with one
// child go to their siblings; then puts that take the pages freed. Whatever
// the cut hit, the store holds the state before or after, and every page is
// in the tree or free (Verify, in CarriesOn).
TEST(PowerLoss, SessionThatDeletes) {
    const Stores &s = Start();
    std::vector<std::string> deletes;
    for (int i = 20; i < 200; ++i) deletes.push_back(Key(i));
    deletes.push_back("no such key");
    Records puts;
    for (int i = 300; i < 310; ++i) puts[Key(i)] = Value(i, 3);
    Records after = s.second;
    for (const auto &key : deletes) after.erase(key);
    for (const auto &[k, v] : puts) after[k] = v;
    auto session = [&](Env *env) -> Status {
        std::unique_ptr<Store> store;
        VBIS_RETURN_IF_ERROR(
            Store::Open(env, kBase, Access::kReadWrite, Unclosed::kRefuse, &store, kCachePages));
        for (const auto &key : deletes) {
            Status st = store->Delete(key);
            if (!st.ok() && st.code() != VMX_NOT_FOUND) {
                store->Close();
                return st;
            }
        }
        for (const auto &[key, record] : puts) {
            auto block = record.Block();
            Status st = store->Put(key, block.data(), VMX_PUT_UPSERT);
            if (!st.ok()) {
                store->Close();
                return st;
            }
        }
        return store->Close();
    };
    // Without a cut the session gets to the state after it.
    {
        CrashEnv env(s.s1);
        ASSERT_TRUE(session(&env).ok());
        Records got;
        ASSERT_TRUE(ReadRecords(&env, kBase, &got).ok());
        ASSERT_EQ(got, after);
        ASSERT_LT(after.size() + 50, s.second.size());
    }
    CutEverywhere("deleting session", s.s1, session, [&](CrashEnv *env) -> std::string {
        Records got;
        Status st = ReadRecords(env, kBase, &got);
        if (!st.ok()) return "open: " + st.ToString();
        if (got != s.second && got != after) return Describe(got, after);
        return CarriesOn(env, kBase, got.size());
    });
}

// A program that stopped mid-session leaves its open mark in the OS's cache,
// never synced; the next session, a plain open for writing, must not write
// over the older slot while that mark is the only copy of the state that may
// reach the disk.
TEST(PowerLoss, SessionThatRecoversFromOneThatNeverClosed) {
    const Stores &s = Start();
    CutEverywhere(
        "recovering session", s.s1,
        [&](Env *env) {
            {
                std::unique_ptr<Store> killed;
                VBIS_RETURN_IF_ERROR(Store::Open(env, kBase, Access::kReadWrite, Unclosed::kRefuse,
                                                 &killed, kCachePages));
                for (const auto &[key, record] : s.puts2) {
                    auto block = record.Block();
                    VBIS_RETURN_IF_ERROR(killed->Put(key, block.data(), VMX_PUT_UPSERT));
                }
            }  // gone without Close, as a killed process goes
            return Session(env, kBase, s.puts2);
        },
        [&](CrashEnv *env) -> std::string {
            Records got;
            Status st = ReadRecords(env, kBase, &got);
            if (!st.ok()) return "open: " + st.ToString();
            if (got != s.second && got != s.third) return Describe(got, s.third);
            return CarriesOn(env, kBase, got.size());
        });
}

TEST(PowerLoss, Kill) {
    const Stores &s = Start();
    auto check = [&](CrashEnv *env) -> std::string {
        // Corrupt is not accepted midway: the kill removes .ism and syncs the
        // directory before it touches the rest, so while .ism is there so is
        // the whole store, and once it is gone the name is no store
        // (NotFound), whatever of the other files the cut left.
        Records got;
        Status s1 = ReadRecords(env, kBase, &got);
        if (s1.ok()) {
            if (got != s.second) return "the store left: " + Describe(got, s.second);
            uint64_t counted = 0;
            Status v = Store::Verify(env, kBase, &counted);
            if (!v.ok()) return "the store left: verify: " + v.ToString();
        } else if (s1.code() != VMX_NOT_FOUND) {
            return "open: " + s1.ToString();
        }
        Status again = Store::Kill(env, kBase);
        if (!again.ok() && !(s1.code() == VMX_NOT_FOUND && again.code() == VMX_NOT_FOUND))
            return "killing it again: " + again.ToString();
        std::string left;
        for (const auto &name : NamesOf(env, kBase)) left += " " + name;
        if (!left.empty()) return "left after killing it again:" + left;
        s1 = ReadRecords(env, kBase, &got);
        if (s1.code() != VMX_NOT_FOUND) return "open after the kill: " + s1.ToString();
        return "";
    };
    CutEverywhere(
        "kill", s.s1, [](Env *env) { return Store::Kill(env, kBase); }, check);
}

TEST(PowerLoss, Rename) {
    const Stores &s = Start();
    const std::string to = "/disk/t";
    auto check = [&](CrashEnv *env) -> std::string {
        Records a, b;
        Status sa = ReadRecords(env, kBase, &a), sb = ReadRecords(env, to, &b);
        const std::string state = "from: " + sa.ToString() + ", to: " + sb.ToString();
        const bool from_whole = sa.ok() && a == s.second, to_whole = sb.ok() && b == s.second;
        if (sa.ok() && !from_whole) return "from holds " + Describe(a, s.second);
        if (sb.ok() && !to_whole) return "to holds " + Describe(b, s.second);
        if (from_whole && sb.code() != VMX_NOT_FOUND) return state;
        if (to_whole && sa.code() != VMX_NOT_FOUND) return state;
        // Halfway (neither opens) or not yet started: a rename finishes it.
        if (!to_whole) {
            Status r = Store::Rename(env, kBase, to);
            if (!r.ok()) return state + "; renaming again: " + r.ToString();
        }
        sa = ReadRecords(env, kBase, &a);
        sb = ReadRecords(env, to, &b);
        if (sa.code() != VMX_NOT_FOUND || !sb.ok() || b != s.second)
            return state + "; after the rename, from: " + sa.ToString() + ", to: " + sb.ToString();
        return CarriesOn(env, to, b.size());
    };
    CutEverywhere(
        "rename", s.s1, [&](Env *env) { return Store::Rename(env, kBase, to); }, check);
}

// A write the disk acknowledges and never makes, each write of a session in
// turn (its pages, its free list, its open mark and its commit), the power
// staying on: the store must then open at the state after the session, or
// report what is wrong, never hand out a record of another state as valid.
// From version 3 on, every reference names the generation of its page, so a
// page left as it was before the lost write is caught where it is read.
// What a generation cannot tell is a page written twice in one session (the
// cache wrote it out, then it changed again) whose second write is lost:
// both copies carry the session's generation; those are counted apart. With
// a cache that holds the session, every page is written once but the commit
// slot, which holds the session's open mark before its commit: a lost write
// of the commit leaves the mark, a session that never ended, unless the
// slot's copy holds the commit (version 3 on).
// Version 2 stores go through the same writes, for the counts only.
struct LostWrites {
    int tried = 0, caught = 0, intact = 0, wrong = 0, written_twice = 0;
};

void LoseEachWrite(uint32_t version, const char *what, const Image &start, const Records &puts,
                   const Records &after_session, size_t cache_pages, LostWrites *count) {
    // The cache evicts at random: each run has writes of its own.
    for (size_t lost = 1;; ++lost) {
        CrashEnv env(start);
        env.LoseWrite(lost);
        ASSERT_TRUE(Session(&env, kBase, puts, Unclosed::kRefuse, cache_pages).ok());
        const std::vector<CrashEnv::WriteAt> &writes = env.writes();
        if (lost > writes.size()) break;
        ++count->tried;
        CrashEnv after(Durable(env));
        std::unique_ptr<Store> store;
        Status st = Store::Open(&after, kBase, Access::kRead, Unclosed::kRefuse, &store);
        Records got;
        if (st.ok()) {
            std::vector<unsigned char> block(Record().Block().size());
            const char *key = nullptr;
            for (st = store->First(&key, block.data()); st.ok();
                 st = store->Next(&key, block.data())) {
                got[key] = Record::FromBlock(block.data());
            }
        }
        // What was read must be of the state after, all of it unless a call
        // failed.
        bool right = true;
        for (const auto &[key, record] : got) {
            right = right && after_session.count(key) != 0 && after_session.at(key) == record;
        }
        const bool failed = !st.ok() && st.code() != VMX_NOT_FOUND;
        if (!failed) right = right && got == after_session;
        if (right) {
            ++(failed ? count->caught : count->intact);
            continue;
        }
        ++count->wrong;
        const CrashEnv::WriteAt &w = writes[lost - 1];
        bool twice = false;
        for (size_t i = 0; i + 1 < lost; ++i) {
            twice = twice || (writes[i].path == w.path && writes[i].offset == w.offset);
        }
        count->written_twice += twice;
        if (version >= 3 && !twice) {
            ADD_FAILURE() << what << ": write " << lost << " of " << writes.size() << " lost ("
                          << w.path << " at " << w.offset << "): " << Describe(got, after_session);
        }
    }
}

TEST(PowerLoss, AWriteTheDiskNeverMadeIsCaughtOrHarmless) {
    for (uint32_t version : {2u, kFormatVersion}) {
        const Stores s = MakeStores(version);
        const struct {
            const char *what;
            const Image *start;
            const Records *puts, *after;
        } sessions[] = {
            {"first session", &s.s0, &s.puts1, &s.second},
            {"second session", &s.s1, &s.puts2, &s.third},
        };
        for (const auto &session : sessions) {
            for (const size_t cache_pages : {size_t{0}, kCachePages}) {
                LostWrites count;
                LoseEachWrite(version, session.what, *session.start, *session.puts, *session.after,
                              cache_pages, &count);
                std::cout << "[ power   ] version " << version << ", " << session.what
                          << (cache_pages == 0 ? "" : ", small cache")
                          << ", a write lost: " << count.tried << " writes, " << count.caught
                          << " caught, " << count.intact << " harmless, " << count.wrong
                          << " wrong (" << count.written_twice << " of a page written twice)\n";
                if (cache_pages == 0 && CopiesSlots(version)) {
                    EXPECT_EQ(count.written_twice, 0);
                }
            }
        }
    }
}

}  // namespace
}  // namespace vbis::test
