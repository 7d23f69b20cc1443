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

// Create, kill and rename of a name hold this file's claim (Env::ClaimName)
// while they work, so that they follow one another rather than mix, in
// this process and across processes. A creator writes its tag into it
// before it makes its temporary files, so that whoever claims the name after
// a creator that stopped midway finds those files.
std::string ClaimPath(const std::string &base) {
    return PathOf(base, kIsm) + ".lock";
}

constexpr size_t kTagChars = 16;

// A creator's own temporary name for one file of the store.
std::string TaggedPath(const std::string &base, StoreFile file, const std::string &tag) {
    return PathOf(base, file) + "." + tag + ".tmp";
}

// Removes the temporary files of the creator whose tag the claim holds, if
// one stopped before it released the claim.
Status ClearTaggedLeftovers(Env *env, const std::string &base, File *claim) {
    char text[kTagChars];
    size_t got = 0;
    VBIS_RETURN_IF_ERROR(claim->Read(0, text, kTagChars, &got));
    if (got != kTagChars) return Status();
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Status();
    }
    const std::string tag(text, kTagChars);
    bool removed = false;
    for (StoreFile i : kAllFiles) {
        const std::string path = TaggedPath(base, i, tag);
        if (!env->FileExists(path)) continue;
        Status s = env->RemoveFile(path);
        if (!s.ok() && s.code() != VMX_NOT_FOUND) return s;
        removed = true;
    }
    return removed ? env->SyncDirOf(base) : Status();
}

// Claims the name `base` and clears what a creator that held it before and
// stopped left under its tag.
Status ClaimStoreName(Env *env, const std::string &base, std::unique_ptr<File> *claim) {
    VBIS_RETURN_IF_ERROR(env->ClaimName(ClaimPath(base), claim));
    return ClearTaggedLeftovers(env, base, claim->get());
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
    Status opened = env->OpenFile(path, OpenMode::kRead, &file);
    if (opened.code() == VMX_CORRUPT) return Status();  // not a regular file: not ours
    VBIS_RETURN_IF_ERROR(opened);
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
    std::unique_ptr<File> claim;
    VBIS_RETURN_IF_ERROR(ClaimStoreName(env, base, &claim));
    VBIS_RETURN_IF_ERROR(ClearCreateLeftovers(env, base));

    // This creator's tag, durable in the claim before any file bears it.
    static constexpr char kHex[] = "0123456789abcdef";
    uint8_t random[kTagChars / 2];
    env->RandomBytes(random, sizeof random);
    std::string tag;
    for (uint8_t b : random) {
        tag += kHex[b >> 4];
        tag += kHex[b & 15];
    }
    VBIS_RETURN_IF_ERROR(claim->Write(0, tag.data(), tag.size()));
    VBIS_RETURN_IF_ERROR(claim->Sync());
    VBIS_RETURN_IF_ERROR(env->SyncDirOf(base));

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
        Status s = env->OpenFile(TaggedPath(base, i, tag), OpenMode::kCreateNew, &file);
        if (!s.ok()) return undo(s);
        created.push_back(TaggedPath(base, i, tag));

        std::fill(page.begin(), page.end(), 0);
        header.file = i;
        header.layout = i == kIsm ? layout_text : std::string();
        header.EncodeTo(page.data());
        s = WritePage(file.get(), page_size, 0, page.data());
        if (s.ok() && i == kIsm) {
            // Slot 1 holds the empty store at generation 1, in both its
            // copies where the version keeps two; slot 2 is unused (zeros).
            CommitSlot empty;
            empty.generation = 1;
            empty.state = kStateClean;
            std::fill(page.begin(), page.end(), 0);
            empty.EncodeTo(page.data(), page_size, seed);
            s = WritePage(file.get(), page_size, 1, page.data());
            if (s.ok() && CopiesSlots(format_version))
                s = WritePage(file.get(), page_size, SlotCopyPage(1), page.data());
            std::fill(page.begin(), page.end(), 0);
            if (s.ok()) s = WritePage(file.get(), page_size, 2, page.data());
            if (s.ok() && CopiesSlots(format_version))
                s = WritePage(file.get(), page_size, SlotCopyPage(2), page.data());
        }
        if (s.ok()) s = file->Sync();
        if (!s.ok()) return undo(s);
    }
    for (StoreFile i : kAllFiles) {
        Status s = i == kIsm ? env->SyncDirOf(base) : Status();
        if (s.ok()) s = env->RenameFile(TaggedPath(base, i, tag), PathOf(base, i));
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
    if (!any && !env->FileExists(ClaimPath(base)))
        return Status::NotFound(base + ": no such store");
    // What is there is known once a create or rename of the name that may
    // be at work has finished.
    std::unique_ptr<File> claim;
    VBIS_RETURN_IF_ERROR(ClaimStoreName(env, base, &claim));
    any = false;
    for (size_t i = 0; i < std::size(paths); ++i) any |= exists[i] = env->FileExists(paths[i]);
    if (!any) return Status::NotFound(base + ": no such store");
    // The meta file goes first, and durably: without it the rest is no
    // longer a store, and a kill stopped later leaves a name that opens as
    // no store and that the next kill clears.
    if (exists[0]) {
        // A meta file that is no regular file cannot be open as a store
        // anywhere: it goes without a lock, and without being opened.
        std::unique_ptr<FileLock> lock;
        Status locked = env->LockFile(paths[0], true, &lock);
        if (locked.code() != VMX_CORRUPT) VBIS_RETURN_IF_ERROR(locked);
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
    // The name `to` is claimed against a create or kill of it at the same
    // time; `from` is held by the lock on its meta file.
    std::unique_ptr<File> claim;
    Status claimed = ClaimStoreName(env, to, &claim);
    if (claimed.code() == VMX_NOT_FOUND) {
        return Status::BadArgument(to + ": its directory does not exist");
    }
    VBIS_RETURN_IF_ERROR(claimed);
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
    // A claim of `from` that a create, kill or rename stopped midway left
    // behind goes now that the name holds no store, with the temporary files
    // of a creator it names. One claim at a time, `to`'s released first, so
    // that no two renames wait on each other and no name waits on itself.
    lock.reset();
    claim.reset();
    if (env->FileExists(ClaimPath(from))) {
        std::unique_ptr<File> left;
        ClaimStoreName(env, from, &left);  // the rename is done whatever this gives
    }
    return Status();
}

}  // namespace vbis
