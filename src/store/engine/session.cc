// The session: opening a store, and the write session that runs from an
// open for writing to Close and its commit.
//
// The commit protocol keeps these invariants; every write to a store file
// that is not a tree page goes through this file, and the tree pages
// through the pager (cache/pager.h), which keeps 2.
//
//  1. The state in force is the commit slot (page 1 or 2 of .ism) that is
//     intact and has the higher generation. Generation g lives in slot
//     ((g - 1) mod 2) + 1, so a commit never overwrites the slot in force.
//  2. No page reachable from the state in force (its tree and its free
//     list) is written while it is in force. A session writes each change
//     to a fresh page; the page it replaces is free only from the next
//     commit on.
//  3. Opening for writing marks the session open: a copy of the state in
//     force with the next generation and the state "open", in the other
//     slot, not synced (losing it loses no record; it only tells a session
//     that never closed from a clean store). When the state in force is
//     itself such a mark, it is synced first, so that a lost commit of this
//     session cannot fall back past it. Being a copy of the last completed
//     commit (root, pages, free list), a mark in force is that commit: a
//     session that died before its commit promised nothing, so any open
//     that gets the lock (no writer lives) takes the mark's state as it
//     would a clean one, and a write open marks its own session over it.
//  4. The new free list goes where the committed one is not: before it if it
//     fits there, else after it (2, for the pages of .isf).
//  5. Close writes the session's pages and the free list, syncs .isd, .isl
//     and .isf, and only then writes the commit into the mark's slot and
//     syncs .ism. That write is the commit point: until it is on disk the
//     state in force is intact, so a failure or crash at any point leaves
//     the records of the last completed Close. (From version 3 on, the
//     slot's copy follows, 9.)
//  6. An I/O error in a write session ends it (EndSessionOnError): every
//     later call returns the error, and Close returns it without writing a
//     commit.
//  7. Open trusts only what the state in force names: a file shorter than
//     its page counts, or a slot that passes its checksum but names an
//     impossible state, is damage, not an older commit to fall back on.
//  8. No completed session is rolled back in silence: when one slot does
//     not read, the other is the state in force only for an open that
//     recovers (NotClosed otherwise). Without copies (versions 1 and 2) a
//     torn commit and a newest commit damaged at rest look the same. The
//     zeros of a slot never written are no slot: before version 3 in a
//     store of generation 1 only; from version 3 on, a slot whose copy is
//     zeros never held a completed commit (9), whatever its first page
//     holds.
//  9. From version 3 on, each slot n has a copy on .ism page n + 2. A
//     commit writes the slot, syncs, then writes the copy and syncs: the
//     commit point is the slot on disk, and a power cut tears one of the
//     two at most. The open mark goes into the slot only (3); the copy
//     keeps the slot's previous commit. A slot reads from the newer of its
//     copies that read (at one generation, the commit over the mark it
//     replaced: the disk lost the commit's write of the slot). A copy that
//     does not read beside one that does is either a write torn in flight,
//     the other holding the slot's previous content, older than the other
//     slot, or damage at rest, the other holding the same commit: either
//     way the other is right, and the open is plain. Only a slot neither of
//     whose copies reads is 8's case. A write open first makes each slot's
//     copies alike where they differ, from the one read, and syncs, so
//     that the next commit torn in flight leaves a copy that reads.
#include <algorithm>
#include <cstring>

#include "engine/store.h"
#include "engine/store_files.h"
#include "format/crc32c.h"
#include "format/free_list_page.h"
#include "format/page_frame.h"
#include "util/page_ref.h"
#include "vbis4032.h"

namespace vbis {

// ---------------------------------------------------------------------------
// Opening

Status Store::ReadHeader(StoreFile file) {
    const std::string &p = path(file);
    FileHeader header;
    VBIS_RETURN_IF_ERROR(ReadFileHeader(files_[file].get(), p, &header));
    if (header.file != file) return Status::Corrupt(p + ": holds another file of a store");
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

namespace {

// One copy of a commit slot as read from its page.
struct SlotCopyRead {
    uint32_t page = 0;   // its page of .ism
    bool reads = false;  // it passes its frame: checksum, kind, number
    bool zeros = false;  // the zeros of a page never written
    std::string why;     // what is wrong with it, or nothing
    CommitSlot slot;     // as decoded, when it reads
    std::vector<uint8_t> bytes;
};

Status ReadSlotCopy(File *meta, uint32_t page_size, uint32_t crc_seed, uint32_t number,
                    uint32_t page, SlotCopyRead *out) {
    out->page = page;
    out->bytes.assign(page_size, 0);
    size_t got = 0;
    VBIS_RETURN_IF_ERROR(ReadPage(meta, page_size, page, out->bytes.data(), &got));
    bool torn = true;
    out->why = "cut short";
    if (got == page_size) {
        out->why = CommitSlot::DecodeFrom(out->bytes.data(), page_size, crc_seed, number,
                                          &out->slot, &torn);
    }
    out->reads = !torn;
    out->zeros = got == page_size && std::all_of(out->bytes.begin(), out->bytes.end(),
                                                 [](uint8_t b) { return b == 0; });
    return Status();
}

// Whether copy `a` of a slot is to be read rather than `b`, both reading: the
// newer; at one generation the commit rather than the open mark it replaced
// (the write of the commit over the mark never reached that copy).
bool Newer(const SlotCopyRead &a, const SlotCopyRead &b) {
    if (a.slot.generation != b.slot.generation) return a.slot.generation > b.slot.generation;
    return a.slot.state == kStateClean && b.slot.state != kStateClean;
}

}  // namespace

Status Store::ReadSlots() {
    bool found = false;
    uint64_t file_size[3];
    for (StoreFile f : {kIsd, kIsl, kIsf}) VBIS_RETURN_IF_ERROR(files_[f]->Size(&file_size[f]));
    unreadable_slot_.clear();
    slot_notes_.clear();
    copies_to_mend_.clear();
    const bool copied = CopiesSlots(format_version_);
    bool unwritten = false;  // a slot that never held a completed commit
    for (uint32_t n = 1; n <= 2; ++n) {
        // The slot itself, then its copy (invariant 9).
        SlotCopyRead read[2];
        const int copies = copied ? 2 : 1;
        int use = -1;
        for (int c = 0; c < copies; ++c) {
            VBIS_RETURN_IF_ERROR(ReadSlotCopy(files_[kIsm].get(), page_size_, crc_seed_, n,
                                              c == 0 ? n : SlotCopyPage(n), &read[c]));
            if (read[c].reads && (use < 0 || Newer(read[c], read[use]))) use = c;
        }
        if (use < 0) {
            // Before versions with copies, only the zeros of slot 2 in a new
            // store are no slot (checked below, once the generation in force
            // is known). With copies, a completed commit has made its copy:
            // a copy of zeros says the slot never held one, whatever its
            // first page holds (a mark or a commit torn in flight).
            unwritten = copied ? read[1].zeros : read[0].zeros;
            unreadable_slot_ =
                "commit slot " + std::to_string(n) + " does not read (" + read[0].why + ")";
            if (copied) unreadable_slot_ += ", nor its copy (" + read[1].why + ")";
            continue;
        }
        if (copied) {
            // The other copy is older (a copy not made yet, or a commit the
            // disk lost), torn, or damaged: the next write open mends it.
            const SlotCopyRead &other = read[1 - use];
            if (other.bytes != read[use].bytes)
                copies_to_mend_.push_back({read[use].page, other.page});
            if (!other.reads && !other.zeros) {
                slot_notes_.push_back(path(kIsm) + ": commit slot " + std::to_string(n) +
                                      (use == 0 ? "'s copy" : "") + " on page " +
                                      std::to_string(other.page) + " does not read (" + other.why +
                                      "); the slot reads from page " +
                                      std::to_string(read[use].page));
            }
        }
        CommitSlot s = read[use].slot;
        std::string why = read[use].why;
        if (found && s.generation <= slot_.generation) continue;
        // Where references name generations, a tree or a free list names
        // the one its pages carry.
        if (why.empty() && NamesGenerations(format_version_) &&
            ((s.height > 0 && s.root_generation == 0) ||
             (s.free_pages > 0 && s.free_generation == 0))) {
            why = "commit slot " + std::to_string(n) + " is inconsistent";
        }
        // A slot that passes its checksum but describes an impossible state
        // is damage, not an older commit to fall back on.
        if (!why.empty()) return Status::Corrupt(path(kIsm) + ": " + why);
        for (StoreFile f : {kIsd, kIsl, kIsf}) {
            // Salvage reads what is there: a page past the end is a page
            // that does not read.
            if (file_size[f] < uint64_t{s.pages[f]} * page_size_ && salvage_notes_ != nullptr) {
                salvage_notes_->push_back(path(f) + ": file is cut short (" +
                                          std::to_string(file_size[f]) +
                                          " bytes, the last commit needs " +
                                          std::to_string(uint64_t{s.pages[f]} * page_size_) + ")");
            } else if (file_size[f] < uint64_t{s.pages[f]} * page_size_) {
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
    // Only the first session's commit ever writes slot 2; before it, the
    // slot is the zeros of a new store.
    if (unwritten && (copied || slot_.generation == 1)) unreadable_slot_.clear();
    return Status();
}

Status Store::LoadFreeList(std::vector<uint32_t> *free_data, std::vector<uint32_t> *free_index) {
    const std::string &p = path(kIsf);
    std::vector<uint8_t> page(page_size_);
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < slot_.free_pages; ++i) {
        uint32_t n = slot_.free_first + i;
        size_t got = 0;
        VBIS_RETURN_IF_ERROR(ReadPage(files_[kIsf].get(), page_size_, n, page.data(), &got));
        if (got < page_size_) return Status::Corrupt(PageRef(p, n) + " is cut short");
        std::string why =
            DecodeFreeListPage(page.data(), page_size_, crc_seed_, n, slot_.generation, &all);
        if (!why.empty()) return Status::Corrupt(p + ": " + why);
        // Sound in itself, the page must be the one the commit wrote.
        if (NamesGenerations(format_version_) &&
            PageGenerationOf(page.data()) != slot_.free_generation) {
            return Status::Corrupt(
                PageRef(p, n) + ": from another state of the store (generation " +
                std::to_string(PageGenerationOf(page.data())) + ", the commit names " +
                std::to_string(slot_.free_generation) + ")");
        }
    }
    if (all.size() != uint64_t{slot_.free_count[0]} + slot_.free_count[1]) {
        return Status::Corrupt(p + ": the free list does not hold the count its commit names");
    }
    free_data->assign(all.begin(), all.begin() + slot_.free_count[0]);
    free_index->assign(all.begin() + slot_.free_count[0], all.end());
    // Sorted, a page listed twice sits beside itself. The memory is that of
    // the list read, never that of the page count the commit claims.
    for (StoreFile f : {kIsd, kIsl}) {
        std::vector<uint32_t> list = f == kIsd ? *free_data : *free_index;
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

Status Store::Load(Access access, Unclosed unclosed, size_t cache_pages) {
    ++changes_;
    const bool writable = access == Access::kReadWrite;
    writable_ = writable;
    // The meta file makes the store: a create or kill stopped midway leaves
    // other files of the name, but no store.
    if (!env_->FileExists(path(kIsm))) return Status::NotFound(base_ + ": no such store");
    VBIS_RETURN_IF_ERROR(env_->LockFile(path(kIsm), writable, &lock_));
    for (StoreFile f : kAllFiles) {
        Status s =
            env_->OpenFile(path(f), writable ? OpenMode::kReadWrite : OpenMode::kRead, &files_[f]);
        if (s.code() == VMX_NOT_FOUND) return Status::Corrupt(path(f) + " is missing");
        VBIS_RETURN_IF_ERROR(s);
    }
    VBIS_RETURN_IF_ERROR(ReadHeader(kIsm));
    for (StoreFile f : {kIsd, kIsl, kIsf}) {
        Status s = ReadHeader(f);
        // Salvage reads the pages as .ism describes them: each page checks
        // its own number, checksum and kind.
        if (s.code() == VMX_CORRUPT && salvage_notes_ != nullptr) {
            salvage_notes_->push_back(s.message() + " (its header is passed over)");
            continue;
        }
        VBIS_RETURN_IF_ERROR(s);
    }
    VBIS_RETURN_IF_ERROR(ReadSlots());
    // An open mark in force is the state of the last completed commit
    // (invariant 3): the session it marks died before committing, and the
    // lock just taken says no writer lives. It is opened as that state.
    //
    // A slot that does not read beside one that does is a commit torn in
    // flight, whose VmxClose never returned, or a commit damaged at rest,
    // maybe the newest: nothing tells them apart, so the state of the slot
    // that reads is taken only when asked for (invariant 8). Where slots
    // are kept twice, this is a slot neither of whose copies reads (9).
    if (!unreadable_slot_.empty() && unclosed == Unclosed::kRefuse) {
        return Status::NotClosed(path(kIsm) + ": " + unreadable_slot_ +
                                 ": the last write session may not have ended with VmxClose");
    }
    std::vector<uint32_t> free_data, free_index;
    Status listed = LoadFreeList(&free_data, &free_index);
    if (listed.code() == VMX_CORRUPT && salvage_notes_ != nullptr) {
        // The tree does not need the free list; only the search for leaves
        // outside the tree does, which goes without it.
        salvage_notes_->push_back(listed.message() + " (the free list is passed over)");
        free_data.clear();
        free_index.clear();
        free_list_read_ = false;
    } else {
        VBIS_RETURN_IF_ERROR(listed);
    }

    height_ = slot_.height;
    root_ = slot_.root;
    root_generation_ = slot_.root_generation;
    records_ = slot_.records;
    const uint64_t committed = slot_.generation;
    if (writable) {
        // The mark goes into the other slot. When the slot in force is itself
        // the mark of a session that never closed, it may never have reached
        // the disk: make it durable first, or a lost commit of this session
        // could fall back past it to an older state.
        //
        // First each slot's copies are made alike where they differ (a copy
        // not made, torn or damaged: invariant 9), from the one read, so
        // that a commit torn in flight always leaves a copy that reads.
        std::vector<uint8_t> copy(page_size_);
        for (const auto &[from, to] : copies_to_mend_) {
            size_t got = 0;
            VBIS_RETURN_IF_ERROR(ReadPage(files_[kIsm].get(), page_size_, from, copy.data(), &got));
            VBIS_RETURN_IF_ERROR(WritePage(files_[kIsm].get(), page_size_, to, copy.data()));
        }
        if (slot_.state == kStateOpen || !copies_to_mend_.empty())
            VBIS_RETURN_IF_ERROR(files_[kIsm]->Sync());
        copies_to_mend_.clear();
        slot_notes_.clear();
        // Mark the session open, so that a crash before Close is told apart
        // (invariant 3).
        CommitSlot marker = slot_;
        marker.generation = slot_.generation + 1;
        marker.state = kStateOpen;
        // Not synced: the mark only tells a session that never closed from a
        // clean store, and losing it with the machine loses no record.
        VBIS_RETURN_IF_ERROR(WriteSlot(marker, Durably::kNo));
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

Status Store::WriteSlot(const CommitSlot &s, Durably durably) {
    std::vector<uint8_t> page(page_size_);
    s.EncodeTo(page.data(), page_size_, crc_seed_);
    VBIS_RETURN_IF_ERROR(WritePage(files_[kIsm].get(), page_size_, s.number(), page.data()));
    if (durably == Durably::kNo) return Status();
    VBIS_RETURN_IF_ERROR(files_[kIsm]->Sync());
    // The copy only once the slot is durable (invariant 9): a power cut
    // tears one of the two at most, and a copy is never newer than what
    // its slot held on disk.
    if (!CopiesSlots(format_version_)) return Status();
    VBIS_RETURN_IF_ERROR(
        WritePage(files_[kIsm].get(), page_size_, SlotCopyPage(s.number()), page.data()));
    return files_[kIsm]->Sync();
}

Status Store::Commit() {
    std::vector<uint32_t> free_data = pager_->FreeAfterCommit(kIsd);
    std::vector<uint32_t> free_index = pager_->FreeAfterCommit(kIsl);
    std::vector<uint32_t> all = free_data;
    all.insert(all.end(), free_index.begin(), free_index.end());

    // The new free list goes where the committed one is not (invariant 4):
    // before it if it fits there, else after it.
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
        VBIS_RETURN_IF_ERROR(WritePage(files_[kIsf].get(), page_size_, first + i, page.data()));
    }
    VBIS_RETURN_IF_ERROR(pager_->Flush());
    for (int f : {kIsd, kIsl, kIsf}) VBIS_RETURN_IF_ERROR(files_[f]->Sync());

    // The commit point (invariant 5): once this slot is on disk the
    // session's records are.
    CommitSlot next;
    next.generation = session_;
    next.state = kStateClean;
    next.height = height_;
    next.root = root_;
    next.pages[kIsd] = pager_->page_count(kIsd);
    next.pages[kIsl] = pager_->page_count(kIsl);
    next.pages[kIsf] = std::max(slot_.pages[kIsf], first + pages);
    next.free_first = first;
    next.free_pages = pages;
    next.free_count[0] = static_cast<uint32_t>(free_data.size());
    next.free_count[1] = static_cast<uint32_t>(free_index.size());
    next.records = records_;
    // Version 3 names what the commit points to by generation too; older
    // versions keep these bytes zero, as they always wrote them.
    if (NamesGenerations(format_version_)) {
        next.root_generation = height_ > 0 ? root_generation_ : 0;
        next.free_generation = pages > 0 ? session_ : 0;
    }
    VBIS_RETURN_IF_ERROR(WriteSlot(next, Durably::kYes));
    slot_ = next;
    return Status();
}

Status Store::Close() {
    ++changes_;
    Status s;
    if (writable_) s = broken_.ok() ? Commit() : broken_;
    pager_.reset();
    for (auto &f : files_) f.reset();
    lock_.reset();
    return s;
}

Status Store::EndSessionOnError(Status status) {
    if (!status.ok() && status.code() != VMX_NOT_FOUND && status.code() != VMX_EXISTS) {
        if (writable_ && broken_.ok()) broken_ = status;
    }
    return status;
}

}  // namespace vbis
