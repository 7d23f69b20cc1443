// The on-disk format of a store (docs/store-format.md tells it in prose).
//
// Each of the four files is a sequence of pages of the store's page size.
// Page 0 of every file is its header; the other pages carry a 32-byte page
// header followed by their contents. All integers are little-endian.
#pragma once

#include <cstdint>
#include <cstring>

namespace vbis {

// The version new stores are written in, and the oldest still read and
// written. Version 2 keeps the first bytes of each key beside its slot;
// version 3 names, beside every reference to a tree page or the free list,
// the generation that page carries.
constexpr uint32_t kFormatVersion = 3;
constexpr uint32_t kOldestFormatVersion = 1;
constexpr char kMagic[8] = {'V', 'B', 'I', 'S', '4', '0', '3', '2'};

constexpr uint32_t kDefaultPageSize = 4096;
constexpr uint32_t kMinPageSize = 1024;
constexpr uint32_t kMaxPageSize = 32768;

// The file header occupies the first kHeaderBytes of page 0.
constexpr uint32_t kHeaderBytes = 1024;

constexpr size_t kStoreIdBytes = 16;

// The four files of a store, in the order their extensions are listed: the
// leaves of the tree (the records), its branches, the free list, and the
// meta file (the layout and the commit slots). The first two are the tree
// files. The meta file makes the store: without it the name is no store.
enum StoreFile : int { kIsd = 0, kIsl = 1, kIsf = 2, kIsm = 3 };
constexpr int kStoreFiles = 4;
constexpr StoreFile kAllFiles[kStoreFiles] = {kIsd, kIsl, kIsf, kIsm};
constexpr const char *kExtensions[kStoreFiles] = {".isd", ".isl", ".isf", ".ism"};
// A file header names its file by its role: 1 to 4, in the same order.
inline uint32_t RoleOf(StoreFile file) {
    return static_cast<uint32_t>(file) + 1;
}

// Page kinds, stored at page_header::kKind of every page.
enum PageKind : uint16_t {
    kKindHeader = 0x4846,   // "FH"
    kKindLeaf = 0x464C,     // "LF": records, in .isd (version 1)
    kKindBranch = 0x5242,   // "BR": B+tree index, in .isl (version 1)
    kKindLeaf2 = 0x324C,    // "L2": records, in .isd (version 2)
    kKindBranch2 = 0x3242,  // "B2": B+tree index, in .isl (version 2)
    kKindBranch3 = 0x3342,  // "B3": B+tree index, in .isl (version 3)
    kKindFree = 0x4C46,     // "FL": free page numbers, in .isf
    kKindSlot = 0x5443,     // "CT": commit slot, in .ism
};

// Page header, at the start of every page but the file headers (page_frame.h
// reads and writes it).
namespace page_header {
constexpr uint32_t kChecksum = 0;     // u32 crc32c of the store id, then bytes 4 .. page end
constexpr uint32_t kKind = 4;         // u16 PageKind
constexpr uint32_t kCount = 6;        // u16 entry count
constexpr uint32_t kNumber = 8;       // u32 own page number
constexpr uint32_t kHeap = 12;        // u32 lowest offset of the entry heap (leaf, branch)
constexpr uint32_t kGeneration = 16;  // u64 generation of the commit that wrote the page
constexpr uint32_t kLevel = 24;       // u32 branch: level (1 = children are leaves)
constexpr uint32_t kLeftmost = 28;    // u32 branch: leftmost child
}  // namespace page_header
constexpr uint32_t kPageHeaderBytes = 32;

// The slot array after the page header holds per entry, in key order, its
// offset (u16); in version 2 followed by the key's first four bytes as a
// u32 (big-endian order of the bytes, missing ones zero), so that a search
// compares most keys without reading their entries.
inline uint32_t SlotBytes(uint32_t format_version) {
    return format_version >= 2 ? 6 : 2;
}
// Version 3 keeps version 2's leaves.
inline uint16_t LeafKind(uint32_t format_version) {
    return format_version >= 2 ? kKindLeaf2 : kKindLeaf;
}
inline uint16_t BranchKind(uint32_t format_version) {
    return format_version >= 3 ? kKindBranch3 : format_version == 2 ? kKindBranch2 : kKindBranch;
}
// From version 3 on, every reference to a page (a branch's children, the
// commit's root and free list) also names the generation the page carries:
// a page of another state of the store, in its place, is told apart.
inline bool NamesGenerations(uint32_t format_version) {
    return format_version >= 3;
}
// A version 3 branch keeps its leftmost child's generation (u64) after the
// page header; its slots follow it.
constexpr uint32_t kLeftmostGeneration = kPageHeaderBytes;
inline uint32_t SlotsBegin(uint16_t kind) {
    return kind == kKindBranch3 ? kPageHeaderBytes + 8 : kPageHeaderBytes;
}

// File header, page 0 of each file (meta.h reads and writes it).
namespace file_header {
constexpr uint32_t kChecksum = 0;     // u32 crc32c of the store id, then bytes 4 .. kHeaderBytes
constexpr uint32_t kKind = 4;         // u16 kKindHeader
constexpr uint32_t kMagic = 8;        // 8 bytes kMagic
constexpr uint32_t kVersion = 16;     // u32 format version
constexpr uint32_t kRole = 20;        // u32 RoleOf(file)
constexpr uint32_t kPageSize = 24;    // u32 page size
constexpr uint32_t kStoreId = 28;     // kStoreIdBytes bytes
constexpr uint32_t kKeyMax = 44;      // u32 maximum key length
constexpr uint32_t kLayoutSize = 48;  // u16 layout text length (in the .ism header only)
constexpr uint32_t kLayout = 50;      // the layout text
}  // namespace file_header

// Commit slot, pages 1 and 2 of the .ism file (meta.h reads and writes it);
// the valid one with the higher generation is the store's state (each read
// from either of its copies from version 3 on, see SlotCopyPage). Its page
// header holds kind, page number (1 or 2) and generation; then:
namespace commit_slot {
constexpr uint32_t kState = 32;      // u32 kStateClean, or kStateOpen while a writer works
constexpr uint32_t kHeight = 36;     // u32 0 empty, 1 a leaf root, h > 1 a branch of level h - 1
constexpr uint32_t kRoot = 40;       // u32 root page
constexpr uint32_t kPages = 44;      // u32 each: pages in .isd, .isl, .isf (headers included)
constexpr uint32_t kFreeFirst = 56;  // u32 first page of the free list in .isf (0: none)
constexpr uint32_t kFreePages = 60;  // u32 pages of the free list
constexpr uint32_t kFreeCount = 64;  // u32 each: free .isd pages listed, free .isl pages listed
constexpr uint32_t kRecords = 72;    // u64 record count
// From version 3 on (zero before):
constexpr uint32_t kRootGeneration = 80;  // u64 the root page's generation (0: empty tree)
constexpr uint32_t kFreeGeneration = 88;  // u64 the free list pages' generation (0: none)
}  // namespace commit_slot
constexpr uint32_t kStateClean = 1;
constexpr uint32_t kStateOpen = 2;

// From version 3 on, .ism pages 3 and 4 hold a second copy of slots 1 and
// 2: the same bytes, page number field included, written after the slot
// itself is durable. A slot whose first copy does not read is read from its
// second.
inline bool CopiesSlots(uint32_t format_version) {
    return format_version >= 3;
}
inline uint32_t SlotCopyPage(uint32_t slot_number) {
    return slot_number + 2;
}
// Pages of .ism: the header, the slots and, from version 3 on, their copies.
inline uint32_t MetaPages(uint32_t format_version) {
    return CopiesSlots(format_version) ? 5 : 3;
}

// Free list page, in .isf (free_list_page.h reads and writes it): after the
// page header, the entry count's 4-byte page numbers.
inline uint32_t FreeEntriesPerPage(uint32_t page_size) {
    return (page_size - kPageHeaderBytes) / 4;
}

inline uint16_t Load16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Load32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Load64(const uint8_t *p) {
    return Load32(p) | static_cast<uint64_t>(Load32(p + 4)) << 32;
}
inline void Store16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store64(uint8_t *p, uint64_t v) {
    Store32(p, static_cast<uint32_t>(v));
    Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace vbis
