#include "engine/store.h"

#include <algorithm>
#include <cstring>

#include "format/crc32c.h"
#include "format/format.h"
#include "format/free_list_page.h"
#include "format/meta.h"
#include "format/node.h"
#include "vbis4032.h"

namespace vbis {
namespace {

enum : int { kIsd = 0, kIsl = 1, kIsf = 2, kIsm = 3 };

std::string PathOf(const std::string &base, int file) {
    return base + kExtensions[file];
}

// Create writes each file under this name and renames it into place once it
// is complete and synced, so that a file of the store's own name is always
// whole. Names of this form are the library's own.
std::string NewPath(const std::string &base, int file) {
    return PathOf(base, file) + ".tmp";
}

// The longest leaf entry (key and record) a page accepts; Node::Check holds
// the pages read to the same limit.
size_t MaxEntry(uint32_t page_size, uint32_t format_version) {
    return Node::MaxLeafEntry(page_size, SlotBytes(format_version));
}

constexpr FileRole kRoles[] = {FileRole::kData, FileRole::kIndex, FileRole::kFree, FileRole::kMeta};

// For the rarer paths that gather a page's entries in a list (a delete
// that mends a branch): a branch entry, and the split point of a list.
std::string BranchEntryOf(std::string_view key, uint32_t child) {
    std::string entry;
    Node::BranchEntry(key, child, &entry);
    return entry;
}

// Where to split a run of `count` entries (at(i) is entry i) so that both
// sides hold about as many bytes; at least one entry goes left.
template <typename At>
int SplitPointOf(int count, At at) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += at(i).size() + 2;
    size_t acc = 0;
    int k = 0;
    while (k + 1 < count && acc + at(k).size() + 2 <= total / 2) acc += at(k++).size() + 2;
    return std::max(k, 1);
}

// The header of a store file, checked on its own.
Status ReadFileHeader(Env *env, const std::string &path, FileHeader *header) {
    std::unique_ptr<File> file;
    VBIS_RETURN_IF_ERROR(env->OpenFile(path, OpenMode::kRead, &file));
    uint8_t h[kHeaderBytes];
    size_t got = 0;
    VBIS_RETURN_IF_ERROR(file->Read(0, h, sizeof h, &got));
    return FileHeader::DecodeFrom(h, got, path, header);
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
    uint8_t h[kHeaderBytes];
    size_t got = 0;
    VBIS_RETURN_IF_ERROR(file->Read(0, h, sizeof h, &got));
    FileHeader header;
    if (!FileHeader::DecodeFrom(h, got, path, &header).ok() || size > header.page_size ||
        (id->has_value() && std::memcmp((*id)->store_id, header.store_id, kStoreIdBytes) != 0)) {
        return Status();
    }
    *id = header;
    *leftover = true;
    return Status();
}

}  // namespace

// The entries of a full page with one more inserted at `pos`, read from a
// copy of the page: what a split distributes over two pages.
class SplitEntries {
  public:
    SplitEntries(const Node &old, int pos, std::string_view entry)
        : old_(old), pos_(pos), entry_(entry) {}

    int count() const { return old_.count() + 1; }
    std::string_view operator[](int i) const {
        return i < pos_ ? old_.Entry(i) : i == pos_ ? entry_ : old_.Entry(i - 1);
    }

    // Where to split them into two pages of about as many bytes.
    int SplitPoint() const {
        return SplitPointOf(count(), [this](int i) { return (*this)[i]; });
    }

  private:
    const Node &old_;
    int pos_;
    std::string_view entry_;
};

Store::Store(Env *env, std::string base) : env_(env), base_(std::move(base)) {
    for (int i = 0; i < 4; ++i) paths_[i] = PathOf(base_, i);
}

Store::~Store() = default;

// ---------------------------------------------------------------------------
// Creating, killing and renaming

Status Store::Create(Env *env, const std::string &base, const std::string &layout_text,
                     const CreateOptions &options) {
    if (base.empty()) return Status::BadArgument("empty store name");
    Layout layout;
    VBIS_RETURN_IF_ERROR(Layout::Parse(layout_text, &layout));
    if (options.key_kind != 2) return Status::BadArgument("key kind must be 2");
    if (options.reserved1 != 0 || options.reserved2 != 0) {
        return Status::BadArgument("reserved creation arguments must be 0");
    }
    uint32_t page_size =
        options.page_size == 0 ? kDefaultPageSize : static_cast<uint32_t>(options.page_size);
    if (options.page_size < 0 || !ValidPageSize(page_size)) {
        return Status::BadArgument("page size must be 0 or a power of two from 1024 to 32768");
    }
    if (options.format_version < kOldestFormatVersion || options.format_version > kFormatVersion) {
        return Status::BadArgument("unknown format version");
    }
    VBIS_RETURN_IF_ERROR(ClearCreateLeftovers(env, base));

    FileHeader header;
    header.version = options.format_version;
    header.page_size = page_size;
    env->RandomBytes(header.store_id, kStoreIdBytes);
    header.key_max = static_cast<uint32_t>(layout.key_max());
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
    for (int i : {kIsd, kIsl, kIsf, kIsm}) {
        std::unique_ptr<File> file;
        Status s = env->OpenFile(NewPath(base, i), OpenMode::kCreateNew, &file);
        if (!s.ok()) return undo(s);
        created.push_back(NewPath(base, i));

        std::fill(page.begin(), page.end(), 0);
        header.role = kRoles[i];
        header.layout = i == kIsm ? layout_text : std::string();
        header.EncodeTo(page.data());
        s = file->Write(0, page.data(), page_size);
        if (s.ok() && i == kIsm) {
            // Slot 1 holds the empty store at generation 1; slot 2 is unused.
            CommitSlot empty;
            empty.generation = 1;
            empty.state = kStateClean;
            std::fill(page.begin(), page.end(), 0);
            empty.EncodeTo(page.data(), page_size, seed);
            s = file->Write(page_size, page.data(), page_size);
            std::fill(page.begin(), page.end(), 0);
            if (s.ok()) s = file->Write(2 * page_size, page.data(), page_size);
        }
        if (s.ok()) s = file->Sync();
        if (!s.ok()) return undo(s);
    }
    for (int i : {kIsd, kIsl, kIsf, kIsm}) {
        Status s = i == kIsm ? env->SyncDirOf(base) : Status();
        if (s.ok()) s = env->RenameFile(NewPath(base, i), PathOf(base, i));
        if (!s.ok()) return undo(s);
        created[i] = PathOf(base, i);
    }
    Status s = env->SyncDirOf(base);
    if (!s.ok()) return undo(s);
    return Status();
}

Status Store::ClearCreateLeftovers(Env *env, const std::string &base) {
    if (env->FileExists(PathOf(base, kIsm))) return Status::Exists(PathOf(base, kIsm) + " exists");
    // Without .ism the name is no store. Temporary files go, whatever they
    // hold; a tree file of the name may still be the rest of a store whose
    // meta file was lost, so only one that cannot hold a record goes.
    std::vector<std::string> leftovers;
    std::optional<FileHeader> id;
    for (int i : {kIsd, kIsl, kIsf, kIsm}) {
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

Status Store::Kill(Env *env, const std::string &base) {
    if (base.empty()) return Status::BadArgument("empty store name");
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

Status Store::Rename(Env *env, const std::string &from, const std::string &to) {
    if (from.empty() || to.empty()) return Status::BadArgument("empty store name");
    bool exists[4], any = false;
    for (int i = 0; i < 4; ++i) any |= exists[i] = env->FileExists(PathOf(from, i));
    if (!any) return Status::NotFound(from + ": no such store");
    // A file of `to` is in the way unless it is one that a rename of this
    // very store, stopped midway, already moved: then this one finishes it.
    FileHeader own;
    bool have_id = false;
    for (int i = 0; i < 4; ++i) {
        if (!env->FileExists(PathOf(to, i))) continue;
        const Status in_the_way = Status::Exists(PathOf(to, i) + " exists");
        if (exists[i]) return in_the_way;
        if (!have_id) {
            int any_from = 0;
            while (!exists[any_from]) ++any_from;
            if (!ReadFileHeader(env, PathOf(from, any_from), &own).ok()) return in_the_way;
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
    for (int i = 0; i < 4; ++i) {
        if (!exists[i]) continue;
        // The meta file moves last, once the others' moves are durable: a
        // rename stopped at any point leaves the whole store under `to`, or
        // its meta file under `from`.
        Status s = i == kIsm ? sync_dirs() : Status();
        if (s.ok()) s = env->RenameFile(PathOf(from, i), PathOf(to, i));
        if (!s.ok()) {
            for (int j = i - 1; j >= 0; --j) {
                if (exists[j]) env->RenameFile(PathOf(to, j), PathOf(from, j));
            }
            env->SyncDirOf(from);
            return s;
        }
    }
    VBIS_RETURN_IF_ERROR(env->SyncDirOf(to));
    if (env->DirOf(from) != env->DirOf(to)) VBIS_RETURN_IF_ERROR(env->SyncDirOf(from));
    return Status();
}

// ---------------------------------------------------------------------------
// Opening

Status Store::Open(Env *env, const std::string &base, bool writable, bool recover,
                   std::unique_ptr<Store> *store, size_t cache_pages) {
    if (base.empty()) return Status::BadArgument("empty store name");
    std::unique_ptr<Store> s(new Store(env, base));
    VBIS_RETURN_IF_ERROR(s->Load(writable, recover, cache_pages));
    *store = std::move(s);
    return Status();
}

Status Store::ReadHeader(int file) {
    const std::string &p = path(file);
    uint8_t h[kHeaderBytes];
    size_t got = 0;
    VBIS_RETURN_IF_ERROR(files_[file]->Read(0, h, sizeof h, &got));
    FileHeader header;
    VBIS_RETURN_IF_ERROR(FileHeader::DecodeFrom(h, got, p, &header));
    if (header.role != kRoles[file]) return Status::Corrupt(p + ": holds another file of a store");
    if (file == kIsm) {
        page_size_ = header.page_size;
        format_version_ = header.version;
        std::memcpy(store_id_, header.store_id, kStoreIdBytes);
        crc_seed_ = crc32c::Value(store_id_, kStoreIdBytes);
        Status s = Layout::Parse(header.layout, &layout_);
        if (!s.ok() || layout_.key_max() != header.key_max)
            return Status::Corrupt(p + ": bad layout");
        return Status();
    }
    if (std::memcmp(header.store_id, store_id_, kStoreIdBytes) != 0) {
        return Status::Corrupt(p + ": belongs to another store");
    }
    if (header.page_size != page_size_) return Status::Corrupt(p + ": page size differs");
    if (header.version != format_version_) return Status::Corrupt(p + ": format version differs");
    return Status();
}

Status Store::ReadSlots() {
    std::vector<uint8_t> page(page_size_);
    bool found = false;
    uint64_t file_size[3];
    for (int i = 0; i < 3; ++i) VBIS_RETURN_IF_ERROR(files_[i]->Size(&file_size[i]));
    for (uint32_t n = 1; n <= 2; ++n) {
        size_t got = 0;
        VBIS_RETURN_IF_ERROR(
            files_[kIsm]->Read(uint64_t{n} * page_size_, page.data(), page_size_, &got));
        if (got < page_size_) continue;
        CommitSlot s;
        bool torn;
        std::string why = CommitSlot::DecodeFrom(page.data(), page_size_, crc_seed_, n, &s, &torn);
        if (torn) continue;
        if (found && s.generation <= slot_.generation) continue;
        // A slot that passes its checksum but describes an impossible state
        // is damage, not an older commit to fall back on.
        if (!why.empty()) return Status::Corrupt(path(kIsm) + ": " + why);
        for (int f = 0; f < 3; ++f) {
            if (file_size[f] < uint64_t{s.pages[f]} * page_size_) {
                return Status::Corrupt(path(f) + ": file is cut short (" +
                                       std::to_string(file_size[f]) +
                                       " bytes, the last commit needs " +
                                       std::to_string(uint64_t{s.pages[f]} * page_size_) + ")");
            }
        }
        slot_ = s;
        found = true;
    }
    if (!found) return Status::Corrupt(path(kIsm) + ": no intact commit slot");
    return Status();
}

Status Store::LoadFreeList(std::vector<uint32_t> *free_data, std::vector<uint32_t> *free_index) {
    const std::string &p = path(kIsf);
    std::vector<uint8_t> page(page_size_);
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < slot_.free_pages; ++i) {
        uint32_t n = slot_.free_first + i;
        size_t got = 0;
        VBIS_RETURN_IF_ERROR(
            files_[kIsf]->Read(uint64_t{n} * page_size_, page.data(), page_size_, &got));
        if (got < page_size_)
            return Status::Corrupt(p + ": page " + std::to_string(n) + " is cut short");
        std::string why =
            DecodeFreeListPage(page.data(), page_size_, crc_seed_, n, slot_.generation, &all);
        if (!why.empty()) return Status::Corrupt(p + ": " + why);
    }
    if (all.size() != uint64_t{slot_.free_count[0]} + slot_.free_count[1]) {
        return Status::Corrupt(p + ": the free list does not hold the count its commit names");
    }
    free_data->assign(all.begin(), all.begin() + slot_.free_count[0]);
    free_index->assign(all.begin() + slot_.free_count[0], all.end());
    // Sorted, a page listed twice sits beside itself. The memory is that of
    // the list read, never that of the page count the commit claims.
    for (int f = 0; f < 2; ++f) {
        std::vector<uint32_t> list = f == 0 ? *free_data : *free_index;
        std::sort(list.begin(), list.end());
        for (size_t i = 0; i < list.size(); ++i) {
            uint32_t n = list[i];
            if (n == 0 || n >= slot_.pages[f] || (i > 0 && list[i - 1] == n)) {
                return Status::Corrupt(p + ": bad free page " + std::to_string(n) + " of " +
                                       path(f));
            }
        }
    }
    return Status();
}

Status Store::Load(bool writable, bool recover, size_t cache_pages) {
    writable_ = writable;
    // The meta file makes the store: a create or kill stopped midway leaves
    // other files of the name, but no store.
    if (!env_->FileExists(path(kIsm))) return Status::NotFound(base_ + ": no such store");
    VBIS_RETURN_IF_ERROR(env_->LockFile(path(kIsm), writable, &lock_));
    for (int i = 0; i < 4; ++i) {
        Status s =
            env_->OpenFile(path(i), writable ? OpenMode::kReadWrite : OpenMode::kRead, &files_[i]);
        if (s.code() == VMX_NOT_FOUND) return Status::Corrupt(path(i) + " is missing");
        VBIS_RETURN_IF_ERROR(s);
    }
    VBIS_RETURN_IF_ERROR(ReadHeader(kIsm));
    for (int i = 0; i < 3; ++i) VBIS_RETURN_IF_ERROR(ReadHeader(i));
    VBIS_RETURN_IF_ERROR(ReadSlots());
    if (slot_.state == kStateOpen && !recover) {
        return Status::NotClosed(base_ + ": the last write session did not end with VmxClose");
    }
    std::vector<uint32_t> free_data, free_index;
    VBIS_RETURN_IF_ERROR(LoadFreeList(&free_data, &free_index));

    height_ = slot_.height;
    root_ = slot_.root;
    records_ = slot_.records;
    const uint64_t committed = slot_.generation;
    if (writable) {
        // The mark goes into the other slot. When the slot in force is itself
        // the mark of a session that never closed, it may never have reached
        // the disk: make it durable first, or a lost commit of this session
        // could fall back past it to an older state.
        if (slot_.state == kStateOpen) VBIS_RETURN_IF_ERROR(files_[kIsm]->Sync());
        // Mark the session open, so that a crash before Close is told apart.
        CommitSlot marker = slot_;
        marker.generation = slot_.generation + 1;
        marker.state = kStateOpen;
        // Not synced: the mark only tells a session that never closed from a
        // clean store, and losing it with the machine loses no record.
        VBIS_RETURN_IF_ERROR(WriteSlot(marker, false));
        slot_ = marker;
        // The commit replaces the mark, in its slot: the slot in force when
        // the session began is never written until a newer commit is durable.
        session_ = marker.generation;
    }
    Pager::Params params{{files_[kIsd].get(), files_[kIsl].get()},
                         {path(kIsd), path(kIsl)},
                         page_size_,
                         crc_seed_,
                         layout_.key_max(),
                         format_version_,
                         &layout_,
                         cache_pages};
    pager_ = std::make_unique<Pager>(params);
    if (writable) {
        scratch_.resize(page_size_);
        neighbour_copy_.resize(page_size_);
    }
    pager_->Reset(slot_.pages[kIsd], slot_.pages[kIsl], std::move(free_data), std::move(free_index),
                  committed, session_);
    return Status();
}

// ---------------------------------------------------------------------------
// Committing

Status Store::WriteSlot(const CommitSlot &s, bool sync) {
    std::vector<uint8_t> page(page_size_);
    s.EncodeTo(page.data(), page_size_, crc_seed_);
    VBIS_RETURN_IF_ERROR(
        files_[kIsm]->Write(uint64_t{s.number()} * page_size_, page.data(), page_size_));
    return sync ? files_[kIsm]->Sync() : Status();
}

Status Store::Commit() {
    std::vector<uint32_t> free_data = pager_->FreeAfterCommit(kDataFile);
    std::vector<uint32_t> free_index = pager_->FreeAfterCommit(kIndexFile);
    std::vector<uint32_t> all = free_data;
    all.insert(all.end(), free_index.begin(), free_index.end());

    // The new free list goes where the committed one is not: before it if it
    // fits there, else after it.
    const uint32_t per_page = FreeEntriesPerPage(page_size_);
    const auto pages = static_cast<uint32_t>((all.size() + per_page - 1) / per_page);
    uint32_t first = 0;
    if (pages > 0) {
        bool fits_before = slot_.free_pages == 0 || pages <= slot_.free_first - 1;
        first = fits_before ? 1 : slot_.free_first + slot_.free_pages;
    }
    std::vector<uint8_t> page(page_size_);
    for (uint32_t i = 0; i < pages; ++i) {
        size_t begin = size_t{i} * per_page, end = std::min(all.size(), begin + per_page);
        EncodeFreeListPage(page.data(), page_size_, crc_seed_, first + i, session_,
                           all.data() + begin, end - begin);
        VBIS_RETURN_IF_ERROR(
            files_[kIsf]->Write(uint64_t{first + i} * page_size_, page.data(), page_size_));
    }
    VBIS_RETURN_IF_ERROR(pager_->Flush());
    for (int f : {kIsd, kIsl, kIsf}) VBIS_RETURN_IF_ERROR(files_[f]->Sync());

    // The commit point: once this slot is on disk the session's records are.
    CommitSlot next;
    next.generation = session_;
    next.state = kStateClean;
    next.height = height_;
    next.root = root_;
    next.pages[kIsd] = pager_->page_count(kDataFile);
    next.pages[kIsl] = pager_->page_count(kIndexFile);
    next.pages[kIsf] = std::max(slot_.pages[kIsf], first + pages);
    next.free_first = first;
    next.free_pages = pages;
    next.free_count[0] = static_cast<uint32_t>(free_data.size());
    next.free_count[1] = static_cast<uint32_t>(free_index.size());
    next.records = records_;
    VBIS_RETURN_IF_ERROR(WriteSlot(next, true));
    slot_ = next;
    return Status();
}

Status Store::Close() {
    Status s;
    if (writable_) s = broken_.ok() ? Commit() : broken_;
    pager_.reset();
    for (auto &f : files_) f.reset();
    lock_.reset();
    return s;
}

Status Store::Fail(Status status) {
    if (!status.ok() && status.code() != VMX_NOT_FOUND && status.code() != VMX_EXISTS) {
        if (writable_ && broken_.ok()) broken_ = status;
    }
    return status;
}

// ---------------------------------------------------------------------------
// The tree

Status Store::ReadTree(uint32_t level, uint32_t number, Page **page) {
    VBIS_RETURN_IF_ERROR(pager_->Read(level == 0 ? kDataFile : kIndexFile, number, page));
    if (level > 0 && Node((*page)->data, page_size_, false).level() != level) {
        return Status::Corrupt(path(kIsl) + ": page " + std::to_string(number) +
                               " is at the wrong level");
    }
    return Status();
}

Status Store::FindLeaf(std::string_view key, std::vector<PathStep> *steps, Page **leaf) {
    steps->clear();
    Page *p;
    VBIS_RETURN_IF_ERROR(ReadTree(height_ - 1, root_, &p));
    for (uint32_t level = height_ - 1; level > 0; --level) {
        Node branch(p->data, page_size_, false);
        int child = branch.ChildIndex(key);
        steps->push_back({p, child});
        VBIS_RETURN_IF_ERROR(ReadTree(level - 1, branch.Child(child), &p));
    }
    *leaf = p;
    return Status();
}

Status Store::Put(std::string_view key, const void *block, int mode) {
    if (!writable_) return Status::ReadOnly(base_ + ": opened for reading only");
    if (!broken_.ok()) return broken_;
    if (key.empty() || key.size() > layout_.key_max()) {
        return Status::BadArgument("key must be 1 to " + std::to_string(layout_.key_max()) +
                                   " bytes");
    }
    if (mode < VMX_PUT_UPSERT || mode > VMX_PUT_UPDATE)
        return Status::BadArgument("unknown put mode");
    VBIS_RETURN_IF_ERROR(layout_.Encode(block, &record_));
    Node::LeafEntry(key, record_, &entry_);
    if (entry_.size() > MaxEntry(page_size_, format_version_)) {
        return Status::BadArgument("record too long: at most " +
                                   std::to_string(MaxEntry(page_size_, format_version_)) +
                                   " bytes with the key at this page size");
    }
    VBIS_RETURN_IF_ERROR(Fail(pager_->Trim()));

    if (height_ == 0) {
        if (mode == VMX_PUT_UPDATE) return Status::NotFound("no record has that key");
        Page *leaf;
        VBIS_RETURN_IF_ERROR(Fail(pager_->Allocate(kDataFile, &leaf)));
        Node(leaf->data, page_size_, true).Insert(0, entry_);
        root_ = leaf->number;
        height_ = 1;
        records_ = 1;
        return Status();
    }

    Page *leaf;
    VBIS_RETURN_IF_ERROR(Fail(FindLeaf(key, &steps_, &leaf)));
    bool found;
    int pos = Node(leaf->data, page_size_, true).LowerBound(key, &found);
    if (mode == VMX_PUT_INSERT && found) return Status::Exists("a record has that key");
    if (mode == VMX_PUT_UPDATE && !found) return Status::NotFound("no record has that key");

    VBIS_RETURN_IF_ERROR(Fail(MakePathWritable(steps_, &leaf)));
    VBIS_RETURN_IF_ERROR(Fail(InsertIntoLeaf(steps_, leaf, pos, found, entry_)));
    if (!found) ++records_;
    return Status();
}

Status Store::InsertIntoLeaf(std::vector<PathStep> &steps, Page *leaf, int pos, bool replace,
                             std::string_view entry) {
    Node node(leaf->data, page_size_, true);
    pager_->MarkDirty(leaf);
    if (replace) {
        std::string_view old = node.Entry(pos);
        if (old.size() == entry.size()) {
            std::memcpy(const_cast<char *>(old.data()), entry.data(), entry.size());
            return Status();
        }
        node.Remove(pos);
    }
    if (node.Insert(pos, entry)) return Status();

    // The page is full: its entries and the new one, read from a copy of
    // it, go to two pages.
    std::memcpy(scratch_.data(), leaf->data, page_size_);
    const Node old(scratch_.data(), page_size_, true);
    const SplitEntries entries(old, pos, entry);
    if (entries.count() < 2) {
        return Status::Corrupt(path(kIsd) + ": page " + std::to_string(leaf->number) +
                               " has no room for one entry");
    }
    // Appending past the last key of the tree (a load in key order) leaves
    // the full page as it is instead of two half-empty ones.
    bool rightmost = pos == old.count();
    for (const auto &step : steps) {
        rightmost = rightmost && step.child == Node(step.page->data, page_size_, false).count();
    }
    if (!rightmost && !steps.empty()) {
        bool shared = false;
        VBIS_RETURN_IF_ERROR(ShareWithNeighbour(steps, leaf, entries, &shared));
        if (shared) return Status();
    }
    const int k = rightmost ? entries.count() - 1 : entries.SplitPoint();

    Page *right;
    VBIS_RETURN_IF_ERROR(pager_->Allocate(kDataFile, &right));
    Node right_node(right->data, page_size_, true);
    node.Clear();
    for (int i = 0; i < entries.count(); ++i) {
        // Entries of checked pages always fit a half; one that does not means
        // the page was not what its checks said, and the session must stop.
        bool fits = i < k ? node.Insert(i, entries[i]) : right_node.Insert(i - k, entries[i]);
        if (!fits) {
            return Status::Corrupt(path(kIsd) + ": page " + std::to_string(leaf->number) +
                                   " does not split into two pages");
        }
    }
    separator_.assign(Node::KeyOfEntry(entries[k]));
    return InsertSeparator(steps, right->number);
}

Status Store::ShareWithNeighbour(std::vector<PathStep> &steps, Page *leaf,
                                 const SplitEntries &entries, bool *shared) {
    *shared = false;
    PathStep &up = steps.back();
    Node parent(up.page->data, page_size_, false);
    const int c = up.child;
    const uint32_t room = page_size_ - kPageHeaderBytes;
    const uint32_t slot = SlotBytes(format_version_);
    for (const bool right : {true, false}) {
        if (right ? c >= parent.count() : c == 0) continue;
        const int neighbour = right ? c + 1 : c - 1;
        Page *read;
        VBIS_RETURN_IF_ERROR(ReadTree(0, parent.Child(neighbour), &read));
        std::memcpy(neighbour_copy_.data(), read->data, page_size_);
        const Node other(neighbour_copy_.data(), page_size_, true);
        // Both pages' entries in key order, the leaf's with the new one.
        const int n_leaf = entries.count(), n_other = other.count(), n = n_leaf + n_other;
        auto at = [&](int i) -> std::string_view {
            if (right) return i < n_leaf ? entries[i] : other.Entry(i - n_leaf);
            return i < n_other ? other.Entry(i) : entries[i - n_other];
        };
        size_t total = 0, other_bytes = 0;
        for (int i = 0; i < n; ++i) total += at(i).size() + slot;
        for (int i = 0; i < n_other; ++i) other_bytes += other.Entry(i).size() + slot;
        // Only a neighbour with a quarter of its room free is worth it.
        if (other_bytes > room - room / 4) continue;
        // The split that leaves the fuller side least full.
        int k = 0;
        size_t left_bytes = 0, best = SIZE_MAX;
        for (int i = 1; i < n; ++i) {
            const size_t l = left_bytes + at(i - 1).size() + slot;
            left_bytes = l;
            const size_t worst = std::max(l, total - l);
            if (worst < best) {
                best = worst;
                k = i;
            }
        }
        if (k == 0 || best > room) continue;

        Page *neighbour_page;
        VBIS_RETURN_IF_ERROR(pager_->MakeWritable(read, &neighbour_page));
        if (neighbour_page != read) parent.SetChild(neighbour, neighbour_page->number);
        pager_->MarkDirty(up.page);
        pager_->MarkDirty(neighbour_page);
        Page *left_page = right ? leaf : neighbour_page;
        Page *right_page = right ? neighbour_page : leaf;
        Node left_node(left_page->data, page_size_, true),
            right_node(right_page->data, page_size_, true);
        left_node.Clear();
        right_node.Clear();
        for (int i = 0; i < n; ++i) {
            bool fits = i < k ? left_node.Insert(i, at(i)) : right_node.Insert(i - k, at(i));
            if (!fits) {
                return Status::Corrupt(path(kIsd) + ": page " + std::to_string(leaf->number) +
                                       " does not share its entries with page " +
                                       std::to_string(neighbour_page->number));
            }
        }
        // The separator between the two pages is now the right one's first
        // key, which may be longer than the old: it goes in as a split's
        // would, splitting the parent if it must.
        separator_.assign(Node::KeyOfEntry(at(k)));
        const int entry = right ? c : c - 1;
        parent.Remove(entry);
        up.child = entry;
        *shared = true;
        return InsertSeparator(steps, right_page->number);
    }
    return Status();
}

Status Store::InsertSeparator(std::vector<PathStep> &steps, uint32_t right) {
    for (;;) {
        Node::BranchEntry(separator_, right, &branch_entry_);
        if (steps.empty()) {  // the root split: the tree grows a level
            Page *root;
            VBIS_RETURN_IF_ERROR(pager_->Allocate(kIndexFile, &root));
            Node root_node(root->data, page_size_, false);
            root_node.SetLevel(height_);
            root_node.SetChild(0, root_);
            if (!root_node.Insert(0, branch_entry_)) {
                return Status::Corrupt(path(kIsl) + ": separator does not fit a new root");
            }
            root_ = root->number;
            ++height_;
            return Status();
        }
        PathStep step = steps.back();
        steps.pop_back();
        Node branch(step.page->data, page_size_, false);
        pager_->MarkDirty(step.page);
        if (branch.Insert(step.child, branch_entry_)) return Status();

        std::memcpy(scratch_.data(), step.page->data, page_size_);
        const Node old(scratch_.data(), page_size_, false);
        const SplitEntries entries(old, step.child, branch_entry_);
        const std::string where = path(kIsl) + ": page " + std::to_string(step.page->number);
        // A branch of one entry has room for any other: it cannot be full.
        if (entries.count() < 3) return Status::Corrupt(where + " is full with one entry");
        // Entry m moves up: its child becomes the new page's leftmost.
        const int m = std::min(entries.SplitPoint(), entries.count() - 2);
        Page *sibling;
        VBIS_RETURN_IF_ERROR(pager_->Allocate(kIndexFile, &sibling));
        Node sibling_node(sibling->data, page_size_, false);
        sibling_node.SetLevel(branch.level());
        sibling_node.SetChild(0, Node::ChildOfEntry(entries[m]));
        branch.Clear();
        for (int i = 0; i < entries.count(); ++i) {
            bool fits = i < m   ? branch.Insert(i, entries[i])
                        : i > m ? sibling_node.Insert(i - m - 1, entries[i])
                                : true;
            if (!fits) return Status::Corrupt(where + " does not split into two pages");
        }
        separator_.assign(Node::KeyOfEntry(entries[m]));
        right = sibling->number;
    }
}

// ---------------------------------------------------------------------------
// Reading

Status Store::Emit(Page *leaf, int i, const char **key, void *block) {
    Node node(leaf->data, page_size_, true);
    if (!layout_.Valid(node.Value(i))) {
        return Fail(Status::Corrupt(path(kIsd) + ": page " + std::to_string(leaf->number) +
                                    ": record does not match the layout"));
    }
    key_out_.assign(node.Key(i));
    layout_.Decode(node.Value(i), block, &texts_);
    if (key != nullptr) *key = key_out_.c_str();
    return Status();
}

Status Store::Get(std::string_view key, void *block) {
    if (!broken_.ok()) return broken_;
    if (key.empty() || key.size() > layout_.key_max()) {
        return Status::BadArgument("key must be 1 to " + std::to_string(layout_.key_max()) +
                                   " bytes");
    }
    VBIS_RETURN_IF_ERROR(Fail(pager_->Trim()));
    if (height_ == 0) return Status::NotFound("no record has that key");
    Page *leaf;
    VBIS_RETURN_IF_ERROR(Fail(FindLeaf(key, &steps_, &leaf)));
    bool found;
    int pos = Node(leaf->data, page_size_, true).LowerBound(key, &found);
    if (!found) return Status::NotFound("no record has that key");
    return Emit(leaf, pos, nullptr, block);
}

Status Store::First(const char **key, void *block) {
    cursor_.reset();
    return SeekAfter(std::nullopt, key, block);
}

Status Store::Next(const char **key, void *block) {
    return SeekAfter(cursor_, key, block);
}

Status Store::SeekAfter(const std::optional<std::string> &after, const char **key, void *block) {
    if (!broken_.ok()) return broken_;
    VBIS_RETURN_IF_ERROR(Fail(pager_->Trim()));
    if (height_ == 0) return Status::NotFound("no more records");
    std::vector<PathStep> &steps = steps_;
    Page *leaf;
    // With no key to follow, "" sorts before every key.
    VBIS_RETURN_IF_ERROR(
        Fail(FindLeaf(after ? std::string_view(*after) : std::string_view(), &steps, &leaf)));
    int pos = 0;
    if (after) {
        bool found;
        pos = Node(leaf->data, page_size_, true).LowerBound(*after, &found);
        pos += found;
    }
    while (pos >= Node(leaf->data, page_size_, true).count()) {
        // Climb to the first branch with a child further right, then down its
        // leftmost path.
        while (!steps.empty() &&
               steps.back().child >= Node(steps.back().page->data, page_size_, false).count()) {
            steps.pop_back();
        }
        if (steps.empty()) return Status::NotFound("no more records");
        PathStep &step = steps.back();
        ++step.child;
        Page *p = step.page;
        uint32_t level = Node(p->data, page_size_, false).level();
        uint32_t child = Node(p->data, page_size_, false).Child(step.child);
        for (;;) {
            VBIS_RETURN_IF_ERROR(Fail(ReadTree(level - 1, child, &p)));
            if (--level == 0) break;
            steps.push_back({p, 0});
            child = Node(p->data, page_size_, false).Child(0);
        }
        leaf = p;
        pos = 0;
    }
    if (after && !(Node(leaf->data, page_size_, true).Key(pos) > *after)) {
        return Fail(Status::Corrupt(path(kIsd) + ": keys out of order between pages"));
    }
    VBIS_RETURN_IF_ERROR(Emit(leaf, pos, key, block));
    cursor_ = key_out_;
    return Status();
}

StoreInfo Store::Info() const {
    StoreInfo info;
    info.records = records_;
    info.format_version = format_version_;
    info.generation = slot_.generation;
    info.page_size = page_size_;
    info.key_max = layout_.key_max();
    info.clean = slot_.state == kStateClean;
    return info;
}

// ---------------------------------------------------------------------------
// Verifying

Status Store::Walk(uint32_t level, uint32_t number, const std::string *low, const std::string *high,
                   std::unordered_set<uint32_t> *seen_data,
                   std::unordered_set<uint32_t> *seen_index, uint64_t *records) {
    Page *p;
    VBIS_RETURN_IF_ERROR(ReadTree(level, number, &p));
    std::unordered_set<uint32_t> &seen = level == 0 ? *seen_data : *seen_index;
    const std::string &file = path(level == 0 ? kIsd : kIsl);
    // Stopping at the first page met twice keeps branches that share their
    // children from making the walk grow without bound.
    if (!seen.insert(number).second)
        return Status::Corrupt(file + ": page " + std::to_string(number) + " is used twice");
    Node node(p->data, page_size_, level == 0);
    if ((low != nullptr && node.Key(0) < *low) ||
        (high != nullptr && !(node.Key(node.count() - 1) < *high))) {
        return Status::Corrupt(file + ": page " + std::to_string(number) +
                               " holds keys outside its range");
    }
    if (level == 0) {
        std::string why = node.Check(layout_.key_max(), &layout_);
        if (!why.empty())
            return Status::Corrupt(file + ": page " + std::to_string(number) + ": " + why);
        *records += node.count();
        return pager_->Trim();
    }
    // Take what the children need before the page may leave the cache.
    std::vector<uint32_t> children;
    std::vector<std::string> keys;
    for (int i = 0; i <= node.count(); ++i) children.push_back(node.Child(i));
    for (int i = 0; i < node.count(); ++i) keys.emplace_back(node.Key(i));
    for (size_t i = 0; i < children.size(); ++i) {
        const std::string *lo = i == 0 ? low : &keys[i - 1];
        const std::string *hi = i == keys.size() ? high : &keys[i];
        VBIS_RETURN_IF_ERROR(Walk(level - 1, children[i], lo, hi, seen_data, seen_index, records));
    }
    return Status();
}

Status Store::Verify(Env *env, const std::string &base, uint64_t *records, bool recover) {
    std::unique_ptr<Store> store;
    VBIS_RETURN_IF_ERROR(Open(env, base, false, recover, &store));
    Store &s = *store;
    // Pages met in the tree: as many as the files really hold, whatever
    // page counts the commit claims.
    std::unordered_set<uint32_t> seen_data, seen_index;
    uint64_t counted = 0;
    if (s.height_ > 0) {
        VBIS_RETURN_IF_ERROR(
            s.Walk(s.height_ - 1, s.root_, nullptr, nullptr, &seen_data, &seen_index, &counted));
    }
    if (counted != s.slot_.records) {
        return Status::Corrupt(s.path(kIsm) + ": the commit counts " +
                               std::to_string(s.slot_.records) + " records, the tree holds " +
                               std::to_string(counted));
    }
    // Every page is either in the tree or free, never both, never neither.
    // Both sets lie within 1 .. pages - 1 and the free list holds no page
    // twice (Load saw to that), so the two cover the range exactly when they
    // are disjoint and their sizes add up.
    for (int f = 0; f < 2; ++f) {
        const std::unordered_set<uint32_t> &seen = f == 0 ? seen_data : seen_index;
        std::vector<uint32_t> free = s.pager_->FreeAfterCommit(f == 0 ? kDataFile : kIndexFile);
        for (uint32_t n : free) {
            if (seen.count(n) != 0) {
                return Status::Corrupt(s.path(f) + ": page " + std::to_string(n) +
                                       " is both in use and free");
            }
        }
        if (seen.size() + free.size() != s.slot_.pages[f] - uint64_t{1}) {
            // Name the first page missing from both.
            std::vector<uint32_t> all(seen.begin(), seen.end());
            all.insert(all.end(), free.begin(), free.end());
            std::sort(all.begin(), all.end());
            uint32_t missing = 1;
            while (missing - 1 < all.size() && all[missing - 1] == missing) ++missing;
            return Status::Corrupt(s.path(f) + ": page " + std::to_string(missing) +
                                   " is neither in use nor free");
        }
    }
    *records = counted;
    return s.Close();
}

// ---------------------------------------------------------------------------
// Deleting
//
// A delete copies the path to its leaf as a put does and takes the entry out.
// No page is ever left empty, since no reader may meet one (Node::Check
// refuses it): an emptied leaf leaves its parent, and a branch left with a
// single child either hands it to a sibling (the two share their children
// anew when the sibling has no room) or, as the root, gives way to it, and
// the tree loses a level. The pages given up go back to the pager: those of
// the committed tree are free only from the next commit on.

namespace {

// Takes child `child` out of a branch of at least one entry, with the
// separator that bounds it.
void RemoveChild(Node &branch, int child) {
    if (child == 0) {
        branch.SetChild(0, branch.Child(1));
        branch.Remove(0);
    } else {
        branch.Remove(child - 1);
    }
}

}  // namespace

Status Store::MakePathWritable(std::vector<PathStep> &steps, Page **leaf) {
    Page *parent = nullptr;
    int parent_child = 0;
    auto writable = [&](Page *p, Page **w) -> Status {
        VBIS_RETURN_IF_ERROR(pager_->MakeWritable(p, w));
        if (*w != p) {
            if (parent == nullptr) {
                root_ = (*w)->number;
            } else {
                Node(parent->data, page_size_, false).SetChild(parent_child, (*w)->number);
                pager_->MarkDirty(parent);
            }
        }
        return Status();
    };
    for (auto &step : steps) {
        VBIS_RETURN_IF_ERROR(writable(step.page, &step.page));
        parent = step.page;
        parent_child = step.child;
    }
    return writable(*leaf, leaf);
}

Status Store::Delete(std::string_view key) {
    if (!writable_) return Status::ReadOnly(base_ + ": opened for reading only");
    if (!broken_.ok()) return broken_;
    if (key.empty() || key.size() > layout_.key_max()) {
        return Status::BadArgument("key must be 1 to " + std::to_string(layout_.key_max()) +
                                   " bytes");
    }
    VBIS_RETURN_IF_ERROR(Fail(pager_->Trim()));
    if (height_ == 0) return Status::NotFound("no record has that key");
    std::vector<PathStep> &steps = steps_;
    Page *leaf;
    VBIS_RETURN_IF_ERROR(Fail(FindLeaf(key, &steps, &leaf)));
    bool found;
    int pos = Node(leaf->data, page_size_, true).LowerBound(key, &found);
    if (!found) return Status::NotFound("no record has that key");

    VBIS_RETURN_IF_ERROR(Fail(MakePathWritable(steps, &leaf)));
    Node node(leaf->data, page_size_, true);
    node.Remove(pos);
    pager_->MarkDirty(leaf);
    --records_;
    if (node.count() > 0) return Status();
    return Fail(Unlink(steps, leaf));
}

// `gone`, an emptied writable page, leaves the tree: its parent (the last of
// `steps`) drops it, or, as the root, it leaves the tree empty.
Status Store::Unlink(std::vector<PathStep> &steps, Page *gone) {
    pager_->Free(gone);
    if (steps.empty()) {
        height_ = 0;
        root_ = 0;
        return Status();
    }
    PathStep step = steps.back();
    steps.pop_back();
    Node parent(step.page->data, page_size_, false);
    RemoveChild(parent, step.child);
    pager_->MarkDirty(step.page);
    if (parent.count() > 0) return Status();
    return MendLoneChild(steps, step.page);
}

// `lone`, a writable branch left with one child and no entry, is made whole:
// `steps` is the path above it, writable.
Status Store::MendLoneChild(std::vector<PathStep> &steps, Page *lone) {
    Node node(lone->data, page_size_, false);
    const uint32_t only = node.Child(0);
    if (steps.empty()) {
        root_ = only;
        --height_;
        pager_->Free(lone);
        return Status();
    }
    Page *parent = steps.back().page;
    const int child = steps.back().child;
    Node up(parent->data, page_size_, false);
    // The sibling on the left, or on the right of a first child; `left` is
    // the parent's entry that separates the two.
    const int sibling_child = child > 0 ? child - 1 : 1;
    const int left = child > 0 ? child - 1 : 0;
    Page *read, *sibling;
    VBIS_RETURN_IF_ERROR(ReadTree(node.level(), up.Child(sibling_child), &read));
    VBIS_RETURN_IF_ERROR(pager_->MakeWritable(read, &sibling));
    if (sibling != read) up.SetChild(sibling_child, sibling->number);
    pager_->MarkDirty(parent);
    pager_->MarkDirty(sibling);
    pager_->MarkDirty(lone);

    // The children of both, in key order: the first, then the entries.
    Node other(sibling->data, page_size_, false);
    const std::string separator(up.Key(left));
    std::vector<std::string> entries;
    uint32_t first;
    if (child > 0) {
        first = other.Child(0);
        for (int i = 0; i < other.count(); ++i) entries.emplace_back(other.Entry(i));
        entries.push_back(BranchEntryOf(separator, only));
    } else {
        first = only;
        entries.push_back(BranchEntryOf(separator, other.Child(0)));
        for (int i = 0; i < other.count(); ++i) entries.emplace_back(other.Entry(i));
    }
    const std::string where = path(kIsl) + ": page " + std::to_string(sibling->number);

    // All in the sibling, if they fit: the parent loses `lone`.
    other.Clear();
    other.SetChild(0, first);
    bool fits = true;
    for (size_t i = 0; i < entries.size() && fits; ++i)
        fits = other.Insert(static_cast<int>(i), entries[i]);
    if (fits) {
        RemoveChild(up, child);
        pager_->Free(lone);
        if (up.count() > 0) return Status();
        steps.pop_back();
        return MendLoneChild(steps, parent);
    }

    // Else shared between the two, left and right, under a new separator.
    if (entries.size() < 3) return Status::Corrupt(where + " is full with one entry");
    const size_t m =
        std::min<size_t>(SplitPointOf(static_cast<int>(entries.size()),
                                      [&](int i) -> const std::string & { return entries[i]; }),
                         entries.size() - 2);
    Node left_node((child > 0 ? sibling : lone)->data, page_size_, false);
    Page *right = child > 0 ? lone : sibling;
    Node right_node(right->data, page_size_, false);
    left_node.Clear();
    right_node.Clear();
    left_node.SetChild(0, first);
    right_node.SetChild(0, Node::ChildOfEntry(entries[m]));
    for (size_t i = 0; i < entries.size(); ++i) {
        bool in = i < m   ? left_node.Insert(static_cast<int>(i), entries[i])
                  : i > m ? right_node.Insert(static_cast<int>(i - m - 1), entries[i])
                          : true;
        if (!in) return Status::Corrupt(where + " does not split into two pages");
    }
    // The new separator may be longer than the old one: put it in as a split
    // would, splitting the parent if it must.
    up.Remove(left);
    steps.back().child = left;
    separator_.assign(Node::KeyOfEntry(entries[m]));
    return InsertSeparator(steps, right->number);
}

// ---------------------------------------------------------------------------
// Describing the pages

Status Store::StatWalk(uint32_t level, uint32_t number, StoreStats *stats) {
    Page *p;
    VBIS_RETURN_IF_ERROR(ReadTree(level, number, &p));
    Node node(p->data, page_size_, level == 0);
    const int file = level == 0 ? 0 : 1;
    ++stats->tree_pages[file];
    uint64_t used = kPageHeaderBytes;
    for (int i = 0; i < node.count(); ++i) used += node.slot_bytes() + node.Entry(i).size();
    stats->used_bytes[file] += used;
    if (level == 0) {
        stats->records += node.count();
        return pager_->Trim();
    }
    std::vector<uint32_t> children;
    for (int i = 0; i <= node.count(); ++i) children.push_back(node.Child(i));
    for (uint32_t child : children) VBIS_RETURN_IF_ERROR(StatWalk(level - 1, child, stats));
    return Status();
}

Status Store::Stat(StoreStats *stats) {
    if (!broken_.ok()) return broken_;
    *stats = StoreStats();
    stats->pages[kIsd] = pager_->page_count(kDataFile);
    stats->pages[kIsl] = pager_->page_count(kIndexFile);
    stats->pages[kIsf] = slot_.pages[kIsf];
    stats->pages[kIsm] = 3;
    for (int f = 0; f < 2; ++f) {
        stats->free_pages[f] =
            static_cast<uint32_t>(pager_->FreeAfterCommit(f == 0 ? kDataFile : kIndexFile).size());
    }
    for (int f = 0; f < 4; ++f) VBIS_RETURN_IF_ERROR(Fail(files_[f]->Size(&stats->file_bytes[f])));
    stats->height = height_;
    if (height_ > 0) VBIS_RETURN_IF_ERROR(Fail(StatWalk(height_ - 1, root_, stats)));
    return Status();
}

// ---------------------------------------------------------------------------
// Salvaging
//
// Salvage walks the tree of the state in force (the last commit, for a store
// not closed cleanly) as Verify does, but where a page does not read, it
// notes the page and the range of keys below it and carries on with the next
// one; a single record that does not match the layout, or that lies outside
// its page's range, is noted and left out. Every record read is put into a
// new store of the same layout and page size; the source is only read.
//
// The leaves below a branch that does not read are then found by
// elimination: in a sound store every page of .isd is either in the tree or
// listed free, so a leaf that the walk did not reach and that is not free
// belongs below a page that was skipped. Only records in the ranges of the
// skipped pages are taken from such leaves. Free pages (older copies of
// pages, or pages of deleted records) are never read: what they hold was
// replaced or deleted.

struct SalvageState {
    Store *to = nullptr;
    SalvageReport *report = nullptr;
    std::unordered_set<uint64_t> seen;  // pages met by the walk: file << 32 | number
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> lost;
};

namespace {

// A key as the salvage report shows it: quoted, bytes outside printable
// ASCII as \xHH.
std::string ShowKey(const std::string &key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : key) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string KeyRange(const std::string *low, const std::string *high) {
    if (low == nullptr && high == nullptr) return "all keys";
    if (low == nullptr) return "keys below " + ShowKey(*high);
    if (high == nullptr) return "keys from " + ShowKey(*low);
    return "keys from " + ShowKey(*low) + " below " + ShowKey(*high);
}

bool InRange(const std::string &key, const std::string *low, const std::string *high) {
    return (low == nullptr || !(key < *low)) && (high == nullptr || key < *high);
}

}  // namespace

Status Store::SalvageLeaf(Page *leaf, const std::string *low, const std::string *high,
                          SalvageState *state) {
    SalvageReport *report = state->report;
    Node node(leaf->data, page_size_, true);
    std::vector<unsigned char> block(layout_.block_size());
    const std::string page = path(kIsd) + ": page " + std::to_string(leaf->number);
    for (int i = 0; i < node.count(); ++i) {
        std::string key(node.Key(i));
        const std::string where = page + ": record " + ShowKey(key);
        if (!InRange(key, low, high)) {
            ++report->records_skipped;
            report->skipped.push_back(where + " lies outside the page's range");
            continue;
        }
        if (!layout_.Valid(node.Value(i))) {
            ++report->records_skipped;
            report->skipped.push_back(where + " does not match the layout");
            continue;
        }
        layout_.Decode(node.Value(i), block.data(), &texts_);
        VBIS_RETURN_IF_ERROR(state->to->Put(key, block.data(), VMX_PUT_UPSERT));
        ++report->records_copied;
    }
    return Status();
}

Status Store::SalvageWalk(uint32_t level, uint32_t number, const std::string *low,
                          const std::string *high, SalvageState *state) {
    SalvageReport *report = state->report;
    const std::string &file = path(level == 0 ? kIsd : kIsl);
    auto skip_page = [&](const std::string &why) {
        ++report->pages_skipped;
        report->skipped.push_back(why + " (" + KeyRange(low, high) + ")");
        state->lost.emplace_back(low ? std::optional<std::string>(*low) : std::nullopt,
                                 high ? std::optional<std::string>(*high) : std::nullopt);
        return Status();
    };
    // Pages are numbered per file: a leaf and a branch may share a number.
    if (!state->seen.insert(uint64_t{level > 0} << 32 | number).second)
        return skip_page(file + ": page " + std::to_string(number) + " is used twice");
    Page *p;
    Status s = ReadTree(level, number, &p);
    if (s.code() == VMX_CORRUPT) return skip_page(s.message());
    VBIS_RETURN_IF_ERROR(s);
    if (level == 0) {
        VBIS_RETURN_IF_ERROR(SalvageLeaf(p, low, high, state));
        return pager_->Trim();
    }
    Node node(p->data, page_size_, false);
    std::vector<uint32_t> children;
    std::vector<std::string> keys;
    for (int i = 0; i <= node.count(); ++i) children.push_back(node.Child(i));
    for (int i = 0; i < node.count(); ++i) keys.emplace_back(node.Key(i));
    for (size_t i = 0; i < children.size(); ++i) {
        const std::string *lo = i == 0 ? low : &keys[i - 1];
        const std::string *hi = i == keys.size() ? high : &keys[i];
        // A separator out of the branch's own range would let two pages give
        // the same keys: the child is bounded by both.
        if (low != nullptr && lo != nullptr && *lo < *low) lo = low;
        if (high != nullptr && hi != nullptr && *high < *hi) hi = high;
        VBIS_RETURN_IF_ERROR(SalvageWalk(level - 1, children[i], lo, hi, state));
    }
    return Status();
}

Status Store::SalvageOrphans(SalvageState *state) {
    SalvageReport *report = state->report;
    std::vector<uint32_t> listed = pager_->FreeAfterCommit(kDataFile);
    std::unordered_set<uint32_t> free(listed.begin(), listed.end());
    for (uint32_t n = 1; n < pager_->page_count(kDataFile); ++n) {
        if (state->seen.count(n) != 0 || free.count(n) != 0) continue;
        Page *p;
        Status s = ReadTree(0, n, &p);
        if (s.code() == VMX_CORRUPT) {
            ++report->pages_skipped;
            report->skipped.push_back(s.message() + " (a leaf outside the tree)");
            continue;
        }
        VBIS_RETURN_IF_ERROR(s);
        ++report->pages_found;
        // The records are taken within the lost range of the page's first
        // key; those outside it are noted (there should be none).
        Node node(p->data, page_size_, true);
        const std::string first(node.Key(0));
        const std::string *low = nullptr, *high = nullptr;
        bool lost = false;
        for (const auto &[lo, hi] : state->lost) {
            low = lo ? &*lo : nullptr;
            high = hi ? &*hi : nullptr;
            if ((lost = InRange(first, low, high))) break;
        }
        if (!lost) {
            report->records_skipped += node.count();
            report->skipped.push_back(path(kIsd) + ": page " + std::to_string(n) +
                                      ": a leaf outside the tree, in no range lost");
            continue;
        }
        VBIS_RETURN_IF_ERROR(SalvageLeaf(p, low, high, state));
        VBIS_RETURN_IF_ERROR(pager_->Trim());
    }
    return Status();
}

Status Store::Salvage(Env *env, const std::string &from, const std::string &to,
                      SalvageReport *report) {
    *report = SalvageReport();
    std::unique_ptr<Store> source;
    VBIS_RETURN_IF_ERROR(Open(env, from, false, true, &source));
    report->records_claimed = source->slot_.records;
    CreateOptions options;
    options.page_size = static_cast<int32_t>(source->page_size_);
    VBIS_RETURN_IF_ERROR(Create(env, to, source->layout_.text(), options));
    std::unique_ptr<Store> target;
    Status s = Open(env, to, true, false, &target);
    if (s.ok() && source->height_ > 0) {
        SalvageState state;
        state.to = target.get();
        state.report = report;
        s = source->SalvageWalk(source->height_ - 1, source->root_, nullptr, nullptr, &state);
        if (s.ok() && !state.lost.empty()) s = source->SalvageOrphans(&state);
    }
    if (target != nullptr) {
        Status closed = target->Close();
        if (s.ok()) s = closed;
    }
    source->Close();
    // Half a copy is no salvage: what was made goes again.
    if (!s.ok()) Kill(env, to);
    return s;
}

}  // namespace vbis
