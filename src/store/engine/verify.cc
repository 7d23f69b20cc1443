// Verify: the whole tree walked and checked, and every page of the tree
// files accounted for as either in the tree or free.
#include <algorithm>

#include "engine/store.h"
#include "engine/tree_walk.h"
#include "util/page_ref.h"

namespace vbis {
namespace {

class VerifyVisitor : public TreeVisitor {
  public:
    VerifyVisitor(const Layout &layout, const std::string &data_path, const std::string &index_path)
        : layout_(layout), paths_{&data_path, &index_path} {}

    uint64_t records() const { return records_; }

    Status Visit(const PageRange &page, const Node &node) override {
        const std::string where = PageRef(*paths_[page.level == 0 ? 0 : 1], page.number);
        if ((page.low != nullptr && node.Key(0) < *page.low) ||
            (page.high != nullptr && !(node.Key(node.count() - 1) < *page.high))) {
            return Status::Corrupt(where + " holds keys outside its range");
        }
        if (page.level > 0) return Status();
        std::string why = node.Check(layout_.key_max(), &layout_);
        if (!why.empty()) return Status::Corrupt(where + ": " + why);
        records_ += node.count();
        return Status();
    }

  private:
    const Layout &layout_;
    const std::string *paths_[2];
    uint64_t records_ = 0;
};

}  // namespace

Status Store::Verify(Env *env, const std::string &base, uint64_t *records, Unclosed unclosed,
                     std::vector<std::string> *notes) {
    std::unique_ptr<Store> store;
    VBIS_RETURN_IF_ERROR(Open(env, base, Access::kRead, unclosed, &store));
    Store &s = *store;
    // A copy of a commit slot that does not read refuses nothing: its slot
    // reads, and the next write session mends it. It is told all the same.
    if (notes != nullptr) *notes = s.slot_notes_;
    // Pages met in the tree: as many as the files really hold, whatever
    // page counts the commit claims.
    std::unordered_set<uint64_t> seen;
    VerifyVisitor visitor(s.layout_, s.path(kIsd), s.path(kIsl));
    VBIS_RETURN_IF_ERROR(s.WalkTree(&visitor, &seen));
    const uint64_t counted = visitor.records();
    if (counted != s.slot_.records) {
        return Status::Corrupt(s.path(kIsm) + ": the commit counts " +
                               std::to_string(s.slot_.records) + " records, the tree holds " +
                               std::to_string(counted));
    }
    // Every page is either in the tree or free, never both, never neither.
    // Both sets lie within 1 .. pages - 1 and the free list holds no page
    // twice (Load saw to that), so the two cover the range exactly when they
    // are disjoint and their sizes add up.
    for (StoreFile f : {kIsd, kIsl}) {
        std::vector<uint32_t> in_tree;
        for (uint64_t key : seen) {
            if (key >> 32 == static_cast<uint64_t>(f))
                in_tree.push_back(static_cast<uint32_t>(key));
        }
        std::vector<uint32_t> free = s.pager_->FreeAfterCommit(f);
        std::sort(in_tree.begin(), in_tree.end());
        for (uint32_t n : free) {
            if (std::binary_search(in_tree.begin(), in_tree.end(), n)) {
                return Status::Corrupt(PageRef(s.path(f), n) + " is both in use and free");
            }
        }
        if (in_tree.size() + free.size() != s.slot_.pages[f] - uint64_t{1}) {
            // Name the first page missing from both.
            std::vector<uint32_t> all = in_tree;
            all.insert(all.end(), free.begin(), free.end());
            std::sort(all.begin(), all.end());
            uint32_t missing = 1;
            while (missing - 1 < all.size() && all[missing - 1] == missing) ++missing;
            return Status::Corrupt(PageRef(s.path(f), missing) + " is neither in use nor free");
        }
    }
    *records = counted;
    return s.Close();
}

}  // namespace vbis
