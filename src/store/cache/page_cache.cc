#include "cache/page_cache.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cache/pager.h"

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
}

PageCache::PageCache() {
    if (const char *text = std::getenv(kBudgetVariable)) {
        char *end = nullptr;
        unsigned long long mib = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && mib >= 1 && mib <= (size_t{1} << 20)) {
            budget_ = static_cast<size_t>(mib) << 20;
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

Page *PageCache::NewFrame(uint32_t size) {
    void *block = ::operator new (sizeof(Page) + size, std::align_val_t{alignof(Page)});
    auto *p = new (block) Page;
    p->data = reinterpret_cast<uint8_t *>(block) + sizeof(Page);
    p->size = size;
    return p;
}

void PageCache::DeleteFrame(Page *page) {
    page->~Page();
    ::operator delete (page, std::align_val_t{alignof(Page)});
}

void PageCache::Give(Page *page) {
    // Spare frames serve the misses that follow an eviction; beyond an
    // eighth of the budget they are returned to the system.
    if (spare_bytes_ + page->size > budget_ / 8) {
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
    stamp_.push_back(Stamp(page));
    resident_bytes_ += page->size;
}

void PageCache::Hold(Page *page) {
    assert(!page->held);
    page->held = true;
    stamp_[page->cache_index] = kHeldStamp;
    held_bytes_ += page->size;
}

void PageCache::Release(Page *page) {
    assert(page->held);
    page->held = false;
    stamp_[page->cache_index] = Stamp(page);
    held_bytes_ -= page->size;
}

void PageCache::Remove(Page *page) {
    if (page->held) Release(page);
    const uint32_t at = RemoveBySwap(resident_, &Page::cache_index, page);
    stamp_[at] = stamp_.back();
    stamp_.pop_back();
    resident_bytes_ -= page->size;
}

// A few draws at random rather than a strict order: a stride through more
// leaves than fit would otherwise always evict the page it needs next.
constexpr int kDraws = 8;

template <typename StampOf>
size_t PageCache::DrawVictim(size_t count, StampOf stamp) {
    size_t victim = Draw() % count;
    for (int d = 1; d < kDraws; ++d) {
        size_t other = Draw() % count;
        if (stamp(other) < stamp(victim)) victim = other;
    }
    return victim;
}

// When every draw met a held page: the first page not held from a place
// drawn at random.
template <typename PageAt>
static Page *FirstNotHeld(size_t count, size_t from, PageAt at) {
    for (size_t k = 0; k < count; ++k) {
        Page *page = at((from + k) % count);
        if (!page->held) return page;
    }
    return nullptr;
}

Page *PageCache::PickVictim(const std::vector<Page *> &pages) {
    assert(!pages.empty());
    size_t at = DrawVictim(pages.size(), [&](size_t i) { return stamp_[pages[i]->cache_index]; });
    if (!pages[at]->held) return pages[at];
    return FirstNotHeld(pages.size(), at, [&](size_t i) { return pages[i]; });
}

void PageCache::Shrink() {
    while (resident_bytes_ - held_bytes_ > budget_) {
        size_t at = DrawVictim(resident_.size(), [&](size_t i) { return stamp_[i]; });
        Page *page = resident_[at];
        if (page->held)
            page = FirstNotHeld(resident_.size(), at, [&](size_t i) { return resident_[i]; });
        assert(page != nullptr);  // the pages not held weigh more than 0
        page->owner->Evict(page);
    }
}

}  // namespace vbis
