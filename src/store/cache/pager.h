// The pages of an open store's tree files (.isd and .isl): a bounded cache,
// copy-on-write allocation and the free page lists.
//
// Pages reachable from the committed state are never written: a change goes
// to a fresh page, one allocated in this session, and the page it replaces
// joins the pending list, free from the next commit on. Fresh pages are
// written in place as often as needed, when evicted or at commit: nothing
// committed refers to them. The pager remembers which pages it allocated
// rather than trusting what a page says of itself, so a page from disk that
// claims to be fresh still gets every check.
//
// One thread at a time calls a pager; the cache's lock guards what other
// stores' evictions reach: the pages resident, the table that finds them,
// and the write error an eviction leaves.
#pragma once

#include <cassert>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cache/page_cache.h"
#include "env/env.h"
#include "util/status.h"

namespace vbis {

class Layout;

class Pager {
  public:
    struct Params {
        File *files[2];        // .isd and .isl
        std::string paths[2];  // for messages
        uint32_t page_size;
        uint32_t crc_seed;  // crc32c of the store id
        size_t key_max;
        uint32_t format_version;  // of the tree pages
        const Layout *layout;
        // At most this many of the store's pages stay cached, within the
        // process's budget; 0 for no limit of its own.
        size_t cache_pages;
    };

    explicit Pager(const Params &params);
    ~Pager();

    // Sets what the committed state holds: page counts, free lists and the
    // newest generation a page reachable from it may carry. `session` is the
    // generation of pages written from now on (0 for a reader).
    void Reset(uint32_t data_pages, uint32_t index_pages, std::vector<uint32_t> free_data,
               std::vector<uint32_t> free_index, uint64_t committed, uint64_t session);

    // Reads a page of the committed tree (or a fresh one) and checks it. In
    // a store whose references name generations, the page must carry
    // `generation`, the one its reference names: another is a page of
    // another state of the store (an older copy put back, a write lost or
    // misplaced), and as corrupt as a damaged one. kAnyGeneration asks for
    // none (older versions, and pages reached by no reference).
    static constexpr uint64_t kAnyGeneration = 0;
    Status Read(StoreFile file, uint32_t number, uint64_t generation, Page **page);
    // A zeroed fresh page with its header set.
    Status Allocate(StoreFile file, Page **page);
    // The page itself if fresh; else a fresh copy, the original freed.
    Status MakeWritable(Page *page, Page **writable);
    bool IsFresh(const Page *page) const { return page->fresh; }
    // Only a fresh page is ever written: the committed ones stay as they are.
    void MarkDirty(Page *page) {
        assert(page->owner == this && IsFresh(page));
        page->dirty = true;
    }

    // Lets go of the pages handed out since the last Trim, then evicts
    // pages down to the cache's budget and this store's own limit, writing
    // dirty ones. A page handed out by Read, Allocate or MakeWritable stays
    // in the cache, whatever other stores do meanwhile, until the next
    // Trim of this store. Fails with the first write error of this store's
    // pages, wherever their eviction came from.
    Status Trim();
    // Writes every dirty page, in file order, consecutive pages in one call.
    Status Flush();
    // Writes the page if dirty and drops it from the cache. A write error
    // stays with the pager: Trim and Flush return it. Called by the cache,
    // with its lock held, on any thread.
    void Evict(Page *page);

    uint32_t page_count(StoreFile file) const { return pages_[file]; }
    // Pages read whole and sound but of another generation than their
    // reference names, since the last Reset.
    uint64_t stale_pages(StoreFile file) const { return stale_[file]; }
    // The free lists for the next commit: the free pages not used, and the
    // pages replaced in this session.
    std::vector<uint32_t> FreeAfterCommit(StoreFile file) const;

    // Gives up a page the tree no longer uses. A fresh one is free again at
    // once; it stays cached, to be written out like any other, so the file
    // keeps the length the commit counts. A page of the committed tree is
    // free from the next commit on. `page` must not be used afterwards.
    void Free(Page *page);

  private:
    static constexpr size_t kMaxRun = 256;  // pages in one write at most

    using Lock = std::lock_guard<Mutex>;
    Status WritePage(Page *page);
    Status Stale(StoreFile file, uint32_t number, uint64_t found, uint64_t named);
    Status WriteRun(Page *const *run, size_t count);
    void Insert(Page *page);
    void Hold(Page *page);
    void ReleaseHeld();
    void Drop(Page *page);
    void DropAll();
    bool Allocated(StoreFile file, uint32_t number) const;
    // Tells the cache how many bytes of tree pages the store has now.
    void CountPages();

    Params params_;
    PageCache &cache_;
    const bool named_;  // references name their pages' generations
    uint32_t pages_[2] = {1, 1};
    size_t store_bytes_ = 0;  // as the cache counts them
    // Pages at or past this number were appended in this session.
    uint32_t first_new_[2] = {1, 1};
    // The committed free pages, sorted from the highest down: the first
    // free_left_ are still free, the ones after them were reused in this
    // session, lowest first.
    std::vector<uint32_t> free_[2];
    size_t free_left_[2] = {0, 0};
    std::vector<uint32_t> pending_[2];
    // Pages this session allocated and gave up again: free for its next
    // allocations, and from the next commit on.
    std::vector<uint32_t> released_[2];
    uint64_t committed_ = 0;
    uint64_t session_ = 0;
    // Pages of the committed tree read and checked in full in this session,
    // with their checksums: read again unchanged, a page needs only its
    // checksum checked.
    PageKeyTable<uint32_t> checked_;

    PageTable table_;
    std::vector<Page *> resident_;  // this store's cached pages
    std::vector<Page *> held_;      // those handed out since the last Trim
    size_t hand_ = 0;               // of the clock over resident_, for cache_pages
    std::vector<Page *> run_;       // Flush's scratch
    Status failed_;
    uint64_t stale_[2] = {0, 0};
};

}  // namespace vbis
