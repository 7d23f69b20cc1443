// The two kinds of tree page, both slotted: after the page header an array of
// slots in key order (the entry's 16-bit offset, and from version 2 on the
// key's first four bytes), and the entries packed from the end of the page
// downwards. The page's kind tells which slots it has.
//   leaf entry (.isd):   u8 key length, key, u16 record length, record
//   branch entry (.isl): u8 key length, key, u32 child page
//                        (version 3: and the child's u64 generation)
// A branch with n entries has n + 1 children: the leftmost (in the header;
// in version 3 its generation follows the header, before the slots), then
// one per entry; entry i's child holds the keys from its key up to the next
// entry's key.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "format/format.h"

namespace vbis {

class Layout;

enum class NodeKind { kLeaf, kBranch };

class Node {
  public:
    // A view of the page's bytes; the page stays the caller's.
    Node(uint8_t *page, uint32_t page_size, NodeKind kind)
        : p_(page),
          size_(page_size),
          leaf_(kind == NodeKind::kLeaf),
          slot_bytes_(SlotBytesOf(page)),
          slots_begin_(SlotsBegin(Load16(page + page_header::kKind))),
          generations_(!leaf_ && Load16(page + page_header::kKind) == kKindBranch3) {}

    bool leaf() const { return leaf_; }
    uint32_t slot_bytes() const { return slot_bytes_; }
    // Where the slot array starts: the bytes before it are the header's.
    uint32_t slots_begin() const { return slots_begin_; }
    // Whether the branch names its children's generations (version 3).
    bool names_generations() const { return generations_; }
    uint64_t generation() const { return Load64(p_ + page_header::kGeneration); }
    uint16_t count() const { return Load16(p_ + page_header::kCount); }
    uint32_t level() const { return Load32(p_ + page_header::kLevel); }
    void SetLevel(uint32_t level) { Store32(p_ + page_header::kLevel, level); }

    std::string_view Key(int i) const {
        const uint8_t *e = p_ + SlotOffset(i);
        return {reinterpret_cast<const char *>(e + 1), e[0]};
    }
    std::string_view Value(int i) const {  // leaf only
        const uint8_t *e = p_ + SlotOffset(i);
        const uint8_t *v = e + 1 + e[0];
        return {reinterpret_cast<const char *>(v + 2), Load16(v)};
    }
    std::string_view Entry(int i) const {
        const uint8_t *e = p_ + SlotOffset(i);
        return {reinterpret_cast<const char *>(e), EntrySize(e)};
    }

    // Children of a branch, 0 to count(), and the generation each carries
    // (0 where the branch does not name them).
    uint32_t Child(int i) const {
        return i == 0 ? Load32(p_ + page_header::kLeftmost) : Load32(ChildField(i - 1));
    }
    uint64_t ChildGeneration(int i) const {
        if (!generations_) return 0;
        return i == 0 ? Load64(p_ + kLeftmostGeneration) : Load64(ChildField(i - 1) + 4);
    }
    void SetChild(int i, uint32_t child, uint64_t generation) {
        uint8_t *at = i == 0 ? p_ + page_header::kLeftmost : ChildField(i - 1);
        Store32(at, child);
        if (generations_) Store64(i == 0 ? p_ + kLeftmostGeneration : at + 4, generation);
    }

    // The first entry whose key is not less than `key`; *found if equal.
    int LowerBound(std::string_view key, bool *found) const;
    // The child of a branch whose range holds `key`.
    int ChildIndex(std::string_view key) const;

    // Inserts the encoded entry at index i, compacting the page if needed;
    // false if it does not fit even then.
    bool Insert(int i, std::string_view entry);
    void Remove(int i);
    // Empties the page, keeping its header fields other than count and heap.
    void Clear();

    // Checks a page read from disk before anything else looks at it: offsets
    // and lengths in bounds, entries that neither overlap one another nor
    // the slot array, leaf entries no longer than MaxLeafEntry, keys of 1 to
    // key_max bytes in strictly ascending order, children's generations
    // from 1 up to the branch's own (a child is never newer than the branch
    // that names it) and, given a layout, records that match it. Returns an empty text when sound.
    // Whatever passes can be compacted, split and inserted into without leaving the page.
    std::string Check(size_t key_max, const Layout *layout) const;

    // The longest leaf entry (key and record) a page takes: with its slot, a
    // quarter of the page's room, so that a split always leaves both halves
    // within a page.
    static size_t MaxLeafEntry(uint32_t page_size, uint32_t slot_bytes) {
        return (page_size - kPageHeaderBytes) / 4 - slot_bytes;
    }

    // The key's first four bytes as kept in a version 2 slot: ordered as
    // the keys are, so that unequal prefixes decide a comparison.
    static uint32_t Prefix(std::string_view key) {
        uint32_t prefix = 0;
        for (size_t i = 0; i < 4; ++i) {
            prefix = prefix << 8 | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0u);
        }
        return prefix;
    }

    // The key of an encoded entry, leaf or branch, and the child of a branch
    // entry.
    static std::string_view KeyOfEntry(std::string_view entry) {
        return entry.substr(1, static_cast<uint8_t>(entry[0]));
    }
    static uint32_t ChildOfEntry(std::string_view entry) {
        return Load32(reinterpret_cast<const uint8_t *>(entry.data()) + 1 +
                      static_cast<uint8_t>(entry[0]));
    }
    // The child's generation of a branch entry, 0 where entries name none.
    static uint64_t GenerationOfEntry(std::string_view entry) {
        const size_t at = 5u + static_cast<uint8_t>(entry[0]);
        return entry.size() >= at + 8 ? Load64(reinterpret_cast<const uint8_t *>(entry.data()) + at)
                                      : 0;
    }

    // Encode an entry into *out, reusing its room. A branch entry names its
    // child's generation when `format_version` does.
    static void LeafEntry(std::string_view key, std::string_view record, std::string *out);
    static void BranchEntry(std::string_view key, uint32_t child, uint64_t generation,
                            uint32_t format_version, std::string *out);

  private:
    template <bool kOrEqual>
    int CountBelow(std::string_view key) const;
    static uint32_t SlotBytesOf(const uint8_t *page) {
        uint16_t kind = Load16(page + page_header::kKind);
        return SlotBytes(kind == kKindLeaf2 || kind == kKindBranch2 || kind == kKindBranch3 ? 2
                                                                                            : 1);
    }
    uint8_t *Slot(int i) const { return p_ + slots_begin_ + slot_bytes_ * i; }
    uint16_t SlotOffset(int i) const { return Load16(Slot(i)); }
    uint32_t SlotPrefix(int i) const { return Load32(Slot(i) + 2); }
    bool wide() const { return slot_bytes_ > 2; }
    uint8_t *ChildField(int entry) const {
        uint8_t *e = p_ + SlotOffset(entry);
        return e + 1 + e[0];
    }
    size_t EntrySize(const uint8_t *e) const {
        return leaf_ ? 3u + e[0] + Load16(e + 1 + e[0]) : BranchFixed() + e[0];
    }
    // A branch entry's bytes beside its key.
    uint32_t BranchFixed() const { return generations_ ? 13u : 5u; }
    uint32_t heap() const { return Load32(p_ + page_header::kHeap); }
    void Compact();

    uint8_t *p_;
    uint32_t size_;
    bool leaf_;
    uint32_t slot_bytes_;
    uint32_t slots_begin_;
    bool generations_;
};

}  // namespace vbis
