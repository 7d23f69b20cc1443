// The workload that store_bench and store_rss share: records shaped like the
// registry's (a short name, three empty texts, two integers, one empty text)
// under N distinct random-looking keys of 8 to 16 bytes.
//
// The writes are 1.5 * N upserts in two passes: first every key in index
// order 0, 1, ..., N - 1 (an order unrelated to the keys' byte order), then
// every other key again (indices 0, 2, 4, ...) with a changed record, which
// must win. Everything is a pure function of the index, so every run and every
// engine sees the same keys, records and orders, and a program can make them
// one at a time without holding a list.

#ifndef BENCH_WORKLOAD_H
#define BENCH_WORKLOAD_H

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bench {

// The registry's layout: keys up to 40 bytes; name, three texts, two
// integers, one text.
inline constexpr char kRegistryLayout[] = "x40$,$,$,$,%,%,$";

// Room for the longest key and its NUL.
inline constexpr std::size_t kKeySlot = 17;

// A bijection on [0, 2^40): the key of index i starts with the seven base-62
// digits of Scramble(i), so no two indices below 2^40 share a key, and the
// keys' order has nothing to do with the indices' order.
inline uint64_t Scramble(uint64_t x) {
    constexpr uint64_t kMask = (uint64_t{1} << 40) - 1;
    x = (x * 0x9E3779B97Full) & kMask;
    x ^= x >> 21;
    x = (x * 0xC2B2AE3D27ull) & kMask;
    x ^= x >> 19;
    x = (x * 0x165667B19Full) & kMask;
    x ^= x >> 23;
    return x;
}

// Writes the key of index `i` and its NUL into `out` (kKeySlot bytes);
// returns its length.
inline std::size_t KeyOf(uint64_t i, char *out) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t unique = Scramble(i);
    for (int digit = 0; digit < 7; ++digit) {
        out[digit] = kAlphabet[unique % 62];
        unique /= 62;
    }
    // The tail only varies the length, 8 to 16 bytes in all; its 64 bits
    // (splitmix64's finalizer) give the length and up to ten more digits.
    uint64_t tail = i + 0x9E3779B97F4A7C15ull;
    tail = (tail ^ (tail >> 30)) * 0xBF58476D1CE4E5B9ull;
    tail = (tail ^ (tail >> 27)) * 0x94D049BB133111EBull;
    tail ^= tail >> 31;
    const std::size_t length = 8 + tail % 9;
    tail /= 9;
    for (std::size_t at = 7; at < length; ++at) {
        out[at] = kAlphabet[tail % 62];
        tail /= 62;
    }
    out[length] = '\0';
    return length;
}

// The fields of a record. The name lives in the struct, so making a record
// allocates nothing.
struct RegistryFields {
    char name[32] = {};
    std::size_t name_length = 0;
    int16_t first = 0;
    int16_t second = 0;
};

// The field `first` of the record of index `i` in `version`.
inline int16_t FirstOf(uint64_t i, int version) {
    return static_cast<int16_t>(i % 1000 + (version == 1 ? 1000 : 0));
}

// The record that upsert `version` (0: the first pass, 1: the second) writes
// under the key of index `i`. The second version differs in its name and in
// `first`, which is what a reader checks to see that the later record won.
inline RegistryFields FieldsOf(uint64_t i, int version = 0) {
    RegistryFields fields;
    char *end = fields.name + sizeof fields.name - 1;
    char *at = std::strcpy(fields.name, "Ditta ") + 6;
    at = std::to_chars(at, end, i).ptr;
    if (version == 1) at = std::strcpy(at, " bis") + 4;
    *at = '\0';
    fields.name_length = static_cast<std::size_t>(at - fields.name);
    fields.first = FirstOf(i, version);
    fields.second = static_cast<int16_t>(i % 7);
    return fields;
}

// How many upserts the workload makes for `n` keys, and which index and
// version upsert number `j` writes.
inline uint64_t UpsertCount(uint64_t n) {
    return n + (n + 1) / 2;
}
inline uint64_t UpsertIndex(uint64_t n, uint64_t j) {
    return j < n ? j : 2 * (j - n);
}
inline int UpsertVersion(uint64_t n, uint64_t j) {
    return j < n ? 0 : 1;
}

// The version of the record under index `i` once all upserts are done.
inline int FinalVersion(uint64_t i) {
    return i % 2 == 0 ? 1 : 0;
}

// The record block for our store: texts as pointers, no padding, written by
// offsets as the C interface defines it.
class RegistryBlock {
  public:
    static constexpr std::size_t kSize = 5 * sizeof(const char *) + 2 * sizeof(int16_t);
    static constexpr std::size_t kFirstAt = 4 * sizeof(const char *);

    // The block points into `fields`, which must outlive its use.
    void Set(const RegistryFields &fields) {
        static const char kEmpty[] = "";
        std::size_t at = 0;
        PutText(at, fields.name);
        PutText(at, kEmpty);
        PutText(at, kEmpty);
        PutText(at, kEmpty);
        PutInt(at, fields.first);
        PutInt(at, fields.second);
        PutText(at, kEmpty);
    }
    void *data() { return bytes_; }

    // The fields of a block filled by the library; Text takes the number
    // of a text field of the layout: 0 to 3, or 6.
    const char *Text(int field) const {
        const char *text;
        const std::size_t at = field < 4 ? field * sizeof text : kFirstAt + 4;
        std::memcpy(&text, bytes_ + at, sizeof text);
        return text;
    }
    int16_t First() const { return Int(kFirstAt); }
    int16_t Second() const { return Int(kFirstAt + sizeof(int16_t)); }

  private:
    void PutText(std::size_t &at, const char *text) {
        std::memcpy(bytes_ + at, &text, sizeof text);
        at += sizeof text;
    }
    void PutInt(std::size_t &at, int16_t value) {
        std::memcpy(bytes_ + at, &value, sizeof value);
        at += sizeof value;
    }
    int16_t Int(std::size_t at) const {
        int16_t value;
        std::memcpy(&value, bytes_ + at, sizeof value);
        return value;
    }

    unsigned char bytes_[kSize] = {};
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/store_bench.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        path_ = pattern;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path &path() const { return path_; }

    // Bytes in all the files below the directory.
    uint64_t DiskBytes() const {
        uint64_t total = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(path_)) {
            if (entry.is_regular_file()) total += entry.file_size();
        }
        return total;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace bench

#endif  // BENCH_WORKLOAD_H
