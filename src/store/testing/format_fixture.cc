// format_fixture DIR: writes the same few stores into DIR on every system,
// through the public C interface alone, for the test that reads the stores one
// system made with the storetool of the other (cross_system_test.sh).
//
// The stores cover what the files must carry unchanged between systems: two
// layouts, the smallest and the default page size, trees several pages deep,
// keys and texts with bytes from 0x80 up, negative integers, several write
// sessions, and a last session that never closed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vbis4032.h"

namespace {

// A field of a record block: a text or a 16-bit integer.
struct Field {
    bool text;
    std::string s;
    int16_t n;
};

std::vector<unsigned char> Block(const std::vector<Field> &fields) {
    std::vector<unsigned char> block;
    for (const Field &f : fields) {
        size_t at = block.size();
        if (f.text) {
            const char *p = f.s.c_str();
            block.resize(at + sizeof p);
            std::memcpy(block.data() + at, &p, sizeof p);
        } else {
            block.resize(at + sizeof f.n);
            std::memcpy(block.data() + at, &f.n, sizeof f.n);
        }
    }
    return block;
}

[[noreturn]] void Fail(const char *what, const std::string &store, int16_t result) {
    std::fprintf(stderr, "format_fixture: %s %s: %s\n", what, store.c_str(), VmxResultText(result));
    std::exit(1);
}

class Writer {
  public:
    explicit Writer(const std::string &store) : store_(store) {
        const char *name = store_.c_str();
        const int16_t flags = 0, access = VMX_ACCESS_READWRITE;
        int16_t r = VmxOpen(&name, &flags, &access, &handle_);
        if (r != VMX_OK) Fail("open", store_, r);
    }
    void Put(const std::string &key, const std::vector<Field> &fields) {
        const char *k = key.c_str();
        std::vector<unsigned char> block = Block(fields);
        const int16_t mode = VMX_PUT_UPSERT;
        int16_t r = VmxPut(&handle_, &k, block.data(), &mode);
        if (r != VMX_OK) Fail("put into", store_, r);
    }
    void Close() {
        int16_t r = VmxClose(&handle_);
        if (r != VMX_OK) Fail("close", store_, r);
    }

  private:
    std::string store_;
    int32_t handle_ = 0;
};

void Create(const std::string &store, const char *layout, int32_t page_size) {
    const char *name = store.c_str();
    const int16_t kind = 2, zero = 0;
    int16_t r = VmxCreate(&name, &kind, &page_size, &zero, &zero, &layout);
    if (r != VMX_OK) Fail("create", store, r);
}

// A deterministic sequence, the same on every system.
uint32_t Next(uint32_t *state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

// Texts of every byte from 0x01 to 0xff, control bytes included.
std::string Text(uint32_t *state, size_t max) {
    std::string s(Next(state) % (max + 1), '\0');
    for (char &c : s) c = static_cast<char>(1 + Next(state) % 255);
    return s;
}

std::vector<Field> RegistryRecord(uint32_t *state) {
    return {{true, Text(state, 30), 0},
            {true, Text(state, 8), 0},
            {true, "", 0},
            {true, Text(state, 3), 0},
            {false, "", static_cast<int16_t>(Next(state) % 65536 - 32768)},
            {false, "", static_cast<int16_t>(Next(state) % 2)},
            {true, Text(state, 12), 0}};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: format_fixture DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    uint32_t state = 4032;

    // The registry's layout, default pages, three sessions.
    const std::string registry = dir + "/registry";
    Create(registry, "x40$,$,$,$,%,%,$", 0);
    for (int session = 0; session < 3; ++session) {
        Writer w(registry);
        for (int i = 0; i < 1500; ++i) {
            std::string key = "k" + std::to_string(Next(&state) % 4000);
            if (i % 7 == 0) key = "\xe8" + Text(&state, 20) + "\xff";
            if (key.size() > 40) key.resize(40);
            w.Put(key, RegistryRecord(&state));
        }
        w.Close();
    }

    // Unaligned fields on the smallest pages: a deep tree.
    const std::string small = dir + "/small";
    Create(small, "%,$,%,$", 1024);
    {
        Writer w(small);
        for (int i = 0; i < 3000; ++i) {
            w.Put("s" + std::to_string(i), {{false, "", static_cast<int16_t>(-i)},
                                            {true, Text(&state, 40), 0},
                                            {false, "", static_cast<int16_t>(i * 7)},
                                            {true, Text(&state, 10), 0}});
        }
        w.Close();
    }

    // A store whose last session did not close: the program stops here.
    const std::string unclean = dir + "/unclean";
    Create(unclean, "$", 0);
    {
        Writer w(unclean);
        w.Put("a", {{true, "closed", 0}});
        w.Close();
    }
    Writer w(unclean);
    for (int i = 0; i < 500; ++i) w.Put("b" + std::to_string(i), {{true, Text(&state, 50), 0}});
    std::fflush(nullptr);
    std::_Exit(0);  // no VmxClose
}
