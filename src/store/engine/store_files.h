// The four files of a store as a whole: their names, and creating, killing
// and renaming them in an order that a crash at any point leaves either the
// store as it was, the store as it is meant to be, or no store with
// leftovers that the next call of the same kind clears.
#pragma once

#include <cstdint>
#include <string>

#include "env/env.h"
#include "format/format.h"
#include "format/meta.h"
#include "util/status.h"

namespace vbis {

// The name of one of the store's files: the base name and its extension.
std::string PathOf(const std::string &base, StoreFile file);

// Page n of a store file lies at n times the page size; page 0 opens with
// the file header. What the engine reads or writes of its files goes
// through these, whole pages at a time.
Status ReadFileHeader(File *file, const std::string &path, FileHeader *header);
// *got receives the bytes read: fewer than a page where the file ends.
Status ReadPage(File *file, uint32_t page_size, uint32_t number, uint8_t *page, size_t *got);
Status WritePage(File *file, uint32_t page_size, uint32_t number, const uint8_t *page);

// Create, kill and rename of one name follow one another, in this process
// and across processes: each claims the name (Env::ClaimName) for its work.
//
// Creates the files of an empty store named `base` (checked arguments:
// the layout parsed and `key_max` taken from it): each written whole under
// a temporary name of this creator's own, synced, and renamed into place
// without replacing, the meta file last. Leftovers of a create stopped
// midway are cleared first; Exists if anything else is in the way.
Status CreateStoreFiles(Env *env, const std::string &base, const std::string &layout_text,
                        uint32_t key_max, uint32_t page_size, uint32_t format_version);
// Removes every file of the name, the meta file first and durably; NotFound
// if there is none.
Status KillStoreFiles(Env *env, const std::string &base);
// Renames every file of `from` to `to`, the meta file last; finishes a
// rename of the same store stopped midway.
Status RenameStoreFiles(Env *env, const std::string &from, const std::string &to);

}  // namespace vbis
