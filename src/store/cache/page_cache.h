// The page cache that every open store of the process shares: one budget in
// bytes, page frames recycled rather than freed, and the choice of the page
// to evict.
//
// The budget follows the stores open: as many bytes as their tree pages
// take (pages x page size, the ones a session added included), at least a
// floor and at most a ceiling. So a store that fits the ceiling is read from
// disk once and then served from memory, as the files' own mapping would
// be, and a small one costs no more than the floor. A fixed budget is a
// floor equal to the ceiling.
//
// Each pager finds its own pages through a PageTable; the cache keeps the
// list of every resident page, so that the budget holds however many stores
// are open. A victim is chosen by a clock: a hand goes round the resident
// list, and each page carries a count of the turns it survives, raised at
// each use up to a cap: by one for a leaf, more for a branch, which every
// search of the pages under it needs again. So a page read once goes at the
// hand's next turn, before those used again and again. The hand takes the
// first page whose count is spent, counting down the others, and passes
// over a held page. Each miss costs a few steps of the hand, whatever the
// number of pages resident.
//
// The cache has a lock of its own, mutex(), that its users (the pagers)
// take around every change to the pages resident and to the frames: calls
// on different stores run at once, each store's own calls one at a time
// (the C interface locks each store). A page its owner holds is never
// evicted, so the owner reads and changes a held page's bytes without the
// lock, and a disk read goes without it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cache/page_table.h"
#include "format/format.h"
#include "util/mutex.h"

namespace vbis {

class Pager;
struct Slab;

// A page in the cache: this header, and its `size` bytes right after it in
// one block, so that reaching a page's bytes from its header costs no load:
// a search can read the page while the header is still on its way from
// memory.
struct alignas(64) Page {
    StoreFile file = kIsd;
    uint32_t number = 0;
    bool dirty = false;
    bool fresh = false;  // allocated in this session
    // Held by the call of its owner that is using it: never evicted, by any
    // store's call, until the owner lets it go.
    bool held = false;
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(this + 1); }

    // Kept by the cache and the owning pager.
    Pager *owner = nullptr;
    Page *next_free = nullptr;  // in its slab's free list, when not in use
    Slab *slab = nullptr;       // the block of frames it was cut from
    uint32_t size = 0;
    uint32_t cache_index = 0;  // index in the cache's resident list
    uint32_t owner_index = 0;  // index in the owner's resident list
    uint32_t held_index = 0;   // index in the owner's held list, when held
};

// The pages of one pager, by (file, number).
class PageTable {
  public:
    Page *Find(StoreFile file, uint32_t number) const {
        Page *const *page = table_.Find(file, number);
        return page == nullptr ? nullptr : *page;
    }
    void Insert(Page *page) { table_.Put(page->file, page->number, page); }
    void Erase(const Page *page) { table_.Erase(page->file, page->number); }
    size_t size() const { return table_.size(); }

  private:
    PageKeyTable<Page *> table_;
};

// Removes `page` from `list`, where page->*index is its place, by moving the
// last page into that place. Returns the place.
inline uint32_t RemoveBySwap(std::vector<Page *> &list, uint32_t Page::*index, Page *page) {
    const uint32_t at = page->*index;
    Page *last = list.back();
    list[at] = last;
    last->*index = at;
    list.pop_back();
    return at;
}

class PageCache {
  public:
    // The floor when nothing else is said: 48 MiB.
    static constexpr size_t kDefaultBudget = size_t{48} << 20;
    // The environment variable that fixes the budget, in MiB, when the
    // process first uses the cache.
    static constexpr const char *kBudgetVariable = "VBIS4032_CACHE_MB";

    // The bounds of the budget.
    struct Bounds {
        size_t floor;
        size_t ceiling;
    };
    // The ceiling when nothing else is said, for a machine with `memory`
    // bytes of physical memory (0 when unknown): a quarter of it, at most
    // 512 MiB in a 32-bit process, and never below the floor.
    static size_t DefaultCeiling(uint64_t memory);

    // The process's cache.
    static PageCache &Instance();
    ~PageCache();

    // Guards everything below, and each pager's list of its resident pages.
    Mutex &mutex() { return mutex_; }

    // The budget now: the open stores' tree bytes within the bounds.
    size_t budget() const {
        return std::max(bounds_.floor, std::min(store_bytes_, bounds_.ceiling));
    }
    Bounds bounds() const { return bounds_; }
    void SetBounds(Bounds bounds) { bounds_ = bounds; }
    // A fixed budget, whatever the stores open.
    void SetBudget(size_t bytes) { bounds_ = {bytes, bytes}; }
    // Bytes of tree pages in the stores open, as their pagers count them:
    // each adds what its files grow by and takes it all back when done.
    void AddStoreBytes(size_t bytes) { store_bytes_ += bytes; }
    void RemoveStoreBytes(size_t bytes) { store_bytes_ -= bytes; }
    size_t store_bytes() const { return store_bytes_; }
    // Bytes of the pages resident now.
    size_t resident_bytes() const { return resident_bytes_; }

    // A frame for a page of `size` bytes, recycled if one was handed back;
    // its contents are undefined. Not resident until Add.
    Page *Take(uint32_t size);
    // Hands back a frame that is not resident.
    void Give(Page *page);
    void Add(Page *page);
    void Remove(Page *page);
    // A held page is out of reach of Shrink and PickVictim until Release,
    // which counts the use.
    void Hold(Page *page);
    void Release(Page *page);
    size_t held_bytes() const { return held_bytes_; }

    // Evicts pages of any store, through their owners, until the resident
    // pages that are not held fit the budget.
    void Shrink();
    // A page to evict among `pages` (resident, not empty, one at least not
    // held), by a clock of the caller's own whose hand is `*hand`.
    Page *PickVictim(const std::vector<Page *> &pages, size_t *hand);

  private:
    PageCache();
    static int SizeClass(uint32_t size);
    // The turns of the hand a page survives: raised at each use by kLeafUse
    // or kBranchUse, up to kLeafCap or kBranchCap. kHeld marks a held page,
    // whose count waits in the other bits.
    static constexpr uint8_t kLeafUse = 1, kLeafCap = 3;
    static constexpr uint8_t kBranchUse = 4, kBranchCap = 12;
    static constexpr uint8_t kHeld = 0x80;
    void Used(const Page *page) {
        uint8_t &turns = turns_[page->cache_index];
        const bool branch = page->file == kIsl;
        const int raised = (turns & (kHeld - 1)) + (branch ? kBranchUse : kLeafUse);
        turns = static_cast<uint8_t>(std::min<int>(raised, branch ? kBranchCap : kLeafCap));
    }
    // Moves the hand `*hand` round `count` places to the first whose count,
    // turns(i), is spent, counting down those it passes; the place found.
    template <typename TurnsAt>
    static size_t Sweep(size_t count, size_t *hand, TurnsAt turns);
    // Frames are cut from slabs of kSlabBytes that Env takes from the system
    // (backed by large pages where it can: a search that goes from page to
    // page at random then misses the processor's address translation cache
    // far less often). A slab holds frames of one size; a frame handed back
    // joins its slab's free list, and a slab left with no frame in use goes
    // back to the system at once (one a size is kept, so that opening and
    // closing a small store does not take and return one each time). A
    // frame comes from the slab listed last among those with room.
    static constexpr size_t kSlabBytes = size_t{2} << 20;
    static constexpr uint32_t kSlabHeadBytes = alignof(Page);
    bool HasRoom(const Slab *slab, uint32_t size) const;
    void List(int size_class, Slab *slab);
    void Unlist(int size_class, Slab *slab);
    static void FreeSlab(Slab *slab);

    Mutex mutex_;
    Bounds bounds_;
    size_t store_bytes_ = 0;
    size_t resident_bytes_ = 0;
    size_t held_bytes_ = 0;
    std::vector<Page *> resident_;
    // Beside each resident page, the turns it has left, with kHeld while it
    // is held: the hand goes round without reading the pages themselves.
    std::vector<uint8_t> turns_;
    size_t hand_ = 0;
    // By page size, 1 KiB to 32 KiB: the slabs with room for a frame, and
    // an empty one kept.
    Slab *with_room_[6] = {};
    Slab *kept_[6] = {};
};

}  // namespace vbis
