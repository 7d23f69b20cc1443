/*
 * Reads the pages of the two tree files through the shared PageCache, checks them, and hands each
 * out held until the next Trim. It allocates fresh pages, first from pages released this session,
 * then from the committed free list, then at the end of the file; MakeWritable and Free give
 * replaced committed pages to the pending list. Dirty fresh pages are written when evicted or on
 * Flush. What other stores' evictions reach (resident_, table_, held_, failed_) changes only under
 * cache_.mutex(), while the disk reads in Read and the writes in Flush run without it. Reset sets
 * the committed state that Read, Allocate and FreeAfterCommit consult.
 */
#include "cache/pager.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>

#include "format/format.h"
#include "format/layout.h"
#include "format/node.h"
#include "format/page_frame.h"
#include "util/page_ref.h"

namespace vbis {

Pager::Pager(const Params &params)
    : params_(params),
      cache_(PageCache::Instance()),
      named_(NamesGenerations(params.format_version)) {}

Pager::~Pager() {
    Lock lock(cache_.mutex());
    DropAll();
    // Every resident frame is given back before the store's bytes leave the cache's total.
    cache_.RemoveStoreBytes(store_bytes_);
}

void Pager::CountPages() {
    cache_.RemoveStoreBytes(store_bytes_);
    // The old count is removed before the new one is added, so the cache's total holds this
    // store's size once. The sum is widened first: 8 data and 1 index pages of 1024 bytes count
    // 9216.
    store_bytes_ = (size_t{pages_[kIsd]} + pages_[kIsl]) * params_.page_size;
    cache_.AddStoreBytes(store_bytes_);
}

void Pager::Reset(uint32_t data_pages, uint32_t index_pages, std::vector<uint32_t> free_data,
                  std::vector<uint32_t> free_index, uint64_t committed, uint64_t session) {
    {
        Lock lock(cache_.mutex());
        DropAll();
        // A write error of the previous session's evictions is forgotten here.
        failed_ = Status();
        pages_[kIsd] = first_new_[kIsd] = data_pages;
        pages_[kIsl] = first_new_[kIsl] = index_pages;
        CountPages();
    }
    free_[kIsd] = std::move(free_data);
    free_[kIsl] = std::move(free_index);
    for (int f = 0; f < 2; ++f) {
        // Descending order lets Allocate take the lowest still-free page from index free_left_ -
        // 1. {6, 2, 4} becomes {6, 4, 2}, and allocations give 2, then 4, then 6.
        std::sort(free_[f].begin(), free_[f].end(), std::greater<>());
        free_left_[f] = free_[f].size();
        pending_[f].clear();
        released_[f].clear();
    }
    committed_ = committed;
    session_ = session;
    // Checksums recorded for the previous state are forgotten, so each page is checked in full
    // again.
    checked_.Clear();
    stale_[kIsd] = stale_[kIsl] = 0;
}

bool Pager::Allocated(StoreFile file, uint32_t number) const {
    // Past the committed pages, every page was appended this session. Below them, a page is this
    // session's only if it sits in the reused tail of free_. With {6, 4, 2} and free_left_ 1, page
    // 4 is at index 1 and counts; page 6, at index 0, does not.
    if (number >= first_new_[file]) return true;
    const std::vector<uint32_t> &list = free_[file];
    auto at = std::lower_bound(list.begin(), list.end(), number, std::greater<>());
    return at != list.end() && *at == number &&
           static_cast<size_t>(at - list.begin()) >= free_left_[file];
}

void Pager::Insert(Page *page) {
    // owner_index and held_index let Drop remove a page from resident_ or held_ by swapping with
    // the last element.
    page->owner = this;
    page->owner_index = static_cast<uint32_t>(resident_.size());
    resident_.push_back(page);
    table_.Insert(page);
    cache_.Add(page);
}

void Pager::Hold(Page *page) {
    // A page is listed in held_ once, however often it is handed out.
    if (page->held) return;
    page->held_index = static_cast<uint32_t>(held_.size());
    held_.push_back(page);
    cache_.Hold(page);
}

void Pager::ReleaseHeld() {
    for (Page *p : held_) cache_.Release(p);
    held_.clear();
}

void Pager::Drop(Page *page) {
    // Callers hold the cache lock; the frame leaves every list before it returns to the cache.
    if (page->held) RemoveBySwap(held_, &Page::held_index, page);
    table_.Erase(page);
    RemoveBySwap(resident_, &Page::owner_index, page);
    cache_.Remove(page);
    cache_.Give(page);
}

void Pager::DropAll() {
    while (!resident_.empty()) Drop(resident_.back());
}

Status Pager::Stale(StoreFile file, uint32_t number, uint64_t found, uint64_t named) {
    ++stale_[file];
    const std::string what = params_.paths[file] + ": page " + std::to_string(number);
    // kAnyGeneration as the named generation marks a page newer than the commit.
    if (named == kAnyGeneration) return Status::Corrupt(what + ": written after the last commit");
    return Status::Corrupt(what + ": from another state of the store (generation " +
                           std::to_string(found) + ", its reference names " +
                           std::to_string(named) + ")");
}

Status Pager::Read(StoreFile file, uint32_t number, uint64_t generation, Page **page) {
    const std::string &path = params_.paths[file];
    // Without generations in references, every cached or read page passes the generation test.
    if (!named_) generation = kAnyGeneration;
    Page *p;
    {
        Lock lock(cache_.mutex());
        if (Page *cached = table_.Find(file, number)) {
            // The page was checked when read; only the reference may differ.
            if (generation != kAnyGeneration && PageGenerationOf(cached->data()) != generation) {
                return Stale(file, number, PageGenerationOf(cached->data()), generation);
            }
            Hold(cached);
            *page = cached;
            return Status();
        }
        // Page 0 is the file header; pages_ bounds the rest.
        if (number == 0 || number >= pages_[file]) {
            return Status::Corrupt(path + ": reference to page " + std::to_string(number) +
                                   " outside the file");
        }
        p = cache_.Take(params_.page_size);
    }
    // The disk read and the checks go without the lock: the frame is this
    // call's alone until it is inserted.
    size_t got = 0;
    Status s = params_.files[file]->Read(uint64_t{number} * params_.page_size, p->data(),
                                         params_.page_size, &got);
    if (s.ok() && got != params_.page_size) {
        s = Status::Corrupt(PageRef(path, number) + " is cut short");
    }
    // A page this session allocated and wrote out was built here: its frame
    // is checked, its contents trusted. Any other page belongs to the
    // committed tree, is at most as new as the commit, and is checked in
    // full.
    const bool leaf = file == kIsd;
    // free_ and first_new_ are touched only by this pager's thread, so this lookup needs no lock.
    const bool own = Allocated(file, number);
    if (s.ok()) {
        std::string why = CheckPageFrame(
            p->data(), params_.page_size, params_.crc_seed,
            leaf ? LeafKind(params_.format_version) : BranchKind(params_.format_version), number,
            UINT64_MAX);
        // Sound in itself, the page must be of the state read: no newer than
        // its commit, and the very one its reference names (one compare of
        // 8 bytes).
        const uint64_t found = PageGenerationOf(p->data());
        const bool misnamed = generation != kAnyGeneration && found != generation;
        // Only a sound frame is judged stale, so a damaged page reports its damage. A page
        // carrying generation 2 when 1 is committed, and not this session's, is written after the
        // last commit.
        const bool stale = why.empty() && (misnamed || (!own && found > committed_));
        if (stale) s = Stale(file, number, found, misnamed ? generation : kAnyGeneration);
        // A committed page does not change while the store is open; read
        // again with the checksum it had, it is the page checked before.
        const uint32_t crc = PageChecksumOf(p->data());
        const uint32_t *checked = checked_.Find(file, number);
        // The full node check is skipped for this session's pages and for a page read before with
        // the same checksum.
        if (why.empty() && !stale && !own && (checked == nullptr || *checked != crc)) {
            why = Node(p->data(), params_.page_size, leaf ? NodeKind::kLeaf : NodeKind::kBranch)
                      .Check(params_.key_max, nullptr);
            if (!why.empty()) {
                why = "page " + std::to_string(number) + ": " + why;
            } else {
                checked_.Put(file, number, crc);
            }
        }
        if (!why.empty()) s = Status::Corrupt(path + ": " + why);
    }
    Lock lock(cache_.mutex());
    if (!s.ok()) {
        // A frame that failed is given back without ever being inserted.
        cache_.Give(p);
        return s;
    }
    p->file = file;
    p->number = number;
    p->dirty = false;
    // Freshness comes from Allocated, never from what the page says of itself.
    p->fresh = own;
    Insert(p);
    Hold(p);
    *page = p;
    return Status();
}

Status Pager::Allocate(StoreFile file, Page **page) {
    Lock lock(cache_.mutex());
    uint32_t number;
    if (!released_[file].empty()) {
        number = released_[file].back();
        released_[file].pop_back();
    } else if (free_left_[file] > 0) {
        number = free_[file][--free_left_[file]];
    } else {
        // The cap keeps pages_ from wrapping to 0.
        if (pages_[file] == UINT32_MAX) return Status::NoSpace(params_.paths[file] + ": file full");
        number = pages_[file]++;
        CountPages();
    }
    if (Page *cached = table_.Find(file, number)) {
        // A listed free page that the tree still uses: never hand it out.
        if (!IsFresh(cached)) {
            return Status::Corrupt(params_.paths[file] + ": free page " + std::to_string(number) +
                                   " is in use");
        }
        Drop(cached);
    }

    Page *p = cache_.Take(params_.page_size);
    InitPageFrame(
        p->data(), params_.page_size,
        file == kIsd ? LeafKind(params_.format_version) : BranchKind(params_.format_version),
        number, session_);
    p->file = file;
    p->number = number;
    p->dirty = true;
    p->fresh = true;
    Insert(p);
    Hold(p);
    *page = p;
    return Status();
}

Status Pager::MakeWritable(Page *page, Page **writable) {
    assert(page->owner == this);
    if (IsFresh(page)) {
        *writable = page;
        return Status();
    }
    Page *copy;
    // Allocate takes the cache lock itself, so it runs before this function locks.
    VBIS_RETURN_IF_ERROR(Allocate(page->file, &copy));
    CopyPageContents(page->data(), copy->data(), params_.page_size);
    // The original stays on disk for the committed state and is free from the next commit on.
    pending_[page->file].push_back(page->number);
    Lock lock(cache_.mutex());
    Drop(page);
    *writable = copy;
    return Status();
}

Status Pager::WritePage(Page *page) {
    assert(IsFresh(page));
    SealPage(page->data(), params_.page_size, params_.crc_seed);
    VBIS_RETURN_IF_ERROR(params_.files[page->file]->Write(
        uint64_t{page->number} * params_.page_size, page->data(), params_.page_size));
    page->dirty = false;
    return Status();
}

void Pager::Evict(Page *page) {
    if (page->dirty) {
        Status s = WritePage(page);
        // The page is lost with the session: it never commits now.
        if (!s.ok() && failed_.ok()) failed_ = s;
    }
    Drop(page);
}

Status Pager::Trim() {
    Lock lock(cache_.mutex());
    ReleaseHeld();
    cache_.Shrink();
    if (params_.cache_pages != 0) {
        while (resident_.size() > params_.cache_pages) Evict(cache_.PickVictim(resident_, &hand_));
    }
    return failed_;
}

Status Pager::WriteRun(Page *const *run, size_t count) {
    const uint8_t *buffers[kMaxRun];
    for (size_t i = 0; i < count; ++i) {
        assert(IsFresh(run[i]));
        SealPage(run[i]->data(), params_.page_size, params_.crc_seed);
        buffers[i] = run[i]->data();
    }
    VBIS_RETURN_IF_ERROR(params_.files[run[0]->file]->WritePages(
        uint64_t{run[0]->number} * params_.page_size, buffers, count, params_.page_size));
    for (size_t i = 0; i < count; ++i) run[i]->dirty = false;
    return Status();
}

Status Pager::Flush() {
    {
        // The dirty pages are held, so that no other store's eviction
        // writes them meanwhile; the writes go without the lock.
        Lock lock(cache_.mutex());
        // A lost eviction write fails the flush before anything is written.
        VBIS_RETURN_IF_ERROR(failed_);
        run_.clear();
        for (Page *p : resident_) {
            if (p->dirty) {
                run_.push_back(p);
                Hold(p);
            }
        }
    }
    // File then number order puts consecutive pages together: .isd pages 5, 6, 7 and 9 go out as
    // runs [5, 6, 7] and [9]. kMaxRun bounds a run to WriteRun's buffer array.
    std::sort(run_.begin(), run_.end(), [](const Page *a, const Page *b) {
        return a->file != b->file ? a->file < b->file : a->number < b->number;
    });
    size_t begin = 0;
    while (begin < run_.size()) {
        size_t end = begin + 1;
        while (end < run_.size() && end - begin < kMaxRun && run_[end]->file == run_[begin]->file &&
               run_[end]->number == run_[end - 1]->number + 1) {
            ++end;
        }
        VBIS_RETURN_IF_ERROR(WriteRun(&run_[begin], end - begin));
        begin = end;
    }
    return Status();
}

std::vector<uint32_t> Pager::FreeAfterCommit(StoreFile file) const {
    // The first free_left_ entries are the committed free pages still unused.
    std::vector<uint32_t> all(free_[file].begin(), free_[file].begin() + free_left_[file]);
    all.insert(all.end(), pending_[file].begin(), pending_[file].end());
    all.insert(all.end(), released_[file].begin(), released_[file].end());
    return all;
}

void Pager::Free(Page *page) {
    assert(page->owner == this);
    if (IsFresh(page)) {
        // It stays cached and is written like any other, so the file covers the number.
        released_[page->file].push_back(page->number);
        return;
    }
    pending_[page->file].push_back(page->number);
    Lock lock(cache_.mutex());
    Drop(page);
}

}  // namespace vbis
