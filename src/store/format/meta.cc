#include "format/meta.h"

#include <cstring>

#include "cache/pager.h"
#include "format/crc32c.h"

namespace vbis {

bool ValidPageSize(uint32_t size) {
    return size >= kMinPageSize && size <= kMaxPageSize && (size & (size - 1)) == 0;
}

// ---------------------------------------------------------------------------
// File header

void FileHeader::EncodeTo(uint8_t *h) const {
    Store16(h + 4, kKindHeader);
    std::memcpy(h + 8, kMagic, sizeof kMagic);
    Store32(h + 16, version);
    Store32(h + 20, static_cast<uint32_t>(role));
    Store32(h + 24, page_size);
    std::memcpy(h + 28, store_id, kStoreIdBytes);
    Store32(h + 44, key_max);
    if (role == FileRole::kMeta) {
        Store16(h + 48, static_cast<uint16_t>(layout.size()));
        std::memcpy(h + kHeaderLayoutOffset, layout.data(), layout.size());
    }
    Store32(h, crc32c::Extend(crc32c::Value(store_id, kStoreIdBytes), h + 4, kHeaderBytes - 4));
}

Status FileHeader::DecodeFrom(const uint8_t *h, size_t got, const std::string &path,
                              FileHeader *header) {
    if (got < kHeaderBytes) return Status::Corrupt(path + ": file header cut short");
    if (Load16(h + 4) != kKindHeader || std::memcmp(h + 8, kMagic, sizeof kMagic) != 0) {
        return Status::Corrupt(path + ": not a store file");
    }
    uint32_t seed = crc32c::Value(h + 28, kStoreIdBytes);
    if (Load32(h) != crc32c::Extend(seed, h + 4, kHeaderBytes - 4)) {
        return Status::Corrupt(path + ": file header checksum mismatch");
    }
    header->version = Load32(h + 16);
    if (header->version < kOldestFormatVersion || header->version > kFormatVersion) {
        return Status::BadVersion(path + ": format version " + std::to_string(header->version) +
                                  ", this library reads versions " +
                                  std::to_string(kOldestFormatVersion) + " to " +
                                  std::to_string(kFormatVersion));
    }
    header->role = static_cast<FileRole>(Load32(h + 20));
    header->page_size = Load32(h + 24);
    if (!ValidPageSize(header->page_size)) return Status::Corrupt(path + ": bad page size");
    std::memcpy(header->store_id, h + 28, kStoreIdBytes);
    header->key_max = Load32(h + 44);
    header->layout.clear();
    if (header->role == FileRole::kMeta) {
        uint32_t n = Load16(h + 48);
        if (n > kHeaderBytes - kHeaderLayoutOffset) {
            return Status::Corrupt(path + ": bad layout length");
        }
        header->layout.assign(reinterpret_cast<const char *>(h + kHeaderLayoutOffset), n);
    }
    return Status();
}

// ---------------------------------------------------------------------------
// Commit slot

void CommitSlot::EncodeTo(uint8_t *d, uint32_t page_size, uint32_t crc_seed) const {
    Store16(d + 4, kKindSlot);
    Store32(d + 8, number());
    Store64(d + 16, generation);
    Store32(d + 32, state);
    Store32(d + 36, height);
    Store32(d + 40, root);
    for (int f = 0; f < 3; ++f) Store32(d + 44 + 4 * f, pages[f]);
    Store32(d + 56, free_first);
    Store32(d + 60, free_pages);
    Store32(d + 64, free_count[0]);
    Store32(d + 68, free_count[1]);
    Store64(d + 72, records);
    SealPage(d, page_size, crc_seed);
}

std::string CommitSlot::DecodeFrom(const uint8_t *d, uint32_t page_size, uint32_t crc_seed,
                                   uint32_t number, CommitSlot *slot, bool *torn) {
    std::string why = CheckPageFrame(d, page_size, crc_seed, kKindSlot, number, UINT64_MAX);
    *torn = !why.empty();
    if (*torn) return why;
    CommitSlot &s = *slot;
    s.generation = Load64(d + 16);
    s.state = Load32(d + 32);
    s.height = Load32(d + 36);
    s.root = Load32(d + 40);
    for (int f = 0; f < 3; ++f) s.pages[f] = Load32(d + 44 + 4 * f);
    s.free_first = Load32(d + 56);
    s.free_pages = Load32(d + 60);
    s.free_count[0] = Load32(d + 64);
    s.free_count[1] = Load32(d + 68);
    s.records = Load64(d + 72);

    bool sane =
        (s.state == kStateClean || s.state == kStateOpen) && s.height <= 32 && s.generation >= 1;
    for (int f = 0; f < 3; ++f) sane = sane && s.pages[f] >= 1;
    if (sane && s.height == 0) sane = s.root == 0 && s.records == 0;
    if (sane && s.height > 0) sane = s.root >= 1 && s.root < s.pages[s.height == 1 ? 0 : 1];
    const uint64_t listed = uint64_t{s.free_count[0]} + s.free_count[1];
    const uint64_t per_page = FreeEntriesPerPage(page_size);
    sane = sane && s.free_count[0] < s.pages[0] && s.free_count[1] < s.pages[1] &&
           s.free_pages == (listed + per_page - 1) / per_page &&
           (s.free_pages == 0
                ? s.free_first == 0
                : s.free_first >= 1 && uint64_t{s.free_first} + s.free_pages <= s.pages[2]);
    return sane ? std::string() : "commit slot " + std::to_string(number) + " is inconsistent";
}

}  // namespace vbis
