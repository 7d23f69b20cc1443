#include "engine/tree_walk.h"

#include <vector>

#include "engine/store.h"
#include "util/page_ref.h"

namespace vbis {

Status Store::WalkTree(TreeVisitor *visitor, std::unordered_set<uint64_t> *seen) {
    if (height_ == 0) return Status();
    PageRange root;
    root.level = height_ - 1;
    root.number = root_;
    root.generation = root_generation_;
    return WalkFrom(root, visitor, seen);
}

Status Store::WalkFrom(const PageRange &range, TreeVisitor *visitor,
                       std::unordered_set<uint64_t> *seen) {
    const bool leaf = range.level == 0;
    // Pages are numbered per file: a leaf and a branch may share a number.
    // Stopping at the first page met twice keeps branches that share their
    // children from making the walk grow without bound.
    if (seen != nullptr && !seen->insert(uint64_t{!leaf} << 32 | range.number).second) {
        return visitor->Skip(
            range,
            Status::Corrupt(PageRef(path(leaf ? kIsd : kIsl), range.number) + " is used twice"));
    }
    Page *p;
    Status s = ReadTree(range.level, range.number, range.generation, &p);
    if (s.code() == VMX_CORRUPT) return visitor->Skip(range, s);
    VBIS_RETURN_IF_ERROR(s);
    const Node node = leaf ? LeafNode(p) : BranchNode(p);
    VBIS_RETURN_IF_ERROR(visitor->Visit(range, node));
    if (leaf) return pager_->Trim();

    // Take what the children need before the page may leave the cache.
    std::vector<uint32_t> children;
    std::vector<uint64_t> generations;
    std::vector<std::string> keys;
    for (int i = 0; i <= node.count(); ++i) {
        children.push_back(node.Child(i));
        generations.push_back(node.ChildGeneration(i));
    }
    for (int i = 0; i < node.count(); ++i) keys.emplace_back(node.Key(i));
    for (size_t i = 0; i < children.size(); ++i) {
        PageRange child;
        child.level = range.level - 1;
        child.number = children[i];
        child.generation = generations[i];
        child.low = i == 0 ? range.low : &keys[i - 1];
        child.high = i == keys.size() ? range.high : &keys[i];
        // A separator out of the branch's own range would let two pages give
        // the same keys: the child is bounded by both.
        if (range.low != nullptr && child.low != nullptr && *child.low < *range.low) {
            child.low = range.low;
        }
        if (range.high != nullptr && child.high != nullptr && *range.high < *child.high) {
            child.high = range.high;
        }
        VBIS_RETURN_IF_ERROR(WalkFrom(child, visitor, seen));
    }
    return Status();
}

}  // namespace vbis
