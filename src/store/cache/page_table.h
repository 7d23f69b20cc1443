// Open addressing over (file, page number): what the cache and the pager
// keep per page, found without a node per entry. The key sits beside its
// value, so that a probe reads nothing else; erasing shifts the later
// entries of a run back rather than leaving tombstones.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/format.h"

namespace vbis {

struct Page;

template <typename Value>
class PageKeyTable {
  public:
    // The value kept for the page, or null.
    Value *Find(StoreFile file, uint32_t number) {
        if (buckets_.empty()) return nullptr;
        const uint64_t key = Key(file, number);
        for (size_t i = Home(key); buckets_[i].key != kEmpty; i = Next(i)) {
            if (buckets_[i].key == key) return &buckets_[i].value;
        }
        return nullptr;
    }
    const Value *Find(StoreFile file, uint32_t number) const {
        return const_cast<PageKeyTable *>(this)->Find(file, number);
    }

    // Keeps `value` for the page, replacing what was kept.
    void Put(StoreFile file, uint32_t number, const Value &value) {
        if (2 * (count_ + 1) > buckets_.size()) Grow();
        const uint64_t key = Key(file, number);
        size_t i = Home(key);
        while (buckets_[i].key != kEmpty && buckets_[i].key != key) i = Next(i);
        if (buckets_[i].key == kEmpty) ++count_;
        buckets_[i] = {key, value};
    }

    // Forgets the page, which the table holds.
    void Erase(StoreFile file, uint32_t number) {
        const uint64_t key = Key(file, number);
        size_t i = Home(key);
        while (buckets_[i].key != key) {
            assert(buckets_[i].key != kEmpty);
            i = Next(i);
        }
        // Backward shift: move up every later entry of the run that may sit
        // in the hole, so that lookups never need a tombstone.
        const size_t mask = buckets_.size() - 1;
        for (size_t j = Next(i); buckets_[j].key != kEmpty; j = Next(j)) {
            const size_t home = Home(buckets_[j].key);
            // Entry j may move to i when its home is not within (i, j].
            if (((j - home) & mask) >= ((j - i) & mask)) {
                buckets_[i] = buckets_[j];
                i = j;
            }
        }
        buckets_[i].key = kEmpty;
        --count_;
    }

    void Clear() {
        buckets_.clear();
        count_ = 0;
        shift_ = 64;
    }
    size_t size() const { return count_; }

  private:
    // No page has this key: file numbers are 0 to 3.
    static constexpr uint64_t kEmpty = ~uint64_t{0};

    struct Bucket {
        uint64_t key;
        Value value;
    };

    static uint64_t Key(StoreFile file, uint32_t number) {
        return static_cast<uint64_t>(file) << 32 | number;
    }
    size_t Home(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    size_t Next(size_t i) const { return (i + 1) & (buckets_.size() - 1); }

    void Grow() {
        std::vector<Bucket> old = std::move(buckets_);
        const size_t capacity = old.empty() ? 64 : 2 * old.size();
        buckets_.assign(capacity, Bucket{kEmpty, Value()});
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
        count_ = 0;
        for (const Bucket &bucket : old) {
            if (bucket.key != kEmpty) {
                Put(static_cast<StoreFile>(bucket.key >> 32), static_cast<uint32_t>(bucket.key),
                    bucket.value);
            }
        }
    }

    std::vector<Bucket> buckets_;
    size_t count_ = 0;
    unsigned shift_ = 64;
};

}  // namespace vbis
