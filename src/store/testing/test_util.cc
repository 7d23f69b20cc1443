/*
 * Test helpers that drive the store through its C interface, which takes every argument by
 * pointer, so each wrapper copies its values into locals first. Record::Block packs a record into
 * the caller's block as raw text pointers and int16 values, and FromBlock reads them back into
 * strings. MakeStore and ReadAll use these to write a map of records in one session and to read it
 * back in key order.
 */
#include "testing/test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vbis::test {

// std::filesystem alone, as on every system: create_directory fails on a
// name that exists, so a name another run took is never shared.
TempDir::TempDir() {
    // Names are random so that runs rarely meet. create_directory returns false with no error for
    // a name that exists, so only that case tries again, up to 100 times, and a real error throws
    // at once.
    std::random_device rd;
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "vbis-test-%08x", static_cast<unsigned>(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(parent / name, ec)) {
            dir_ = (parent / name).string();
            return;
        }
        if (ec) throw std::runtime_error("cannot make a directory in " + parent.string());
    }
    throw std::runtime_error("no free directory name in " + parent.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

std::vector<unsigned char> Record::Block() const {
    // Seven fields of kRegistryLayout are packed with no padding: five text pointers and two int16
    // values, 5 * 8 + 4 = 44 bytes on a 64-bit build. The pointers refer to this object's strings,
    // so the block is valid only while this Record lives unchanged.
    std::vector<unsigned char> b(5 * sizeof(const char *) + 4);
    size_t off = 0;
    auto text = [&](const std::string &s) {
        const char *p = s.c_str();
        std::memcpy(b.data() + off, &p, sizeof p);
        off += sizeof p;
    };
    auto number = [&](int16_t v) {
        std::memcpy(b.data() + off, &v, sizeof v);
        off += sizeof v;
    };
    text(name);
    text(text2);
    text(text3);
    text(text4);
    number(flag5);
    number(flag6);
    text(text7);
    return b;
}

// Reads the fields in the same order Block writes them, and assigns each pointed-to text to a
// string, so the returned Record does not depend on the block.
Record Record::FromBlock(const void *block) {
    const auto *b = static_cast<const unsigned char *>(block);
    Record r;
    size_t off = 0;
    auto text = [&](std::string *s) {
        const char *p;
        std::memcpy(&p, b + off, sizeof p);
        off += sizeof p;
        *s = p;
    };
    auto number = [&](int16_t *v) {
        std::memcpy(v, b + off, sizeof *v);
        off += sizeof *v;
    };
    text(&r.name);
    text(&r.text2);
    text(&r.text3);
    text(&r.text4);
    number(&r.flag5);
    number(&r.flag6);
    text(&r.text7);
    return r;
}

int16_t CreateStore(const std::string &base, const char *layout, int32_t page_size) {
    const char *name = base.c_str();
    int16_t kind = 2, zero = 0;
    return VmxCreate(&name, &kind, &page_size, &zero, &zero, &layout);
}

int16_t OpenStore(const std::string &base, int16_t access, int32_t *handle, int16_t flags) {
    const char *name = base.c_str();
    return VmxOpen(&name, &flags, &access, handle);
}

int16_t Put(int32_t handle, const std::string &key, const Record &record, int16_t mode) {
    const char *k = key.c_str();
    auto block = record.Block();
    return VmxPut(&handle, &k, block.data(), &mode);
}

void MakeStore(const std::string &base, const std::map<std::string, Record> &records,
               int32_t page_size) {
    ASSERT_EQ(CreateStore(base, kRegistryLayout, page_size), VMX_OK);
    int32_t h = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    for (const auto &[key, record] : records) ASSERT_EQ(Put(h, key, record), VMX_OK) << key;
    ASSERT_EQ(VmxClose(&h), VMX_OK);
}

std::map<std::string, Record> ReadAll(const std::string &base, int16_t *result, int16_t flags) {
    std::map<std::string, Record> out;
    int32_t h = 0;
    *result = OpenStore(base, VMX_ACCESS_READ, &h, flags);
    if (*result != VMX_OK) return out;
    std::vector<unsigned char> block(5 * sizeof(const char *) + 4);
    const char *key = nullptr;
    // Each call refills the key pointer and the block, so both are copied into the map before
    // VmxNext runs again.
    int16_t r = VmxFirst(&h, &key, block.data());
    // VMX_NOT_FOUND ends the walk and is then reported as VMX_OK. Any other result stops the walk
    // and is passed on, together with the records read so far.
    while (r == VMX_OK) {
        out[key] = Record::FromBlock(block.data());
        r = VmxNext(&h, &key, block.data());
    }
    *result = r == VMX_NOT_FOUND ? int16_t{VMX_OK} : r;
    VmxClose(&h);
    return out;
}

int16_t Verify(const std::string &base, int32_t *records, std::string *message) {
    const char *name = base.c_str();
    // count starts at -1, so a call that never sets it shows as -1. size tells the library that
    // text holds 512 bytes.
    int32_t count = -1, size = 512;
    char text[512] = "";
    int16_t r = VmxVerify(&name, &count, text, &size);
    if (records != nullptr) *records = count;
    if (message != nullptr) *message = text;
    return r;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string &path) {
    // symlink_status does not follow links, so a dangling symbolic link still counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

}  // namespace vbis::test
