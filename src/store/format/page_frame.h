// The page header that frames every page but the file headers: its kind, its
// own number, the generation that wrote it and the checksum that seals the
// whole page. The offsets are listed in format.h (page_header).
#pragma once

#include <cstdint>
#include <string>

#include "format/format.h"

namespace vbis {

// Zeroes the page and sets the header of an empty page: `kind`, `number`,
// `generation`, and the heap starting at the end of the page.
void InitPageFrame(uint8_t *page, uint32_t page_size, uint16_t kind, uint32_t number,
                   uint64_t generation);
// Copies the contents of `from` to `to`, the header's count, heap, level and
// leftmost child included, leaving `to`'s number and generation as they
// are: the copy-on-write of a page.
void CopyPageContents(const uint8_t *from, uint8_t *to, uint32_t page_size);

// Sets the checksum of a page of `page_size` bytes.
void SealPage(uint8_t *page, uint32_t page_size, uint32_t crc_seed);
// Checks checksum, kind, own number and generation (at most `newest`) of a
// page; returns an empty text when sound, else what is wrong.
std::string CheckPageFrame(const uint8_t *page, uint32_t page_size, uint32_t crc_seed,
                           uint16_t kind, uint32_t number, uint64_t newest);

inline uint16_t PageKindOf(const uint8_t *page) {
    return Load16(page + page_header::kKind);
}
inline uint32_t PageChecksumOf(const uint8_t *page) {
    return Load32(page + page_header::kChecksum);
}
inline uint16_t PageCountOf(const uint8_t *page) {
    return Load16(page + page_header::kCount);
}
inline uint32_t PageNumberOf(const uint8_t *page) {
    return Load32(page + page_header::kNumber);
}
inline uint64_t PageGenerationOf(const uint8_t *page) {
    return Load64(page + page_header::kGeneration);
}

}  // namespace vbis
