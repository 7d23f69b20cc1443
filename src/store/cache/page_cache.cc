#include "cache/page_cache.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cache/pager.h"
#include "env/env.h"

namespace vbis {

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
    for (auto &spare : spare_) {
        for (Page *p : spare) DeleteFrame(p);
    }
    if (slab_ != nullptr && slab_->frames == 0) FreeSlab(slab_);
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

Page *PageCache::Take(uint32_t size) {
    std::vector<Page *> &spare = spare_[SizeClass(size)];
    if (!spare.empty()) {
        Page *p = spare.back();
        spare.pop_back();
        spare_bytes_ -= size;
        return p;
    }
    return NewFrame(size);
}

PageCache::SlabHead *PageCache::SlabOf(Page *page) {
    return reinterpret_cast<SlabHead *>(reinterpret_cast<uintptr_t>(page) & ~(kSlabBytes - 1));
}

void PageCache::FreeSlab(SlabHead *slab) {
    slab->~SlabHead();
    ::operator delete (slab, std::align_val_t{kSlabBytes});
}

Page *PageCache::NewFrame(uint32_t size) {
    const size_t bytes = sizeof(Page) + size;
    if (slab_ == nullptr || kSlabBytes - slab_used_ < bytes) {
        void *block = ::operator new (kSlabBytes, std::align_val_t{kSlabBytes});
        Env::Default()->AdviseLargePages(block, kSlabBytes);
        if (slab_ != nullptr && slab_->frames == 0) FreeSlab(slab_);
        slab_ = new (block) SlabHead;
        slab_used_ = kSlabHeadBytes;
    }
    auto *p = new (reinterpret_cast<uint8_t *>(slab_) + slab_used_) Page;
    slab_used_ += bytes;
    ++slab_->frames;
    p->size = size;
    return p;
}

void PageCache::DeleteFrame(Page *page) {
    SlabHead *slab = SlabOf(page);
    page->~Page();
    if (--slab->frames == 0 && slab != slab_) FreeSlab(slab);
}

void PageCache::Give(Page *page) {
    // Spare frames serve the misses that follow an eviction; beyond an
    // eighth of the budget they are returned to the system.
    if (spare_bytes_ + page->size > budget() / 8) {
        DeleteFrame(page);
        return;
    }
    page->owner = nullptr;
    page->dirty = false;
    spare_bytes_ += page->size;
    spare_[SizeClass(page->size)].push_back(page);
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
