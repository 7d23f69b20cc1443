/*
 * Builds, copies, seals and checks the header that starts each framed page. A page is made with
 * InitPageFrame or filled by CopyPageContents, changed by its owner, and sealed by SealPage as the
 * last step, since the checksum covers every byte after the first four. CheckPageFrame recomputes
 * that checksum over the same bytes with the same seed before it trusts any other header field.
 */
#include "format/page_frame.h"

#include <cstring>

#include "format/crc32c.h"

namespace vbis {

void InitPageFrame(uint8_t *page, uint32_t page_size, uint16_t kind, uint32_t number,
                   uint64_t generation) {
    std::memset(page, 0, page_size);
    Store16(page + page_header::kKind, kind);
    Store32(page + page_header::kNumber, number);
    Store32(page + page_header::kHeap, page_size);
    Store64(page + page_header::kGeneration, generation);
}

void CopyPageContents(const uint8_t *from, uint8_t *to, uint32_t page_size) {
    using namespace page_header;
    // Proves that the three copies below skip exactly the number and the generation. If the header
    // offsets were moved, the build would fail here rather than copy the wrong bytes.
    static_assert(kKind + 4 == kNumber && kHeap + 4 == kGeneration && kGeneration + 8 == kLevel);
    std::memcpy(to + kKind, from + kKind, 4);  // kind and count
    std::memcpy(to + kHeap, from + kHeap, 4);
    std::memcpy(to + kLevel, from + kLevel, page_size - kLevel);
}

void SealPage(uint8_t *page, uint32_t page_size, uint32_t crc_seed) {
    // The first four bytes hold the checksum itself, so they are left out of it. Any write after
    // this call leaves the page failing CheckPageFrame.
    Store32(page + page_header::kChecksum, crc32c::Extend(crc_seed, page + 4, page_size - 4));
}

std::string CheckPageFrame(const uint8_t *page, uint32_t page_size, uint32_t crc_seed,
                           uint16_t kind, uint32_t number, uint64_t newest) {
    // Every page read passes here: the message is made only for a fault.
    const char *fault = nullptr;
    // The checksum is tested first, so a damaged page reports a mismatch rather than whatever
    // wrong kind or number its damaged bytes happen to show.
    if (PageChecksumOf(page) != crc32c::Extend(crc_seed, page + 4, page_size - 4)) {
        fault = "checksum mismatch";
    } else if (PageKindOf(page) != kind) {
        fault = "wrong page kind";
    } else if (PageNumberOf(page) != number) {
        fault = "wrong page number";
    } else if (PageGenerationOf(page) > newest) {
        fault = "written after the last commit";
    }
    if (fault == nullptr) return {};
    // The message names the number the caller asked for, not the one stored in the page: a page
    // found at place 5 but naming 4 reports "page 5".
    return "page " + std::to_string(number) + ": " + fault;
}

}  // namespace vbis
