#include "cache/page_cache.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cache/pager.h"
#include "env/env.h"

namespace vbis {

// The head of a slab, in its first kSlabHeadBytes.
struct Slab {
    uint32_t in_use = 0;   // frames given out and not handed back
    uint32_t carved = 0;   // bytes of the slab cut into frames so far
    Page *free = nullptr;  // frames handed back, linked by next_free
    Slab *prev = nullptr;  // in the list of slabs with room
    Slab *next = nullptr;
    bool listed = false;
};

// ---------------------------------------------------------------------------
// PageCache

PageCache &PageCache::Instance() {
    // Destroyed when the library is unloaded or the process ends, after
    // every store, provided it was made before them: the C interface asks
    // for it before it makes its table of open stores.
    static PageCache cache;
    return cache;
}

PageCache::~PageCache() {
    // Every store is gone, and with it every frame in use.
    for (int c = 0; c < 6; ++c) {
        while (with_room_[c] != nullptr) {
            Slab *slab = with_room_[c];
            Unlist(c, slab);
            FreeSlab(slab);
        }
        if (kept_[c] != nullptr) FreeSlab(kept_[c]);
    }
}

size_t PageCache::DefaultCeiling(uint64_t memory) {
    uint64_t ceiling = memory / 4;
    if constexpr (sizeof(void *) < 8) ceiling = std::min<uint64_t>(ceiling, uint64_t{512} << 20);
    return static_cast<size_t>(std::max<uint64_t>(ceiling, kDefaultBudget));
}

PageCache::PageCache() : bounds_{kDefaultBudget, DefaultCeiling(Env::Default()->MemoryBytes())} {
    if (const char *text = std::getenv(kBudgetVariable)) {
        char *end = nullptr;
        unsigned long long mib = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && mib >= 1 && mib <= (size_t{1} << 20)) {
            SetBudget(static_cast<size_t>(mib) << 20);
        }
    }
}

int PageCache::SizeClass(uint32_t size) {
    return __builtin_ctz(size) - 10;
}

bool PageCache::HasRoom(const Slab *slab, uint32_t size) const {
    return slab->free != nullptr || kSlabBytes - slab->carved >= sizeof(Page) + size;
}

void PageCache::List(int size_class, Slab *slab) {
    slab->prev = nullptr;
    slab->next = with_room_[size_class];
    if (slab->next != nullptr) slab->next->prev = slab;
    with_room_[size_class] = slab;
    slab->listed = true;
}

void PageCache::Unlist(int size_class, Slab *slab) {
    if (slab->prev != nullptr) {
        slab->prev->next = slab->next;
    } else {
        with_room_[size_class] = slab->next;
    }
    if (slab->next != nullptr) slab->next->prev = slab->prev;
    slab->prev = slab->next = nullptr;
    slab->listed = false;
}

void PageCache::FreeSlab(Slab *slab) {
    slab->~Slab();
    Env::Default()->FreeMemory(slab, kSlabBytes);
}

Page *PageCache::Take(uint32_t size) {
    static_assert(sizeof(Slab) <= kSlabHeadBytes);
    const int c = SizeClass(size);
    Slab *slab = with_room_[c];
    if (slab == nullptr) {
        if (kept_[c] != nullptr) {
            slab = kept_[c];
            kept_[c] = nullptr;
        } else {
            void *block = Env::Default()->AllocateMemory(kSlabBytes);
            if (block == nullptr) throw std::bad_alloc();
            slab = new (block) Slab;
            slab->carved = kSlabHeadBytes;
        }
        List(c, slab);
    }
    Page *p;
    if (slab->free != nullptr) {
        p = slab->free;
        slab->free = p->next_free;
    } else {
        p = new (reinterpret_cast<uint8_t *>(slab) + slab->carved) Page;
        slab->carved += static_cast<uint32_t>(sizeof(Page)) + size;
        p->size = size;
        p->slab = slab;
    }
    ++slab->in_use;
    if (!HasRoom(slab, size)) Unlist(c, slab);
    return p;
}

void PageCache::Give(Page *page) {
    const int c = SizeClass(page->size);
    Slab *slab = page->slab;
    page->owner = nullptr;
    page->dirty = false;
    page->next_free = slab->free;
    slab->free = page;
    --slab->in_use;
    if (!slab->listed) List(c, slab);
    if (slab->in_use > 0) return;
    // Empty: its frames are all on its free list. One such slab is kept a
    // size; the others go back to the system.
    Unlist(c, slab);
    if (kept_[c] == nullptr) {
        kept_[c] = slab;
    } else {
        FreeSlab(slab);
    }
}

void PageCache::Add(Page *page) {
    page->cache_index = static_cast<uint32_t>(resident_.size());
    resident_.push_back(page);
    turns_.push_back(0);  // its first use counts when it is let go
    resident_bytes_ += page->size;
}

void PageCache::Hold(Page *page) {
    assert(!page->held);
    page->held = true;
    turns_[page->cache_index] |= kHeld;
    held_bytes_ += page->size;
}

void PageCache::Release(Page *page) {
    assert(page->held);
    page->held = false;
    Used(page);
    held_bytes_ -= page->size;
}

void PageCache::Remove(Page *page) {
    if (page->held) Release(page);
    const uint32_t at = RemoveBySwap(resident_, &Page::cache_index, page);
    turns_[at] = turns_.back();
    turns_.pop_back();
    resident_bytes_ -= page->size;
}

template <typename TurnsAt>
size_t PageCache::Sweep(size_t count, size_t *hand, TurnsAt turns) {
    // Every count falls to zero within kBranchCap + 1 rounds, but for a held
    // page's: the caller makes sure there is one not held.
    size_t at = *hand;
    for (;;) {
        if (at >= count) at = 0;
        uint8_t &left = turns(at);
        if (left == 0) break;
        if (!(left & kHeld)) --left;
        ++at;
    }
    // The victim leaves the list, and the page that takes its place is the
    // next one the hand looks at.
    *hand = at;
    return at;
}

Page *PageCache::PickVictim(const std::vector<Page *> &pages, size_t *hand) {
    assert(!pages.empty());
    return pages[Sweep(pages.size(), hand,
                       [&](size_t i) -> uint8_t & { return turns_[pages[i]->cache_index]; })];
}

void PageCache::Shrink() {
    const size_t budget = this->budget();
    while (resident_bytes_ - held_bytes_ > budget) {
        Page *page = resident_[Sweep(resident_.size(), &hand_,
                                     [&](size_t i) -> uint8_t & { return turns_[i]; })];
        assert(!page->held);
        page->owner->Evict(page);
    }
}

}  // namespace vbis
