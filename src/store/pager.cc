/*
 * Caches pages of the two tree files in a bounded cache and hands out pages copy-on-write. Reset
 * installs the committed page counts and free lists. Read loads and checks a page, MakeWritable
 * swaps a committed page for a fresh copy, and Trim or Flush seal and write the dirty pages. Each
 * cached Page sits both in cache_, keyed by file and number, and in lru_, and keeps its own lru_
 * iterator so Drop can unlink it at once. allocated_ records the numbers this session created, and
 * pending_ gathers replaced committed pages, which FreeAfterCommit adds to the next free lists.
 */
#include "pager.h"

#include <cstring>

#include "crc32c.h"
#include "format.h"
#include "layout.h"
#include "node.h"

namespace vbis {

Pager::Pager(const Params &params) : params_(params) {}

Pager::~Pager() {
    for (Page *p : lru_) delete p;
}

void Pager::Reset(uint32_t data_pages, uint32_t index_pages, std::vector<uint32_t> free_data,
                  std::vector<uint32_t> free_index, uint64_t committed, uint64_t session) {
    // Cached pages are deleted without being written. Then the cache, pending lists and allocation
    // record all restart for the new committed state.
    for (Page *p : lru_) delete p;
    lru_.clear();
    cache_.clear();
    pages_[kDataFile] = data_pages;
    pages_[kIndexFile] = index_pages;
    free_[kDataFile] = std::move(free_data);
    free_[kIndexFile] = std::move(free_index);
    pending_[kDataFile].clear();
    pending_[kIndexFile].clear();
    allocated_[kDataFile].clear();
    allocated_[kIndexFile].clear();
    committed_ = committed;
    session_ = session;
}

void SealPage(uint8_t *data, uint32_t page_size, uint32_t crc_seed) {
    // The checksum fills bytes 0 to 3 and covers every byte after them, so it must be set after
    // all other changes; WritePage seals right before writing.
    Store32(data, crc32c::Extend(crc_seed, data + 4, page_size - 4));
}

std::string CheckPageFrame(const uint8_t *data, uint32_t page_size, uint32_t crc_seed,
                           uint16_t kind, uint32_t number, uint64_t newest) {
    std::string page = "page " + std::to_string(number);
    // The frame fields read here are the checksum at 0, the kind at 4, the page's own number at 8
    // and its generation at 16. A sound page stored at the wrong place still fails the number
    // test.
    if (Load32(data) != crc32c::Extend(crc_seed, data + 4, page_size - 4)) {
        return page + ": checksum mismatch";
    }
    if (Load16(data + 4) != kind) return page + ": wrong page kind";
    if (Load32(data + 8) != number) return page + ": wrong page number";
    if (Load64(data + 16) > newest) return page + ": written after the last commit";
    return {};
}

bool Pager::IsFresh(const Page *page) const {
    return page->fresh;
}

Status Pager::Read(TreeFile file, uint32_t number, Page **page) {
    // A hit moves the page to the front of lru_ and returns it unchecked; checks run only when a
    // page comes from disk.
    auto it = cache_.find(CacheKey(file, number));
    if (it != cache_.end()) {
        Page *p = it->second;
        lru_.splice(lru_.begin(), lru_, p->lru);
        *page = p;
        return Status();
    }
    const std::string &path = params_.paths[file];
    // Page 0 never holds a tree page here, and numbers at or past pages_ lie beyond what the
    // committed state counts.
    if (number == 0 || number >= pages_[file]) {
        return Status::Corrupt(path + ": reference to page " + std::to_string(number) +
                               " outside the file");
    }
    std::unique_ptr<uint8_t[]> data(new uint8_t[params_.page_size]);  // filled by the read
    size_t got = 0;
    VBIS_RETURN_IF_ERROR(params_.files[file]->Read(uint64_t{number} * params_.page_size, data.get(),
                                                   params_.page_size, &got));
    if (got != params_.page_size) {
        return Status::Corrupt(path + ": page " + std::to_string(number) + " is cut short");
    }
    bool leaf = file == kDataFile;
    // A page this session allocated and wrote out was built here: its frame
    // is checked, its contents trusted. Any other page belongs to the
    // committed tree, is at most as new as the commit, and is checked in
    // full. Records are checked against the layout when one is used.
    const bool own = allocated_[file].count(number) != 0;
    std::string why =
        CheckPageFrame(data.get(), params_.page_size, params_.crc_seed,
                       leaf ? kKindLeaf : kKindBranch, number, own ? UINT64_MAX : committed_);
    // Pages this session allocated pass UINT64_MAX as newest, so their generation is unbounded,
    // and they skip the node check.
    if (why.empty() && !own) {
        why = Node(data.get(), params_.page_size, leaf).Check(params_.key_max, nullptr);
        if (!why.empty()) why = "page " + std::to_string(number) + ": " + why;
    }
    if (!why.empty()) return Status::Corrupt(path + ": " + why);

    // The page is marked fresh only when allocated_ lists it, so a reread page of this session can
    // still be written in place.
    auto *p = new Page{file, number, false, own, std::move(data), {}};
    lru_.push_front(p);
    p->lru = lru_.begin();
    cache_[CacheKey(file, number)] = p;
    *page = p;
    return Status();
}

Status Pager::Allocate(TreeFile file, Page **page) {
    uint32_t number;
    // Free pages are reused last in, first out. Only an empty list grows the file: with pages_ at
    // 10, the page is 10 and pages_ becomes 11.
    if (!free_[file].empty()) {
        number = free_[file].back();
        free_[file].pop_back();
    } else {
        // Stopping at UINT32_MAX keeps the counter from wrapping to 0.
        if (pages_[file] == UINT32_MAX) return Status::NoSpace(params_.paths[file] + ": file full");
        number = pages_[file]++;
    }
    auto it = cache_.find(CacheKey(file, number));
    if (it != cache_.end()) {
        // A listed free page that the tree still uses: never hand it out.
        if (!IsFresh(it->second)) {
            return Status::Corrupt(params_.paths[file] + ": free page " + std::to_string(number) +
                                   " is in use");
        }
        Drop(it->second);
    }

    auto data = std::make_unique<uint8_t[]>(params_.page_size);
    std::memset(data.get(), 0, params_.page_size);
    // The header matches what CheckPageFrame reads, with the session as generation. The checksum
    // is left for SealPage at write time.
    Store16(data.get() + 4, file == kDataFile ? kKindLeaf : kKindBranch);
    Store32(data.get() + 8, number);
    Store32(data.get() + 12, params_.page_size);
    Store64(data.get() + 16, session_);

    auto *p = new Page{file, number, true, true, std::move(data), {}};
    allocated_[file].insert(number);
    lru_.push_front(p);
    p->lru = lru_.begin();
    cache_[CacheKey(file, number)] = p;
    *page = p;
    return Status();
}

Status Pager::MakeWritable(Page *page, Page **writable) {
    if (IsFresh(page)) {
        *writable = page;
        return Status();
    }
    Page *copy;
    VBIS_RETURN_IF_ERROR(Allocate(page->file, &copy));
    // Everything but the page number and generation carries over.
    std::memcpy(copy->data.get() + 12, page->data.get() + 12, 4);
    std::memcpy(copy->data.get() + 24, page->data.get() + 24, params_.page_size - 24);
    std::memcpy(copy->data.get() + 4, page->data.get() + 4, 4);
    // The original goes to pending_ rather than free_ because the committed tree still refers to
    // it until the next commit.
    pending_[page->file].push_back(page->number);
    Drop(page);
    *writable = copy;
    return Status();
}

void Pager::Drop(Page *page) {
    // Nothing is written here. The Page object is deleted, so any pointer the caller kept is dead
    // afterwards.
    cache_.erase(CacheKey(page->file, page->number));
    lru_.erase(page->lru);
    delete page;
}

Status Pager::WritePage(Page *page) {
    SealPage(page->data.get(), params_.page_size, params_.crc_seed);
    VBIS_RETURN_IF_ERROR(params_.files[page->file]->Write(
        uint64_t{page->number} * params_.page_size, page->data.get(), params_.page_size));
    page->dirty = false;
    return Status();
}

Status Pager::Trim() {
    // Victims come from the back of lru_, the least recently used. A failed write stops eviction
    // with that page still cached and dirty.
    while (cache_.size() > params_.cache_pages) {
        Page *victim = lru_.back();
        if (victim->dirty) VBIS_RETURN_IF_ERROR(WritePage(victim));
        Drop(victim);
    }
    return Status();
}

Status Pager::Flush() {
    // Pages stay cached after being written. Only their dirty flag is cleared.
    for (Page *p : lru_) {
        if (p->dirty) VBIS_RETURN_IF_ERROR(WritePage(p));
    }
    return Status();
}

std::vector<uint32_t> Pager::FreeAfterCommit(TreeFile file) const {
    // The unused free pages come first, then the pages replaced in this session.
    std::vector<uint32_t> all = free_[file];
    all.insert(all.end(), pending_[file].begin(), pending_[file].end());
    return all;
}

void Pager::Free(Page *page) {
    if (IsFresh(page)) {
        // The page is not dropped, so it keeps its dirty flag and is later written like any cached
        // page.
        free_[page->file].push_back(page->number);
        return;
    }
    pending_[page->file].push_back(page->number);
    Drop(page);
}

}  // namespace vbis
