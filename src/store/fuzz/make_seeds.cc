// Makes the fuzz targets' starting corpus: stores of several shapes written
// through the C interface (those of the older format versions created
// through the engine itself), each packed as store_files.h describes, and a
// store whose .isd is put back from the state before its last session.
//
//   make_seeds OUT_DIR
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/store.h"
#include "store_files.h"
#include "vbis4032.h"

namespace {

const char *const kRegistry = "x40$,$,$,$,%,%,$";

bool Check(int16_t r, const char *what) {
    if (r != VMX_OK) std::fprintf(stderr, "make_seeds: %s: %s\n", what, VmxResultText(r));
    return r == VMX_OK;
}

bool Create(const std::string &base, const char *layout, int32_t page_size,
            uint32_t version = vbis::kFormatVersion) {
    if (version != vbis::kFormatVersion) {
        vbis::CreateOptions options;
        options.page_size = page_size;
        options.format_version = version;
        vbis::Status s = vbis::Store::Create(vbis::Env::Default(), base, layout, options);
        return Check(static_cast<int16_t>(s.code()), "create");
    }
    const char *name = base.c_str();
    int16_t kind = 2, zero = 0;
    return Check(VmxCreate(&name, &kind, &page_size, &zero, &zero, &layout), "create");
}

bool OpenWriter(const std::string &base, int32_t *h) {
    const char *name = base.c_str();
    int16_t flags = 0, access = VMX_ACCESS_READWRITE;
    return Check(VmxOpen(&name, &flags, &access, h), "open");
}

// Puts a registry record: name, three more texts, two flags, a last text.
bool PutRegistry(int32_t h, const std::string &key, const std::string &name, int16_t flag) {
    const std::string empty, note = "n" + key;
    const char *texts[] = {name.c_str(), empty.c_str(), note.c_str(), empty.c_str()};
    const char *last = key.c_str();
    uint8_t block[5 * sizeof(const char *) + 4];
    size_t at = 0;
    for (const char *t : texts) {
        std::memcpy(block + at, &t, sizeof t);
        at += sizeof t;
    }
    int16_t flags[2] = {flag, 0};
    std::memcpy(block + at, flags, sizeof flags);
    at += sizeof flags;
    std::memcpy(block + at, &last, sizeof last);
    const char *k = key.c_str();
    int16_t mode = VMX_PUT_UPSERT;
    return Check(VmxPut(&h, &k, block, &mode), "put");
}

// A store of `count` registry records. With `every` > 0 a second session
// puts every `every`-th key again, so that pages are copied and a free list
// appears.
bool Fill(const std::string &base, int32_t page_size, int count, int every,
          uint32_t version = vbis::kFormatVersion) {
    if (!Create(base, kRegistry, page_size, version)) return false;
    int32_t h = 0;
    if (!OpenWriter(base, &h)) return false;
    for (int i = 0; i < count; ++i) {
        if (!PutRegistry(h, "k" + std::to_string(100000 + i), "company " + std::to_string(i),
                         static_cast<int16_t>(i % 3)))
            return false;
    }
    if (!Check(VmxClose(&h), "close")) return false;
    if (every <= 0) return true;
    if (!OpenWriter(base, &h)) return false;
    for (int i = 0; i < count; i += every) {
        if (!PutRegistry(h, "k" + std::to_string(100000 + i), "renamed", 2)) return false;
    }
    return Check(VmxClose(&h), "close");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUT_DIR\n");
        return 2;
    }
    const std::string out = argv[1];
    std::filesystem::create_directories(out);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vbis-seeds-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::string dir = tmpl;

    auto save = [&](const std::string &name, const vbis::fuzz::StoreFiles &files) {
        std::string bytes = vbis::fuzz::Pack(files);
        std::FILE *f = std::fopen((out + "/" + name).c_str(), "wb");
        bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f != nullptr) ok = std::fclose(f) == 0 && ok;
        return ok;
    };
    struct Seed {
        const char *name;
        std::function<bool(const std::string &)> make;
    } seeds[] = {
        {"empty", [](const std::string &b) { return Create(b, kRegistry, 1024); }},
        {"one-record",
         [](const std::string &b) {
             if (!Create(b, "$,%", 0)) return false;
             int32_t h = 0;
             if (!OpenWriter(b, &h)) return false;
             const char *k = "AD", *text = "one";
             uint8_t block[sizeof(const char *) + 2] = {};
             std::memcpy(block, &text, sizeof text);
             int16_t mode = VMX_PUT_UPSERT;
             return Check(VmxPut(&h, &k, block, &mode), "put") && Check(VmxClose(&h), "close");
         }},
        {"registry-400", [](const std::string &b) { return Fill(b, 1024, 400, 0); }},
        {"records-1k-pages", [](const std::string &b) { return Fill(b, 1024, 2500, 300); }},
        {"records-4k-pages", [](const std::string &b) { return Fill(b, 4096, 2500, 300); }},
        {"version-1-records", [](const std::string &b) { return Fill(b, 1024, 2500, 300, 1); }},
        {"version-2-records", [](const std::string &b) { return Fill(b, 1024, 2500, 300, 2); }},
    };
    bool ok = true;
    int n = 0;
    for (const auto &seed : seeds) {
        const std::string base = dir + "/s" + std::to_string(n++);
        ok = seed.make(base) && save(seed.name, vbis::fuzz::ReadStore(base)) && ok;
    }
    // A session that never closed: the files as they stand before VmxClose.
    {
        const std::string base = dir + "/unclean";
        int32_t h = 0;
        ok = Fill(base, 1024, 200, 0) && OpenWriter(base, &h) && ok;
        for (int i = 0; ok && i < 60; ++i)
            ok = PutRegistry(h, "k" + std::to_string(100000 + i * 5), "changed", 1);
        ok = ok && save("not-closed", vbis::fuzz::ReadStore(base));
        if (h != 0) VmxClose(&h);
    }
    // The .isd of the state before the last session beside the other files
    // of the last: leaves of another state where the tree points.
    {
        const std::string base = dir + "/older";
        ok = Fill(base, 1024, 2500, 300) && ok;
        const vbis::fuzz::StoreFiles before = vbis::fuzz::ReadStore(base);
        int32_t h = 0;
        ok = ok && OpenWriter(base, &h);
        for (int i = 0; ok && i < 2500; i += 300) {
            ok = PutRegistry(h, "k" + std::to_string(100000 + i), "again", 1);
        }
        ok = ok && Check(VmxClose(&h), "close");
        vbis::fuzz::StoreFiles mixed = vbis::fuzz::ReadStore(base);
        mixed[0] = before[0];
        ok = ok && save("older-isd", mixed);
    }
    // Both commit slots' first pages damaged: each slot reads from its copy.
    {
        const std::string base = dir + "/copies";
        ok = Fill(base, 1024, 400, 100) && ok;
        vbis::fuzz::StoreFiles files = vbis::fuzz::ReadStore(base);
        std::string &meta = files[vbis::kIsm];
        ok = ok && meta.size() >= 5 * 1024;
        if (ok) {
            meta[1024 + 100] ^= 0x5A;
            meta[2 * 1024 + 100] ^= 0x5A;
        }
        ok = ok && save("slots-from-copies", files);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
