// The two kinds of tree page, both slotted: after the page header an array of
// slots in key order (the entry's 16-bit offset, and from version 2 on the
// key's first four bytes), and the entries packed from the end of the page
// downwards. The page's kind tells which slots it has.
//   leaf entry (.isd):   u8 key length, key, u16 record length, record
//   branch entry (.isl): u8 key length, key, u32 child page
// A branch with n entries has n + 1 children: the leftmost (in the header),
// then one per entry; entry i's child holds the keys from its key up to the
// next entry's key.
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
          slot_bytes_(SlotBytesOf(page)) {}

    bool leaf() const { return leaf_; }
    uint32_t slot_bytes() const { return slot_bytes_; }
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

    // Children of a branch, 0 to count().
    uint32_t Child(int i) const {
        return i == 0 ? Load32(p_ + page_header::kLeftmost) : Load32(ChildField(i - 1));
    }
    void SetChild(int i, uint32_t child) {
        if (i == 0) {
            Store32(p_ + page_header::kLeftmost, child);
        } else {
            Store32(ChildField(i - 1), child);
        }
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
    // key_max bytes in strictly ascending order, and, given a layout, records
    // that match it. Returns an empty text when sound. Whatever passes can
    // be compacted, split and inserted into without leaving the page.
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

    // Encode an entry into *out, reusing its room.
    static void LeafEntry(std::string_view key, std::string_view record, std::string *out);
    static void BranchEntry(std::string_view key, uint32_t child, std::string *out);

  private:
    template <bool kOrEqual>
    int CountBelow(std::string_view key) const;
    static uint32_t SlotBytesOf(const uint8_t *page) {
        uint16_t kind = Load16(page + page_header::kKind);
        return SlotBytes(kind == kKindLeaf2 || kind == kKindBranch2 ? 2 : 1);
    }
    uint8_t *Slot(int i) const { return p_ + kPageHeaderBytes + slot_bytes_ * i; }
    uint16_t SlotOffset(int i) const { return Load16(Slot(i)); }
    uint32_t SlotPrefix(int i) const { return Load32(Slot(i) + 2); }
    bool wide() const { return slot_bytes_ > 2; }
    uint8_t *ChildField(int entry) const {
        uint8_t *e = p_ + SlotOffset(entry);
        return e + 1 + e[0];
    }
    size_t EntrySize(const uint8_t *e) const {
        return leaf_ ? 3u + e[0] + Load16(e + 1 + e[0]) : 5u + e[0];
    }
    uint32_t heap() const { return Load32(p_ + page_header::kHeap); }
    void Compact();

    uint8_t *p_;
    uint32_t size_;
    bool leaf_;
    uint32_t slot_bytes_;
};

}  // namespace vbis
