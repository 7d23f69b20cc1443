#include "format/node.h"

#include <algorithm>
#include <cassert>

#include "format/layout.h"

namespace vbis {
namespace {

// Sets the bits begin .. end - 1 of `bits`; false if any was set already.
bool Take(uint64_t *bits, uint32_t begin, uint32_t end) {
    bool clear = true;
    while (begin < end) {
        const uint32_t word = begin / 64, first = begin % 64;
        const uint32_t count = std::min<uint32_t>(64 - first, end - begin);
        const uint64_t mask = (count == 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1)) << first;
        clear &= (bits[word] & mask) == 0;
        bits[word] |= mask;
        begin += count;
    }
    return clear;
}

}  // namespace

template <bool kOrEqual>
int Node::CountBelow(std::string_view key) const {
    // Entries before the key (and, kOrEqual, at it): a binary search that
    // compares the slots' key prefixes first where the page has them.
    auto before = [&](std::string_view k) { return kOrEqual ? k <= key : k < key; };
    int lo = 0, hi = count();
    // The probes of a binary search each wait for the one before; asking
    // for every line of the slot array first lets the page come in from
    // memory at once rather than a line per probe.
    const uint8_t *slots = Slot(0);
    for (uint32_t at = 0; at < slot_bytes_ * static_cast<uint32_t>(hi); at += 64) {
        __builtin_prefetch(slots + at);
    }
    if (wide()) {
        const uint32_t prefix = Prefix(key);
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            uint32_t p = SlotPrefix(mid);
            if (p < prefix || (p == prefix && before(Key(mid)))) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
    } else {
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (before(Key(mid))) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
    }
    return lo;
}

int Node::LowerBound(std::string_view key, bool *found) const {
    int lo = CountBelow<false>(key);
    *found = lo < count() && Key(lo) == key;
    return lo;
}

int Node::ChildIndex(std::string_view key) const {
    // The number of separators not greater than the key.
    return CountBelow<true>(key);
}

bool Node::Insert(int i, std::string_view entry) {
    uint32_t n = count();
    assert(i >= 0 && static_cast<uint32_t>(i) <= n);
    uint32_t slots_end = slots_begin_ + slot_bytes_ * (n + 1);
    if (heap() < slots_end || heap() - slots_end < entry.size()) {
        Compact();
        if (heap() < slots_end || heap() - slots_end < entry.size()) return false;
    }
    uint32_t at = heap() - static_cast<uint32_t>(entry.size());
    std::memcpy(p_ + at, entry.data(), entry.size());
    std::memmove(Slot(i + 1), Slot(i), slot_bytes_ * (n - i));
    Store16(Slot(i), static_cast<uint16_t>(at));
    if (wide()) {
        // Every entry starts with its key's length and its key.
        Store32(Slot(i) + 2,
                Prefix(entry.substr(1, std::min<size_t>(static_cast<uint8_t>(entry[0]), 4))));
    }
    Store16(p_ + page_header::kCount, static_cast<uint16_t>(n + 1));
    Store32(p_ + page_header::kHeap, at);
    return true;
}

void Node::Remove(int i) {
    uint32_t n = count();
    assert(i >= 0 && static_cast<uint32_t>(i) < n);
    std::memmove(Slot(i), Slot(i + 1), slot_bytes_ * (n - i - 1));
    Store16(p_ + page_header::kCount, static_cast<uint16_t>(n - 1));
}

void Node::Clear() {
    Store16(p_ + page_header::kCount, 0);
    Store32(p_ + page_header::kHeap, size_);
}

void Node::Compact() {
    // The entries are read from a copy of the page and packed again from
    // its end, in slot order.
    thread_local uint8_t copy[kMaxPageSize];
    std::memcpy(copy, p_, size_);
    const Node old(copy, size_, leaf_ ? NodeKind::kLeaf : NodeKind::kBranch);
    uint32_t at = size_;
    for (int i = 0; i < count(); ++i) {
        std::string_view e = old.Entry(i);
        at -= static_cast<uint32_t>(e.size());
        std::memcpy(p_ + at, e.data(), e.size());
        Store16(Slot(i), static_cast<uint16_t>(at));
    }
    Store32(p_ + page_header::kHeap, at);
}

std::string Node::Check(size_t key_max, const Layout *layout) const {
    uint32_t n = count();
    uint32_t slots_end = slots_begin_ + slot_bytes_ * n;
    if (n == 0) return "empty tree page";
    if (slots_end > size_ || heap() < slots_end || heap() > size_) return "bad entry count or heap";
    if (!leaf_ && (level() < 1 || level() > 32)) return "bad branch level";
    // A child is copied before the branch that names it, or with it, never
    // after: its generation is at most the branch's.
    auto generation_ok = [this](uint64_t g) { return g >= 1 && g <= generation(); };
    if (generations_ && !generation_ok(ChildGeneration(0))) return "bad child generation";
    // The bytes each entry takes, one bit per byte of the page, to find two
    // entries that share one.
    uint64_t taken[kMaxPageSize / 64];
    std::memset(taken, 0, size_ / 8);
    bool overlap = false;
    std::string_view previous;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off = SlotOffset(static_cast<int>(i));
        if (off < heap() || off >= size_) return "entry offset out of bounds";
        const uint8_t *e = p_ + off;
        uint32_t room = size_ - off;
        uint32_t klen = e[0];
        if (klen < 1 || klen > key_max) return "bad key length";
        uint32_t fixed = leaf_ ? 3 + klen : BranchFixed() + klen;
        if (fixed > room) return "entry runs past the page";
        uint32_t entry_size = fixed;
        if (leaf_) {
            uint32_t vlen = Load16(e + 1 + klen);
            if (vlen > room - fixed) return "record runs past the page";
            entry_size += vlen;
            if (entry_size > MaxLeafEntry(size_, slot_bytes_)) {
                return "entry longer than a page allows";
            }
            if (layout != nullptr && !layout->Valid(Value(static_cast<int>(i)))) {
                return "record does not match the layout";
            }
        } else if (generations_ && !generation_ok(ChildGeneration(static_cast<int>(i) + 1))) {
            return "bad child generation";
        }
        overlap |= !Take(taken, off, off + entry_size);
        std::string_view key = Key(static_cast<int>(i));
        if (i > 0 && !(previous < key)) return "keys out of order";
        if (wide() && SlotPrefix(static_cast<int>(i)) != Prefix(key)) {
            return "slot does not match its key";
        }
        previous = key;
    }
    if (overlap) return "entries overlap";
    return {};
}

void Node::LeafEntry(std::string_view key, std::string_view record, std::string *out) {
    out->resize(3 + key.size() + record.size());
    auto *at = reinterpret_cast<uint8_t *>(out->data());
    at[0] = static_cast<uint8_t>(key.size());
    std::memcpy(at + 1, key.data(), key.size());
    at += 1 + key.size();
    at[0] = static_cast<uint8_t>(record.size() & 0xFF);
    at[1] = static_cast<uint8_t>(record.size() >> 8);
    std::memcpy(at + 2, record.data(), record.size());
}

void Node::BranchEntry(std::string_view key, uint32_t child, uint64_t generation,
                       uint32_t format_version, std::string *out) {
    out->clear();
    out->push_back(static_cast<char>(key.size()));
    out->append(key);
    uint8_t c[12];
    Store32(c, child);
    Store64(c + 4, generation);
    out->append(reinterpret_cast<const char *>(c), NamesGenerations(format_version) ? 12 : 4);
}

}  // namespace vbis
