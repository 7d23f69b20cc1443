/*
 * Encodes and decodes the file header on page 0 of each store file and the commit slot page. The
 * header's CRC-32C is seeded with the store id and taken over all bytes after the first four. Its
 * decoder checks length, kind and magic, checksum and version, then the page size and the layout's
 * length. The slot is sealed like a page; its decoder reports a frame failure as torn, then checks
 * the fields for a state that could exist.
 */
#include "format/meta.h"

#include <cstring>

#include "format/crc32c.h"
#include "format/page_frame.h"

namespace vbis {

bool ValidPageSize(uint32_t size) {
    // A power of two has one bit set, so size & (size - 1) is zero: 2048 passes and 3000 does not.
    return size >= kMinPageSize && size <= kMaxPageSize && (size & (size - 1)) == 0;
}

// ---------------------------------------------------------------------------
// File header

void FileHeader::EncodeTo(uint8_t *h) const {
    using namespace file_header;
    Store16(h + kKind, kKindHeader);
    std::memcpy(h + file_header::kMagic, vbis::kMagic, sizeof vbis::kMagic);
    Store32(h + kVersion, version);
    // Decoding turns the stored role back with role - 1, so RoleOf and that step must agree.
    Store32(h + kRole, RoleOf(file));
    Store32(h + kPageSize, page_size);
    std::memcpy(h + kStoreId, store_id, kStoreIdBytes);
    Store32(h + kKeyMax, key_max);
    // Only the .ism header carries the layout; in the other headers these bytes stay as the caller
    // zeroed them.
    if (file == kIsm) {
        Store16(h + kLayoutSize, static_cast<uint16_t>(layout.size()));
        std::memcpy(h + kLayout, layout.data(), layout.size());
    }
    // The checksum is stored last, after every field it covers.
    Store32(h + kChecksum,
            crc32c::Extend(crc32c::Value(store_id, kStoreIdBytes), h + 4, kHeaderBytes - 4));
}

Status FileHeader::DecodeFrom(const uint8_t *h, size_t got, const std::string &path,
                              FileHeader *header) {
    using namespace file_header;
    if (got < kHeaderBytes) return Status::Corrupt(path + ": file header cut short");
    // Kind and magic are checked before the checksum, so a file that is not a store file is named
    // as such.
    if (Load16(h + kKind) != kKindHeader ||
        std::memcmp(h + file_header::kMagic, vbis::kMagic, sizeof vbis::kMagic) != 0) {
        return Status::Corrupt(path + ": not a store file");
    }
    // The seed comes from the id bytes of this header itself, as EncodeTo seeded it from store_id.
    uint32_t seed = crc32c::Value(h + kStoreId, kStoreIdBytes);
    if (Load32(h + kChecksum) != crc32c::Extend(seed, h + 4, kHeaderBytes - 4)) {
        return Status::Corrupt(path + ": file header checksum mismatch");
    }
    header->version = Load32(h + kVersion);
    if (header->version < kOldestFormatVersion || header->version > kFormatVersion) {
        return Status::BadVersion(path + ": format version " + std::to_string(header->version) +
                                  ", this library reads versions " +
                                  std::to_string(kOldestFormatVersion) + " to " +
                                  std::to_string(kFormatVersion));
    }
    header->file = static_cast<StoreFile>(Load32(h + kRole) - 1);
    header->page_size = Load32(h + kPageSize);
    if (!ValidPageSize(header->page_size)) return Status::Corrupt(path + ": bad page size");
    std::memcpy(header->store_id, h + kStoreId, kStoreIdBytes);
    header->key_max = Load32(h + kKeyMax);
    // Cleared first, so a reused header read from a non-.ism file holds no earlier layout.
    header->layout.clear();
    if (header->file == kIsm) {
        uint32_t n = Load16(h + kLayoutSize);
        // The layout must end inside the header: a length of kHeaderBytes is refused.
        if (n > kHeaderBytes - kLayout) {
            return Status::Corrupt(path + ": bad layout length");
        }
        header->layout.assign(reinterpret_cast<const char *>(h + kLayout), n);
    }
    return Status();
}

// ---------------------------------------------------------------------------
// Commit slot

void CommitSlot::EncodeTo(uint8_t *d, uint32_t page_size, uint32_t crc_seed) const {
    using namespace commit_slot;
    Store16(d + page_header::kKind, kKindSlot);
    // number() puts generation 6 in slot (5 % 2) + 1 = 2.
    Store32(d + page_header::kNumber, number());
    Store64(d + page_header::kGeneration, generation);
    Store32(d + kState, state);
    Store32(d + kHeight, height);
    Store32(d + kRoot, root);
    for (int f = 0; f < 3; ++f) Store32(d + kPages + 4 * f, pages[f]);
    Store32(d + kFreeFirst, free_first);
    Store32(d + kFreePages, free_pages);
    Store32(d + kFreeCount, free_count[0]);
    Store32(d + kFreeCount + 4, free_count[1]);
    Store64(d + kRecords, records);
    Store64(d + kRootGeneration, root_generation);
    Store64(d + kFreeGeneration, free_generation);
    SealPage(d, page_size, crc_seed);
}

std::string CommitSlot::DecodeFrom(const uint8_t *d, uint32_t page_size, uint32_t crc_seed,
                                   uint32_t number, CommitSlot *slot, bool *torn) {
    // UINT64_MAX sets no bound on the generation, since the slot is itself the commit.
    std::string why = CheckPageFrame(d, page_size, crc_seed, kKindSlot, number, UINT64_MAX);
    *torn = !why.empty();
    if (*torn) return why;
    using namespace commit_slot;
    CommitSlot &s = *slot;
    s.generation = PageGenerationOf(d);
    s.state = Load32(d + kState);
    s.height = Load32(d + kHeight);
    s.root = Load32(d + kRoot);
    for (int f = 0; f < 3; ++f) s.pages[f] = Load32(d + kPages + 4 * f);
    s.free_first = Load32(d + kFreeFirst);
    s.free_pages = Load32(d + kFreePages);
    s.free_count[0] = Load32(d + kFreeCount);
    s.free_count[1] = Load32(d + kFreeCount + 4);
    s.records = Load64(d + kRecords);
    s.root_generation = Load64(d + kRootGeneration);
    s.free_generation = Load64(d + kFreeGeneration);

    bool sane =
        (s.state == kStateClean || s.state == kStateOpen) && s.height <= 32 && s.generation >= 1;
    for (int f = 0; f < 3; ++f) sane = sane && s.pages[f] >= 1;
    // An empty tree names no root, no records and no root generation.
    if (sane && s.height == 0) sane = s.root == 0 && s.records == 0 && s.root_generation == 0;
    // Nothing the commit names is newer than the commit.
    sane = sane && s.root_generation <= s.generation && s.free_generation <= s.generation &&
           (s.free_pages > 0 || s.free_generation == 0);
    // The root of a height-1 tree lies in .isd and a taller tree's root in .isl; with .isl at 5
    // pages, root 5 is past its end.
    if (sane && s.height > 0) sane = s.root >= 1 && s.root < s.pages[s.height == 1 ? 0 : 1];
    // Summed in 64 bits so that two large counts cannot wrap.
    const uint64_t listed = uint64_t{s.free_count[0]} + s.free_count[1];
    const uint64_t per_page = FreeEntriesPerPage(page_size);
    // Each free count stays below its file's page total, which includes page 0. The list's pages
    // must equal the entries rounded up to whole pages, and they must sit inside .isf after page
    // 0.
    sane = sane && s.free_count[0] < s.pages[0] && s.free_count[1] < s.pages[1] &&
           s.free_pages == (listed + per_page - 1) / per_page &&
           (s.free_pages == 0
                ? s.free_first == 0
                : s.free_first >= 1 && uint64_t{s.free_first} + s.free_pages <= s.pages[2]);
    return sane ? std::string() : "commit slot " + std::to_string(number) + " is inconsistent";
}

}  // namespace vbis
