// Packing, unpacking and resealing a store's four files (see store_files.h).
#include "store_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "format/crc32c.h"
#include "format/format.h"
#include "format/meta.h"
#include "format/page_frame.h"

namespace vbis::fuzz {
namespace {

// Four little-endian u32 lengths, one per file, at 4 bytes each.
constexpr size_t kLengthBytes = 16;

uint8_t *Bytes(std::string &s) {
    return reinterpret_cast<uint8_t *>(s.data());
}

// The checksum begins from the CRC of this file's own store id and extends over the header bytes
// after the first four; a file shorter than a header is left untouched.
void SealHeader(std::string &file) {
    if (file.size() < kHeaderBytes) return;
    uint8_t *h = Bytes(file);
    Store32(h + file_header::kChecksum,
            crc32c::Extend(crc32c::Value(h + file_header::kStoreId, kStoreIdBytes), h + 4,
                           kHeaderBytes - 4));
}

}  // namespace

// The lengths go into the zeroed prefix, then the files follow in order: files of 3, 0, 5 and 2
// bytes pack into 16 + 10 = 26 bytes.
std::string Pack(const StoreFiles &files) {
    std::string out(kLengthBytes, '\0');
    for (size_t f = 0; f < files.size(); ++f) {
        Store32(Bytes(out) + 4 * f, static_cast<uint32_t>(files[f].size()));
    }
    for (const auto &f : files) out += f;
    return out;
}

// Each length is clamped to what remains, so reads never pass `size`: a 20-byte input whose first
// length is 10 gives a 4-byte .isd and three empty files.
StoreFiles Unpack(const uint8_t *data, size_t size) {
    StoreFiles files;
    if (size < kLengthBytes) return files;
    size_t at = kLengthBytes;
    for (size_t f = 0; f < files.size(); ++f) {
        size_t n = std::min<size_t>(Load32(data + 4 * f), size - at);
        files[f].assign(reinterpret_cast<const char *>(data + at), n);
        at += n;
    }
    return files;
}

// Page 0 of each file is its header, so pages start at page_size; a trailing partial page stays
// unsealed: with 1024-byte pages, a 3000-byte file gets only the page at 1024 resealed.
void Reseal(StoreFiles *files) {
    std::string &meta = (*files)[3];
    if (meta.size() < file_header::kStoreId + kStoreIdBytes) return;
    const uint32_t page_size = Load32(Bytes(meta) + file_header::kPageSize);
    if (!ValidPageSize(page_size)) return;
    const uint32_t seed = crc32c::Value(Bytes(meta) + file_header::kStoreId, kStoreIdBytes);
    for (std::string &file : *files) {
        SealHeader(file);
        for (size_t at = page_size; at + page_size <= file.size(); at += page_size) {
            SealPage(Bytes(file) + at, page_size, seed);
        }
    }
}

// A missing file opens as a failed stream and reads as an empty string.
StoreFiles ReadStore(const std::string &base) {
    StoreFiles files;
    for (size_t f = 0; f < files.size(); ++f) {
        std::ifstream in(base + kExtensions[f], std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        files[f] = ss.str();
    }
    return files;
}

// Stops at the first file that cannot be opened or fully written; files written before it stay on
// disk.
bool WriteStore(const std::string &base, const StoreFiles &files) {
    for (size_t f = 0; f < files.size(); ++f) {
        std::FILE *out = std::fopen((base + kExtensions[f]).c_str(), "wb");
        if (out == nullptr) return false;
        bool ok = std::fwrite(files[f].data(), 1, files[f].size(), out) == files[f].size();
        ok = std::fclose(out) == 0 && ok;
        if (!ok) return false;
    }
    return true;
}

}  // namespace vbis::fuzz
