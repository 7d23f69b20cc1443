/*
 * Writes and reads one free-list page. Encoding frames the page, stores the count and the 4-byte
 * numbers right after the header, and seals it last. Decoding checks the frame, then the count
 * against the page's capacity, and only then appends the numbers.
 */
#include "format/free_list_page.h"

#include <cassert>

#include "format/format.h"
#include "format/page_frame.h"

namespace vbis {

void EncodeFreeListPage(uint8_t *page, uint32_t page_size, uint32_t crc_seed, uint32_t number,
                        uint64_t generation, const uint32_t *entries, size_t count) {
    assert(count <= FreeEntriesPerPage(page_size));
    InitPageFrame(page, page_size, kKindFree, number, generation);
    // A free-list page keeps no heap: its numbers follow the header.
    Store32(page + page_header::kHeap, 0);
    Store16(page + page_header::kCount, static_cast<uint16_t>(count));
    for (size_t k = 0; k < count; ++k) Store32(page + kPageHeaderBytes + 4 * k, entries[k]);
    // Sealed last, so the checksum covers everything stored above.
    SealPage(page, page_size, crc_seed);
}

std::string DecodeFreeListPage(const uint8_t *page, uint32_t page_size, uint32_t crc_seed,
                               uint32_t number, uint64_t newest, std::vector<uint32_t> *entries) {
    std::string why = CheckPageFrame(page, page_size, crc_seed, kKindFree, number, newest);
    if (!why.empty()) return why;
    const uint32_t count = PageCountOf(page);
    // A page can pass its frame checks and still carry a count larger than fits, and reading that
    // many numbers would run off the page.
    if (count > FreeEntriesPerPage(page_size)) {
        return "page " + std::to_string(number) + ": bad count";
    }
    for (uint32_t k = 0; k < count; ++k)
        entries->push_back(Load32(page + kPageHeaderBytes + 4 * k));
    return {};
}

}  // namespace vbis
