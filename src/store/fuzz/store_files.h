// The four files of a store packed into one byte string, the form in which
// the fuzz targets take their inputs and the seed maker writes its seeds.
//
//   0   u32 length of the .isd bytes  (little-endian)
//   4   u32 length of the .isl bytes
//   8   u32 length of the .isf bytes
//   12  u32 length of the .ism bytes
//   16  the four files' bytes, one after the other in that order
//
// Unpacking accepts any input: a length beyond what is left takes what is
// left, a header cut short counts as zero lengths, and bytes after the last
// file are ignored. Every file is written, an empty one included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vbis::fuzz {

using StoreFiles = std::array<std::string, 4>;  // .isd, .isl, .isf, .ism

std::string Pack(const StoreFiles &files);
StoreFiles Unpack(const uint8_t *data, size_t size);

// Recomputes every checksum a store's files carry, so that damage behind
// them reaches the checks that follow the checksum: each file header over
// its own store id, and every other whole page over the store id of the
// .ism header. Pages are cut by the .ism header's page size; nothing is
// touched unless that is a power of two from 1024 to 32768.
void Reseal(StoreFiles *files);

// Reads and writes the files of the store at `base` (path without
// extension); a file that cannot be read counts as empty.
StoreFiles ReadStore(const std::string &base);
bool WriteStore(const std::string &base, const StoreFiles &files);

}  // namespace vbis::fuzz
