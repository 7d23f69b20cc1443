// The store's own bookkeeping on disk: the header that opens each of the four
// files, and the commit slot that names the store's state. Each has one
// encoder and one decoder, so that no other code touches their bytes; the
// offsets are listed in format.h.
#pragma once

#include <cstdint>
#include <string>

#include "format/format.h"
#include "util/status.h"

namespace vbis {

bool ValidPageSize(uint32_t size);

// Page 0 of a store file; its first kHeaderBytes bytes.
struct FileHeader {
    StoreFile file = kIsd;  // stored as its role
    uint32_t version = kFormatVersion;
    uint32_t page_size = 0;
    uint8_t store_id[kStoreIdBytes] = {};
    uint32_t key_max = 0;
    std::string layout;  // in the .ism header only

    // Writes the header and its checksum into h[0 .. kHeaderBytes); the
    // caller has zeroed the page.
    void EncodeTo(uint8_t *h) const;
    // Reads a header of `got` bytes from the file `path`, checking its
    // magic, checksum and version (in that order, so that a sound header of
    // another version is told apart from damage), the layout's length and a
    // valid page size.
    static Status DecodeFrom(const uint8_t *h, size_t got, const std::string &path,
                             FileHeader *header);
};

// A commit slot, page 1 or 2 of .ism (from version 3 on, with a copy of the
// same bytes on page 3 or 4). Generation g lives in slot ((g - 1) mod 2) + 1.
struct CommitSlot {
    uint64_t generation = 0;
    uint32_t state = 0;  // kStateClean or kStateOpen
    uint32_t height = 0;
    uint32_t root = 0;
    uint32_t pages[3] = {1, 1, 1};  // .isd, .isl, .isf, headers included
    uint32_t free_first = 0;
    uint32_t free_pages = 0;
    uint32_t free_count[2] = {0, 0};  // .isd, .isl
    uint64_t records = 0;
    // From version 3 on, the generations the root page and the free list
    // pages carry (0 for none, and in older versions).
    uint64_t root_generation = 0;
    uint64_t free_generation = 0;

    uint32_t number() const { return static_cast<uint32_t>((generation - 1) % 2 + 1); }

    // Writes the whole page, checksum included, into a page of `page_size`
    // zeroed bytes.
    void EncodeTo(uint8_t *page, uint32_t page_size, uint32_t crc_seed) const;
    // Decodes slot `number` from its page. Returns an empty text when the
    // page is an intact slot whose fields describe a possible state; else
    // what is wrong. `torn` tells a page that fails its frame (checksum,
    // kind, number: a slot never written or written partly) from a sound
    // page with impossible contents.
    static std::string DecodeFrom(const uint8_t *page, uint32_t page_size, uint32_t crc_seed,
                                  uint32_t number, CommitSlot *slot, bool *torn);
};

}  // namespace vbis
