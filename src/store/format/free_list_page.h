// A page of the free list, in .isf: after the page header (its count the
// number of entries), the numbers of free pages of .isd and .isl, 4 bytes
// each. The list runs over consecutive pages; FreeEntriesPerPage (format.h)
// tells how many numbers one page holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vbis {

// Writes the whole page `number`, sealed: `count` numbers from `entries`
// (at most FreeEntriesPerPage), written by generation `generation`.
void EncodeFreeListPage(uint8_t *page, uint32_t page_size, uint32_t crc_seed, uint32_t number,
                        uint64_t generation, const uint32_t *entries, size_t count);

// Checks page `number` (its frame, generation at most `newest`, and its
// count) and appends its numbers to *entries. Returns an empty text when
// sound, else what is wrong, naming the page.
std::string DecodeFreeListPage(const uint8_t *page, uint32_t page_size, uint32_t crc_seed,
                               uint32_t number, uint64_t newest, std::vector<uint32_t> *entries);

}  // namespace vbis
