// Stat: the pages of the files and of the tree, counted.
#include "engine/store.h"
#include "engine/tree_walk.h"

namespace vbis {
namespace {

// Passed to WalkTree by Stat, each visit adds one page to the StoreStats that Stat zeroed. Index 0
// holds leaves (level 0) and index 1 holds branches of every higher level.
class StatVisitor : public TreeVisitor {
  public:
    explicit StatVisitor(StoreStats *stats) : stats_(stats) {}

    Status Visit(const PageRange &page, const Node &node) override {
        const int file = page.level == 0 ? 0 : 1;
        ++stats_->tree_pages[file];
        // The page's header up to the slots, plus one slot and the entry's bytes for each entry.
        // For example, slots_begin 16 with 2-byte slots and entries of 10 and 14 bytes gives 16 +
        // 12 + 16 = 44.
        uint64_t used = node.slots_begin();
        for (int i = 0; i < node.count(); ++i) used += node.slot_bytes() + node.Entry(i).size();
        stats_->used_bytes[file] += used;
        // Only leaves hold records, so a page reached twice counts its records twice as well.
        if (page.level == 0) stats_->records += node.count();
        return Status();
    }

  private:
    StoreStats *stats_;
};

}  // namespace

Status Store::Stat(StoreStats *stats) {
    if (!broken_.ok()) return broken_;
    *stats = StoreStats();
    // The .isd and .isl counts come from the pager, the .isf count from the committed slot, and
    // the .ism count depends only on the format version.
    stats->pages[kIsd] = pager_->page_count(kIsd);
    stats->pages[kIsl] = pager_->page_count(kIsl);
    stats->pages[kIsf] = slot_.pages[kIsf];
    stats->pages[kIsm] = MetaPages(format_version_);
    for (StoreFile f : {kIsd, kIsl}) {
        stats->free_pages[f] = static_cast<uint32_t>(pager_->FreeAfterCommit(f).size());
    }
    for (StoreFile f : kAllFiles) {
        VBIS_RETURN_IF_ERROR(EndSessionOnError(files_[f]->Size(&stats->file_bytes[f])));
    }
    stats->height = height_;
    // Every page reached is counted, a page reached twice as often.
    StatVisitor visitor(stats);
    // A walk error, such as a page of another state, is returned after the earlier fields are
    // filled, and it ends a write session.
    return EndSessionOnError(WalkTree(&visitor, nullptr));
}

}  // namespace vbis
