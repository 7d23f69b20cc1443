#include "engine/store_files.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "format/crc32c.h"
#include "format/meta.h"
#include "vbis4032.h"

namespace vbis {

std::string PathOf(const std::string &base, StoreFile file) {
    return base + kExtensions[file];
}

Status ReadFileHeader(File *file, const std::string &path, FileHeader *header) {
    uint8_t h[kHeaderBytes];
    size_t got = 0;
    VBIS_RETURN_IF_ERROR(file->Read(0, h, sizeof h, &got));
    return FileHeader::DecodeFrom(h, got, path, header);
}

Status ReadPage(File *file, uint32_t page_size, uint32_t number, uint8_t *page, size_t *got) {
    return file->Read(uint64_t{number} * page_size, page, page_size, got);
}

Status WritePage(File *file, uint32_t page_size, uint32_t number, const uint8_t *page) {
    return file->Write(uint64_t{number} * page_size, page, page_size);
}

namespace {

// Create writes each file under this name and renames it into place once it
// is complete and synced, so that a file of the store's own name is always
// whole. Names of this form are the library's own.
std::string NewPath(const std::string &base, StoreFile file) {
    return PathOf(base, file) + ".tmp";
}

// The header of a store file, checked on its own.
Status ReadFileHeader(Env *env, const std::string &path, FileHeader *header) {
    std::unique_ptr<File> file;
    VBIS_RETURN_IF_ERROR(env->OpenFile(path, OpenMode::kRead, &file));
    return ReadFileHeader(file.get(), path, header);
}

// Whether `path`, a tree file of a name that has no `.ism`, is what a create
// stopped midway left: a sound header and nothing else, so that removing it
// cannot lose a record. `id` collects the store id; all must agree.
Status IsCreateLeftover(Env *env, const std::string &path, bool *leftover,
                        std::optional<FileHeader> *id) {
    *leftover = false;
    std::unique_ptr<File> file;
    VBIS_RETURN_IF_ERROR(env->OpenFile(path, OpenMode::kRead, &file));
    uint64_t size = 0;
    VBIS_RETURN_IF_ERROR(file->Size(&size));
    FileHeader header;
    if (!ReadFileHeader(file.get(), path, &header).ok() || size > header.page_size ||
        (id->has_value() && std::memcmp((*id)->store_id, header.store_id, kStoreIdBytes) != 0)) {
        return Status();
    }
    *id = header;
    *leftover = true;
    return Status();
}

}  // namespace

// Removes what a create stopped midway left; Exists if anything else is in
// the way.
Status ClearCreateLeftovers(Env *env, const std::string &base) {
    if (env->FileExists(PathOf(base, kIsm))) return Status::Exists(PathOf(base, kIsm) + " exists");
    // Without .ism the name is no store. Temporary files go, whatever they
    // hold; a tree file of the name may still be the rest of a store whose
    // meta file was lost, so only one that cannot hold a record goes.
    std::vector<std::string> leftovers;
    std::optional<FileHeader> id;
    for (StoreFile i : kAllFiles) {
        if (env->FileExists(NewPath(base, i))) leftovers.push_back(NewPath(base, i));
        if (i == kIsm || !env->FileExists(PathOf(base, i))) continue;
        bool leftover = false;
        VBIS_RETURN_IF_ERROR(IsCreateLeftover(env, PathOf(base, i), &leftover, &id));
        if (!leftover) {
            return Status::Exists(PathOf(base, i) + " exists and may hold records");
        }
        leftovers.push_back(PathOf(base, i));
    }
    if (leftovers.empty()) return Status();
    for (const auto &p : leftovers) {
        Status s = env->RemoveFile(p);
        if (!s.ok() && s.code() != VMX_NOT_FOUND) return s;
    }
    return env->SyncDirOf(base);
}

Status CreateStoreFiles(Env *env, const std::string &base, const std::string &layout_text,
                        uint32_t key_max, uint32_t page_size, uint32_t format_version) {
    VBIS_RETURN_IF_ERROR(ClearCreateLeftovers(env, base));

    FileHeader header;
    header.version = format_version;
    header.page_size = page_size;
    env->RandomBytes(header.store_id, kStoreIdBytes);
    header.key_max = key_max;
    const uint32_t seed = crc32c::Value(header.store_id, kStoreIdBytes);

    // Each file is written whole and synced under its temporary name, then
    // renamed into place: the tree files first, their names made durable,
    // then the meta file. Until that last rename is on disk the name is no
    // store, whatever stops the creation, and what is left is cleared by the
    // next create.
    std::vector<std::string> created;
    auto undo = [&](Status s) {
        for (auto p = created.rbegin(); p != created.rend(); ++p) env->RemoveFile(*p);
        if (!created.empty()) env->SyncDirOf(base);
        return s;
    };
    std::vector<uint8_t> page(page_size);
    for (StoreFile i : kAllFiles) {
        std::unique_ptr<File> file;
        Status s = env->OpenFile(NewPath(base, i), OpenMode::kCreateNew, &file);
        if (!s.ok()) return undo(s);
        created.push_back(NewPath(base, i));

        std::fill(page.begin(), page.end(), 0);
        header.file = i;
        header.layout = i == kIsm ? layout_text : std::string();
        header.EncodeTo(page.data());
        s = WritePage(file.get(), page_size, 0, page.data());
        if (s.ok() && i == kIsm) {
            // Slot 1 holds the empty store at generation 1; slot 2 is unused.
            CommitSlot empty;
            empty.generation = 1;
            empty.state = kStateClean;
            std::fill(page.begin(), page.end(), 0);
            empty.EncodeTo(page.data(), page_size, seed);
            s = WritePage(file.get(), page_size, 1, page.data());
            std::fill(page.begin(), page.end(), 0);
            if (s.ok()) s = WritePage(file.get(), page_size, 2, page.data());
        }
        if (s.ok()) s = file->Sync();
        if (!s.ok()) return undo(s);
    }
    for (StoreFile i : kAllFiles) {
        Status s = i == kIsm ? env->SyncDirOf(base) : Status();
        if (s.ok()) s = env->RenameFile(NewPath(base, i), PathOf(base, i));
        if (!s.ok()) return undo(s);
        created[i] = PathOf(base, i);
    }
    Status s = env->SyncDirOf(base);
    if (!s.ok()) return undo(s);
    return Status();
}

Status KillStoreFiles(Env *env, const std::string &base) {
    const std::string paths[] = {PathOf(base, kIsm),  PathOf(base, kIsd),  PathOf(base, kIsl),
                                 PathOf(base, kIsf),  NewPath(base, kIsd), NewPath(base, kIsl),
                                 NewPath(base, kIsf), NewPath(base, kIsm)};
    bool exists[std::size(paths)], any = false;
    for (size_t i = 0; i < std::size(paths); ++i) any |= exists[i] = env->FileExists(paths[i]);
    if (!any) return Status::NotFound(base + ": no such store");
    // The meta file goes first, and durably: without it the rest is no
    // longer a store, and a kill stopped later leaves a name that opens as
    // no store and that the next kill clears.
    if (exists[0]) {
        std::unique_ptr<FileLock> lock;
        VBIS_RETURN_IF_ERROR(env->LockFile(paths[0], true, &lock));
        Status s = env->RemoveFile(paths[0]);
        if (!s.ok() && s.code() != VMX_NOT_FOUND) return s;
        VBIS_RETURN_IF_ERROR(env->SyncDirOf(base));
    }
    for (size_t i = 1; i < std::size(paths); ++i) {
        if (!exists[i]) continue;
        Status s = env->RemoveFile(paths[i]);
        if (!s.ok() && s.code() != VMX_NOT_FOUND) return s;
    }
    return env->SyncDirOf(base);
}

Status RenameStoreFiles(Env *env, const std::string &from, const std::string &to) {
    bool exists[kStoreFiles], any = false;
    for (StoreFile i : kAllFiles) any |= exists[i] = env->FileExists(PathOf(from, i));
    if (!any) return Status::NotFound(from + ": no such store");
    // A file of `to` is in the way unless it is one that a rename of this
    // very store, stopped midway, already moved: then this one finishes it.
    FileHeader own;
    bool have_id = false;
    for (StoreFile i : kAllFiles) {
        if (!env->FileExists(PathOf(to, i))) continue;
        const Status in_the_way = Status::Exists(PathOf(to, i) + " exists");
        if (exists[i]) return in_the_way;
        if (!have_id) {
            int any_from = 0;
            while (!exists[any_from]) ++any_from;
            if (!ReadFileHeader(env, PathOf(from, kAllFiles[any_from]), &own).ok())
                return in_the_way;
            have_id = true;
        }
        FileHeader other;
        if (!ReadFileHeader(env, PathOf(to, i), &other).ok() ||
            std::memcmp(own.store_id, other.store_id, kStoreIdBytes) != 0) {
            return in_the_way;
        }
    }
    std::unique_ptr<FileLock> lock;
    if (exists[kIsm]) VBIS_RETURN_IF_ERROR(env->LockFile(PathOf(from, kIsm), true, &lock));
    auto sync_dirs = [&] {
        Status s = env->SyncDirOf(to);
        if (s.ok() && env->DirOf(from) != env->DirOf(to)) s = env->SyncDirOf(from);
        return s;
    };
    for (StoreFile i : kAllFiles) {
        if (!exists[i]) continue;
        // The meta file moves last, once the others' moves are durable: a
        // rename stopped at any point leaves the whole store under `to`, or
        // its meta file under `from`.
        Status s = i == kIsm ? sync_dirs() : Status();
        if (s.ok()) s = env->RenameFile(PathOf(from, i), PathOf(to, i));
        if (!s.ok()) {
            for (int j = i - 1; j >= 0; --j) {
                if (exists[j])
                    env->RenameFile(PathOf(to, kAllFiles[j]), PathOf(from, kAllFiles[j]));
            }
            env->SyncDirOf(from);
            return s;
        }
    }
    VBIS_RETURN_IF_ERROR(env->SyncDirOf(to));
    if (env->DirOf(from) != env->DirOf(to)) VBIS_RETURN_IF_ERROR(env->SyncDirOf(from));
    return Status();
}

}  // namespace vbis
