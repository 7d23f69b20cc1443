#include "cache/page_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cache/pager.h"

namespace vbis {

// ---------------------------------------------------------------------------
// PageTable

Page *PageTable::Find(StoreFile file, uint32_t number) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    const uint64_t key = Key(file, number);
    for (size_t i = Home(key);; i = (i + 1) & mask) {
        if (slots_[i].page == nullptr) return nullptr;
        if (slots_[i].key == key) return slots_[i].page;
    }
}

void PageTable::Insert(Page *page) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    const uint64_t key = Key(page->file, page->number);
    size_t i = Home(key);
    while (slots_[i].page != nullptr) i = (i + 1) & mask;
    slots_[i] = {key, page};
    ++count_;
}

void PageTable::Erase(const Page *page) {
    const size_t mask = slots_.size() - 1;
    size_t i = Home(Key(page->file, page->number));
    while (slots_[i].page != page) i = (i + 1) & mask;
    // Backward shift: move up every later entry of the run that may sit in
    // the hole, so that lookups never need a tombstone.
    for (size_t j = (i + 1) & mask; slots_[j].page != nullptr; j = (j + 1) & mask) {
        size_t home = Home(slots_[j].key);
        // Entry j may move to i when its home is not within (i, j].
        if (((j - home) & mask) >= ((j - i) & mask)) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = {0, nullptr};
    --count_;
}

void PageTable::Grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t capacity = old.empty() ? 64 : 2 * old.size();
    slots_.assign(capacity, Slot{0, nullptr});
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    count_ = 0;
    for (const Slot &slot : old) {
        if (slot.page != nullptr) Insert(slot.page);
    }
}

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
    page->cache_slot = static_cast<uint32_t>(resident_.size());
    resident_.push_back(page);
    stamp_.push_back(Stamp(page));
    resident_bytes_ += page->size;
}

void PageCache::Remove(Page *page) {
    const uint32_t slot = page->cache_slot;
    Page *last = resident_.back();
    resident_[slot] = last;
    stamp_[slot] = stamp_.back();
    last->cache_slot = slot;
    resident_.pop_back();
    stamp_.pop_back();
    resident_bytes_ -= page->size;
}

// A few draws at random rather than a strict order: a stride through more
// leaves than fit would otherwise always evict the page it needs next.
constexpr int kDraws = 8;

Page *PageCache::PickVictim(const std::vector<Page *> &pages) {
    Page *victim = nullptr;
    for (int d = 0; d < kDraws; ++d) {
        Page *p = pages[Draw() % pages.size()];
        if (victim == nullptr || stamp_[p->cache_slot] < stamp_[victim->cache_slot]) victim = p;
    }
    return victim;
}

void PageCache::Shrink() {
    while (resident_bytes_ > budget_ && !resident_.empty()) {
        size_t victim = Draw() % resident_.size();
        for (int d = 1; d < kDraws; ++d) {
            size_t other = Draw() % resident_.size();
            if (stamp_[other] < stamp_[victim]) victim = other;
        }
        Page *page = resident_[victim];
        page->owner->Evict(page);
    }
}

}  // namespace vbis
