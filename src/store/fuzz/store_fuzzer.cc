// A libFuzzer target: one input is the four files of a store (packed as
// store_files.h describes), which it reads, verifies and writes through the
// C interface as a program of the suite would.
//
// Built twice: as is, and with VBIS_FUZZ_SEALED, where every checksum is
// recomputed first so that damaged structure behind sound checksums reaches
// the checks. Whatever the files hold, no call may crash, a salvage makes a
// sound copy, and a store that VmxVerify accepts must behave: its reads
// agree with its count, a write session of puts and deletes on it succeeds,
// and it verifies again afterwards with the records that session left. A
// broken promise aborts, which the fuzzer reports.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "store_files.h"
#include "vbis4032.h"

#ifndef VBIS_FUZZ_SEALED
#define VBIS_FUZZ_SEALED 0
#endif

namespace {

// The scratch directory of this process, made once, removed at exit.
struct Scratch {
    std::string dir;
    std::string base;
    std::string copy;
    Scratch() {
        const char *tmp = std::getenv("TMPDIR");
        std::string root = tmp != nullptr && *tmp != '\0' ? tmp : "/dev/shm";
        if (!std::filesystem::is_directory(root)) root = "/tmp";
        std::string tmpl = root + "/vbis-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = tmpl;
        base = dir + "/s";
        copy = dir + "/c";
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

[[noreturn]] void Broken(const char *what, int16_t result) {
    std::fprintf(stderr, "broken promise: %s (result %d, %s)\n", what, result,
                 VmxResultText(result));
    std::abort();
}

// A record block for whatever layout the store declares, its texts owned
// here. Texts are `size` bytes in all, shared out among the text fields.
class Block {
  public:
    Block(const std::string &layout, size_t size, char fill) {
        size_t i = 0;
        if (!layout.empty() && layout[0] == 'x') {
            ++i;
            while (i < layout.size() && layout[i] >= '0' && layout[i] <= '9') ++i;
        }
        for (; i < layout.size(); ++i) {
            if (layout[i] == '$' || layout[i] == '%') fields_.push_back(layout[i]);
        }
        size_t texts = 0;
        for (char f : fields_) texts += f == '$';
        texts_.reserve(texts);
        for (size_t t = 0; t < texts; ++t) {
            size_t n = size / texts + (t < size % texts ? 1 : 0);
            texts_.emplace_back(n, static_cast<char>(fill + t % 7));
        }
        size_t t = 0;
        for (char f : fields_) {
            if (f == '$') {
                const char *p = texts_[t++].c_str();
                bytes_.insert(bytes_.end(), reinterpret_cast<const uint8_t *>(&p),
                              reinterpret_cast<const uint8_t *>(&p) + sizeof p);
            } else {
                int16_t v = static_cast<int16_t>(size * 31 + static_cast<size_t>(fill));
                bytes_.insert(bytes_.end(), reinterpret_cast<const uint8_t *>(&v),
                              reinterpret_cast<const uint8_t *>(&v) + sizeof v);
            }
        }
    }
    const void *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

  private:
    std::vector<char> fields_;
    std::vector<std::string> texts_;
    std::vector<uint8_t> bytes_;
};

int16_t Open(const std::string &base, int16_t flags, int16_t access, int32_t *h) {
    const char *name = base.c_str();
    return VmxOpen(&name, &flags, &access, h);
}

int16_t Verify(const std::string &base, int32_t *records) {
    const char *name = base.c_str();
    char message[256];
    int32_t size = sizeof message;
    *records = -1;
    return VmxVerify(&name, records, message, &size);
}

bool Fine(int16_t r) {
    return r == VMX_OK || r == VMX_NOT_FOUND;
}

// What a reading session saw.
struct Seen {
    std::vector<std::string> keys;  // a few of them
};

// Reads the store as a reader does. With `sound` every result must be as
// for an intact store.
Seen Read(const std::string &base, bool sound, int32_t verified_count) {
    Seen seen;
    int32_t h = 0;
    int16_t r = Open(base, 0, VMX_ACCESS_READ, &h);
    if (r != VMX_OK) {
        if (sound) Broken("opening a verified store for reading", r);
        return seen;
    }
    int32_t count = -1, size = 0;
    r = VmxCount(&h, &count);
    if (sound && (r != VMX_OK || count != verified_count)) Broken("count", r);
    r = VmxRecordSize(&h, &size);
    VmxStoreInfo info{};
    int16_t ri = VmxInfo(&h, &info);
    if (r != VMX_OK || ri != VMX_OK || size <= 0) {
        if (sound) Broken("record size or info", r != VMX_OK ? r : ri);
        VmxClose(&h);
        return seen;
    }
    // Exactly the record's size, so that writing past it is caught.
    std::vector<uint8_t> block(static_cast<size_t>(size));
    const char *key = nullptr;
    int32_t n = 0;
    std::string previous;
    for (r = VmxFirst(&h, &key, block.data()); r == VMX_OK && n < 20000;
         r = VmxNext(&h, &key, block.data())) {
        std::string k = key;
        if (sound && n > 0 && !(previous < k)) Broken("keys out of order", r);
        if (n < 8 || n % 97 == 0) seen.keys.push_back(k);
        previous = std::move(k);
        ++n;
    }
    if (sound && (r != VMX_NOT_FOUND || n != count)) Broken("iteration", r);
    std::vector<std::string> probes = seen.keys;
    for (const char *fixed : {"AD", "YY", "zzz", "key100500", "k1500"}) probes.push_back(fixed);
    for (const auto &k : probes) {
        const char *kp = k.c_str();
        r = VmxGet(&h, &kp, block.data());
        if (sound && !Fine(r)) Broken("get", r);
    }
    for (const auto &k : seen.keys) {
        const char *kp = k.c_str();
        if (sound && VmxGet(&h, &kp, block.data()) != VMX_OK) Broken("get of a key seen", r);
    }
    r = VmxClose(&h);
    if (sound && r != VMX_OK) Broken("closing a reader", r);
    return seen;
}

// One write session: new keys, keys beside the ones seen, and keys seen
// again, with records large enough that pages split, then deletes. With
// `sound` every call must succeed; the records added less those deleted are
// counted into *added.
void Write(const std::string &base, const Seen &seen, int16_t flags, int round, bool sound,
           int32_t *added) {
    int32_t h = 0;
    int16_t r = Open(base, flags, VMX_ACCESS_READWRITE, &h);
    if (r == VMX_NOT_CLOSED && !(flags & VMX_OPEN_RECOVER)) {
        if (sound) Broken("a verified store is not closed", r);
        r = Open(base, VMX_OPEN_RECOVER, VMX_ACCESS_READWRITE, &h);
    }
    if (r != VMX_OK) {
        if (sound) Broken("opening a verified store for writing", r);
        return;
    }
    // The layout as this session found it, which need not be what a reader
    // saw before.
    VmxStoreInfo info{};
    int32_t size = 0;
    r = VmxInfo(&h, &info);
    int16_t rs = VmxRecordSize(&h, &size);
    if (r != VMX_OK || rs != VMX_OK || size <= 0) {
        if (sound) Broken("record size or info of a writer", r != VMX_OK ? r : rs);
        VmxClose(&h);
        return;
    }
    const std::string layout = info.layout;
    const auto key_max = static_cast<size_t>(info.key_max > 0 ? info.key_max : 1);
    std::vector<uint8_t> got(static_cast<size_t>(size));

    std::vector<std::string> keys;
    for (int i = 0; i < 24; ++i)
        keys.push_back("f" + std::to_string(round) + std::to_string(i * 7919 % 1000));
    for (const auto &k : seen.keys) {
        keys.push_back(k);
        keys.push_back(k + "0");
    }
    std::set<std::string> distinct;
    int i = 0;
    for (auto k : keys) {
        if (k.size() > key_max) k.resize(key_max);
        const char *kp = k.c_str();
        Block block(layout, static_cast<size_t>(8 + (i * 37 + round * 11) % 90),
                    static_cast<char>('a' + i % 20));
        ++i;
        bool present = VmxGet(&h, &kp, got.data()) == VMX_OK;
        int16_t mode = i % 5 == 3 ? VMX_PUT_INSERT : i % 5 == 4 ? VMX_PUT_UPDATE : VMX_PUT_UPSERT;
        r = VmxPut(&h, &kp, block.data(), &mode);
        int16_t expected = mode == VMX_PUT_INSERT && present    ? int16_t{VMX_EXISTS}
                           : mode == VMX_PUT_UPDATE && !present ? int16_t{VMX_NOT_FOUND}
                                                                : int16_t{VMX_OK};
        // A layout of many fields may make a record too long for the page.
        if (sound && r != expected && r != VMX_BAD_ARGUMENT) Broken("put", r);
        if (r == VMX_OK && !present && distinct.insert(k).second) ++*added;
    }
    // Then deletes: every other key seen, some of those just put, and one
    // that is most likely absent, so that pages empty and the tree shrinks.
    std::vector<std::string> gone;
    for (size_t j = 0; j < seen.keys.size(); j += 2) gone.push_back(seen.keys[j]);
    for (size_t j = 0; j < 24; j += 3) gone.push_back(keys[j]);
    gone.push_back("gone" + std::to_string(round));
    for (auto k : gone) {
        if (k.size() > key_max) k.resize(key_max);
        const char *kp = k.c_str();
        bool present = VmxGet(&h, &kp, got.data()) == VMX_OK;
        r = VmxDelete(&h, &kp);
        if (sound && r != (present ? VMX_OK : VMX_NOT_FOUND)) Broken("delete", r);
        if (r == VMX_OK) --*added;
    }
    r = VmxClose(&h);
    if (sound && r != VMX_OK) Broken("closing a writer", r);
}

// Salvages the store into `copy`: whatever the files hold, it fails cleanly
// or makes a sound store of what it copied, and from a verified store it
// copies every record and skips nothing.
void Salvage(const std::string &base, const std::string &copy, bool sound, int32_t count) {
    const char *from = base.c_str(), *to = copy.c_str();
    VmxKill(&to);
    VmxSalvageCounts counts{};
    char report[512];
    const int32_t size = sizeof report;
    int16_t r = VmxSalvage(&from, &to, &counts, report, &size);
    if (r != VMX_OK) {
        if (sound) Broken("salvaging a verified store", r);
        return;
    }
    int32_t copied = -1;
    r = Verify(copy, &copied);
    // A key found twice counts twice among those copied.
    if (r != VMX_OK || copied > counts.records_copied) Broken("verifying a salvaged copy", r);
    if (sound && (copied != count || counts.pages_skipped != 0 || counts.records_skipped != 0))
        Broken("salvage skipped part of a verified store", r);
    VmxKill(&to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Scratch scratch;
    vbis::fuzz::StoreFiles files = vbis::fuzz::Unpack(data, size);
    if (VBIS_FUZZ_SEALED) vbis::fuzz::Reseal(&files);
    if (!vbis::fuzz::WriteStore(scratch.base, files)) {
        std::perror("writing the store");
        std::abort();
    }

    int32_t count = -1;
    const bool sound = Verify(scratch.base, &count) == VMX_OK;
    Seen seen = Read(scratch.base, sound, count);
    Salvage(scratch.base, scratch.copy, sound, count);

    // A session as the store is, then one that recovers; the second finds
    // what the first left.
    int32_t added = 0;
    for (int round = 0; round < 2; ++round) {
        Write(scratch.base, seen, round == 0 ? 0 : VMX_OPEN_RECOVER, round, sound, &added);
        int32_t after = -1;
        int16_t r = Verify(scratch.base, &after);
        if (sound && (r != VMX_OK || after != count + added)) Broken("verify after writing", r);
    }
    Read(scratch.base, sound, count + added);
    return 0;
}
