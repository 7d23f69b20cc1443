// The B+tree of records: finding a key's leaf, inserting with splits and
// sharing between neighbours, deleting with the mending of branches left
// with one child, and stepping from leaf to leaf.
//
// A delete copies the path to its leaf as a put does and takes the entry out.
// No page is ever left empty, since no reader may meet one (Node::Check
// refuses it): an emptied leaf leaves its parent, and a branch left with a
// single child either hands it to a sibling (the two share their children
// anew when the sibling has no room) or, as the root, gives way to it, and
// the tree loses a level. The pages given up go back to the pager: those of
// the committed tree are free only from the next commit on.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "engine/store.h"
#include "format/page_frame.h"
#include "util/page_ref.h"
#include "vbis4032.h"

namespace vbis {
namespace {

// For the rarer paths that gather a page's entries in a list (a delete
// that mends a branch): a branch entry, and the split point of a list.
std::string BranchEntryOf(std::string_view key, uint32_t child, uint64_t generation,
                          uint32_t format_version) {
    std::string entry;
    Node::BranchEntry(key, child, generation, format_version, &entry);
    return entry;
}

// The generation a reference to the page names (where references name
// one): every page carries the generation of the session that wrote it.
uint64_t GenerationOf(const Page *page) {
    return PageGenerationOf(page->data());
}

// Where to split a run of `count` entries (at(i) is entry i) so that both
// sides hold about as many bytes; at least one entry goes left.
template <typename At>
int SplitPointOf(int count, At at) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += at(i).size() + 2;
    size_t acc = 0;
    int k = 0;
    while (k + 1 < count && acc + at(k).size() + 2 <= total / 2) acc += at(k++).size() + 2;
    return std::max(k, 1);
}

// Takes child `child` out of a branch of at least one entry, with the
// separator that bounds it.
void RemoveChild(Node &branch, int child) {
    assert(branch.count() >= 1 && child >= 0 && child <= branch.count());
    if (child == 0) {
        branch.SetChild(0, branch.Child(1), branch.ChildGeneration(1));
        branch.Remove(0);
    } else {
        branch.Remove(child - 1);
    }
}

// Refills the cleared pages `left` and `right` with the `count` entries
// at(i), in key order, split at `split`: the entries before it go left, those
// after it right. Entry `split` itself goes right when the pages are leaves;
// in branches it moves up to the parent, and its child is right's leftmost,
// set by the caller. False if an entry does not fit.
enum class SplitEntry { kGoesRight, kMovesUp };

template <typename At>
bool FillTwoPages(Node &left, Node &right, int count, int split, SplitEntry middle, At at) {
    assert(split >= 0 && split < count);
    left.Clear();
    right.Clear();
    const int first_right = middle == SplitEntry::kGoesRight ? split : split + 1;
    for (int i = 0; i < count; ++i) {
        const bool fits = i < split          ? left.Insert(i, at(i))
                          : i >= first_right ? right.Insert(i - first_right, at(i))
                                             : true;
        if (!fits) return false;
    }
    return true;
}

}  // namespace

// The entries of a full page with one more inserted at `pos`, read from a
// copy of the page: what a split distributes over two pages.
class SplitEntries {
  public:
    SplitEntries(const Node &old, int pos, std::string_view entry)
        : old_(old), pos_(pos), entry_(entry) {}

    int count() const { return old_.count() + 1; }
    std::string_view operator[](int i) const {
        return i < pos_ ? old_.Entry(i) : i == pos_ ? entry_ : old_.Entry(i - 1);
    }

    // Where to split them into two pages of about as many bytes.
    int SplitPoint() const {
        return SplitPointOf(count(), [this](int i) { return (*this)[i]; });
    }

  private:
    const Node &old_;
    int pos_;
    std::string_view entry_;
};

Node Store::LeafNode(Page *page) const {
    return Node(page->data(), page_size_, NodeKind::kLeaf);
}

Node Store::BranchNode(Page *page) const {
    return Node(page->data(), page_size_, NodeKind::kBranch);
}

Status Store::ReadTree(uint32_t level, uint32_t number, uint64_t generation, Page **page) {
    VBIS_RETURN_IF_ERROR(pager_->Read(level == 0 ? kIsd : kIsl, number, generation, page));
    if (level > 0 && BranchNode(*page).level() != level) {
        return Status::Corrupt(PageRef(path(kIsl), number) + " is at the wrong level");
    }
    return Status();
}

Status Store::FindLeaf(std::string_view key, std::vector<PathStep> *steps, Page **leaf) {
    steps->clear();
    Page *p;
    VBIS_RETURN_IF_ERROR(ReadTree(height_ - 1, root_, root_generation_, &p));
    for (uint32_t level = height_ - 1; level > 0; --level) {
        Node branch = BranchNode(p);
        int child = branch.ChildIndex(key);
        steps->push_back({p, child});
        VBIS_RETURN_IF_ERROR(
            ReadTree(level - 1, branch.Child(child), branch.ChildGeneration(child), &p));
    }
    *leaf = p;
    return Status();
}

Status Store::MakePathWritable(std::vector<PathStep> &steps, Page **leaf) {
    Page *parent = nullptr;
    int parent_child = 0;
    auto writable = [&](Page *p, Page **w) -> Status {
        VBIS_RETURN_IF_ERROR(pager_->MakeWritable(p, w));
        if (*w != p) {
            if (parent == nullptr) {
                root_ = (*w)->number;
                root_generation_ = GenerationOf(*w);
            } else {
                BranchNode(parent).SetChild(parent_child, (*w)->number, GenerationOf(*w));
                pager_->MarkDirty(parent);
            }
        }
        return Status();
    };
    for (auto &step : steps) {
        VBIS_RETURN_IF_ERROR(writable(step.page, &step.page));
        parent = step.page;
        parent_child = step.child;
    }
    return writable(*leaf, leaf);
}

Status Store::InsertIntoLeaf(std::vector<PathStep> &steps, Page *leaf, int pos, bool replace,
                             std::string_view entry) {
    Node node = LeafNode(leaf);
    pager_->MarkDirty(leaf);
    if (replace) {
        std::string_view old = node.Entry(pos);
        if (old.size() == entry.size()) {
            std::memcpy(const_cast<char *>(old.data()), entry.data(), entry.size());
            return Status();
        }
        node.Remove(pos);
    }
    if (node.Insert(pos, entry)) return Status();

    // The page is full: its entries and the new one, read from a copy of
    // it, go to two pages.
    std::memcpy(scratch_.data(), leaf->data(), page_size_);
    const Node old(scratch_.data(), page_size_, NodeKind::kLeaf);
    const SplitEntries entries(old, pos, entry);
    if (entries.count() < 2) {
        return Status::Corrupt(PageRef(path(kIsd), leaf->number) + " has no room for one entry");
    }
    // Appending past the last key of the tree (a load in key order) leaves
    // the full page as it is instead of two half-empty ones.
    bool rightmost = pos == old.count();
    for (const auto &step : steps) {
        rightmost = rightmost && step.child == BranchNode(step.page).count();
    }
    if (!rightmost && !steps.empty()) {
        bool shared = false;
        VBIS_RETURN_IF_ERROR(ShareWithNeighbour(steps, leaf, entries, &shared));
        if (shared) return Status();
    }
    const int k = rightmost ? entries.count() - 1 : entries.SplitPoint();

    Page *right;
    VBIS_RETURN_IF_ERROR(pager_->Allocate(kIsd, &right));
    Node right_node = LeafNode(right);
    // Entries of checked pages always fit a half; one that does not means
    // the page was not what its checks said, and the session must stop.
    if (!FillTwoPages(node, right_node, entries.count(), k, SplitEntry::kGoesRight,
                      [&](int i) { return entries[i]; })) {
        return Status::Corrupt(PageRef(path(kIsd), leaf->number) +
                               " does not split into two pages");
    }
    return InsertSeparator(steps, Node::KeyOfEntry(entries[k]), right);
}

Status Store::ShareWithNeighbour(std::vector<PathStep> &steps, Page *leaf,
                                 const SplitEntries &entries, bool *shared) {
    *shared = false;
    PathStep &up = steps.back();
    Node parent = BranchNode(up.page);
    const int c = up.child;
    const uint32_t room = page_size_ - kPageHeaderBytes;
    const uint32_t slot_bytes = SlotBytes(format_version_);
    for (const bool right : {true, false}) {
        if (right ? c >= parent.count() : c == 0) continue;
        const int neighbour = right ? c + 1 : c - 1;
        Page *read;
        VBIS_RETURN_IF_ERROR(
            ReadTree(0, parent.Child(neighbour), parent.ChildGeneration(neighbour), &read));
        std::memcpy(neighbour_copy_.data(), read->data(), page_size_);
        const Node other(neighbour_copy_.data(), page_size_, NodeKind::kLeaf);
        // Both pages' entries in key order, the leaf's with the new one.
        const int n_leaf = entries.count(), n_other = other.count(), n = n_leaf + n_other;
        auto at = [&](int i) -> std::string_view {
            if (right) return i < n_leaf ? entries[i] : other.Entry(i - n_leaf);
            return i < n_other ? other.Entry(i) : entries[i - n_other];
        };
        size_t total = 0, other_bytes = 0;
        for (int i = 0; i < n; ++i) total += at(i).size() + slot_bytes;
        for (int i = 0; i < n_other; ++i) other_bytes += other.Entry(i).size() + slot_bytes;
        // Only a neighbour with a quarter of its room free is worth it.
        if (other_bytes > room - room / 4) continue;
        // The split that leaves the fuller side least full.
        int k = 0;
        size_t left_bytes = 0, best = SIZE_MAX;
        for (int i = 1; i < n; ++i) {
            const size_t l = left_bytes + at(i - 1).size() + slot_bytes;
            left_bytes = l;
            const size_t worst = std::max(l, total - l);
            if (worst < best) {
                best = worst;
                k = i;
            }
        }
        if (k == 0 || best > room) continue;

        Page *neighbour_page;
        VBIS_RETURN_IF_ERROR(pager_->MakeWritable(read, &neighbour_page));
        if (neighbour_page != read) {
            parent.SetChild(neighbour, neighbour_page->number, GenerationOf(neighbour_page));
        }
        pager_->MarkDirty(up.page);
        pager_->MarkDirty(neighbour_page);
        Page *left_page = right ? leaf : neighbour_page;
        Page *right_page = right ? neighbour_page : leaf;
        Node left_node = LeafNode(left_page), right_node = LeafNode(right_page);
        if (!FillTwoPages(left_node, right_node, n, k, SplitEntry::kGoesRight, at)) {
            return Status::Corrupt(PageRef(path(kIsd), leaf->number) +
                                   " does not share its entries with page " +
                                   std::to_string(neighbour_page->number));
        }
        // The separator between the two pages is now the right one's first
        // key, which may be longer than the old: it goes in as a split's
        // would, splitting the parent if it must.
        const int entry = right ? c : c - 1;
        parent.Remove(entry);
        up.child = entry;
        *shared = true;
        return InsertSeparator(steps, Node::KeyOfEntry(at(k)), right_page);
    }
    return Status();
}

Status Store::InsertSeparator(std::vector<PathStep> &steps, std::string_view separator,
                              Page *right) {
    for (;;) {
        // The entry is built in branch_entry_, which the separator must not
        // lie in.
        assert(separator.data() < branch_entry_.data() ||
               separator.data() >= branch_entry_.data() + branch_entry_.size());
        Node::BranchEntry(separator, right->number, GenerationOf(right), format_version_,
                          &branch_entry_);
        if (steps.empty()) {  // the root split: the tree grows a level
            Page *root;
            VBIS_RETURN_IF_ERROR(pager_->Allocate(kIsl, &root));
            Node root_node = BranchNode(root);
            root_node.SetLevel(height_);
            root_node.SetChild(0, root_, root_generation_);
            if (!root_node.Insert(0, branch_entry_)) {
                return Status::Corrupt(path(kIsl) + ": separator does not fit a new root");
            }
            root_ = root->number;
            root_generation_ = GenerationOf(root);
            ++height_;
            return Status();
        }
        PathStep step = steps.back();
        steps.pop_back();
        Node branch = BranchNode(step.page);
        pager_->MarkDirty(step.page);
        if (branch.Insert(step.child, branch_entry_)) return Status();

        std::memcpy(scratch_.data(), step.page->data(), page_size_);
        const Node old(scratch_.data(), page_size_, NodeKind::kBranch);
        const SplitEntries entries(old, step.child, branch_entry_);
        const std::string where = PageRef(path(kIsl), step.page->number);
        // A branch of one entry has room for any other: it cannot be full.
        if (entries.count() < 3) return Status::Corrupt(where + " is full with one entry");
        // Entry m moves up: its child becomes the new page's leftmost.
        const int m = std::min(entries.SplitPoint(), entries.count() - 2);
        Page *sibling;
        VBIS_RETURN_IF_ERROR(pager_->Allocate(kIsl, &sibling));
        Node sibling_node = BranchNode(sibling);
        sibling_node.SetLevel(branch.level());
        sibling_node.SetChild(0, Node::ChildOfEntry(entries[m]),
                              Node::GenerationOfEntry(entries[m]));
        if (!FillTwoPages(branch, sibling_node, entries.count(), m, SplitEntry::kMovesUp,
                          [&](int i) { return entries[i]; })) {
            return Status::Corrupt(where + " does not split into two pages");
        }
        // The entry that moves up lies in the copy, which the next round
        // overwrites: its key is kept apart.
        separator_.assign(Node::KeyOfEntry(entries[m]));
        separator = separator_;
        right = sibling;
    }
}

Status Store::RemoveFromLeaf(std::vector<PathStep> &steps, Page *leaf, int pos) {
    VBIS_RETURN_IF_ERROR(MakePathWritable(steps, &leaf));
    Node node = LeafNode(leaf);
    node.Remove(pos);
    pager_->MarkDirty(leaf);
    --records_;
    if (node.count() > 0) return Status();
    return Unlink(steps, leaf);
}

// `gone`, an emptied writable page, leaves the tree: its parent (the last of
// `steps`) drops it, or, as the root, it leaves the tree empty.
Status Store::Unlink(std::vector<PathStep> &steps, Page *gone) {
    pager_->Free(gone);
    if (steps.empty()) {
        height_ = 0;
        root_ = 0;
        root_generation_ = 0;
        return Status();
    }
    PathStep step = steps.back();
    steps.pop_back();
    Node parent = BranchNode(step.page);
    RemoveChild(parent, step.child);
    pager_->MarkDirty(step.page);
    if (parent.count() > 0) return Status();
    return MendLoneChild(steps, step.page);
}

// `lone`, a writable branch left with one child and no entry, is made whole:
// `steps` is the path above it, writable.
Status Store::MendLoneChild(std::vector<PathStep> &steps, Page *lone) {
    Node node = BranchNode(lone);
    const uint32_t only = node.Child(0);
    const uint64_t only_generation = node.ChildGeneration(0);
    if (steps.empty()) {
        root_ = only;
        root_generation_ = only_generation;
        --height_;
        pager_->Free(lone);
        return Status();
    }
    Page *parent = steps.back().page;
    const int child = steps.back().child;
    Node up = BranchNode(parent);
    // The sibling on the left, or on the right of a first child; `left` is
    // the parent's entry that separates the two.
    const int sibling_child = child > 0 ? child - 1 : 1;
    const int left = child > 0 ? child - 1 : 0;
    Page *read, *sibling;
    VBIS_RETURN_IF_ERROR(
        ReadTree(node.level(), up.Child(sibling_child), up.ChildGeneration(sibling_child), &read));
    VBIS_RETURN_IF_ERROR(pager_->MakeWritable(read, &sibling));
    if (sibling != read) up.SetChild(sibling_child, sibling->number, GenerationOf(sibling));
    pager_->MarkDirty(parent);
    pager_->MarkDirty(sibling);
    pager_->MarkDirty(lone);

    // The children of both, in key order: the first, then the entries.
    Node other = BranchNode(sibling);
    const std::string separator(up.Key(left));
    std::vector<std::string> entries;
    uint32_t first;
    uint64_t first_generation;
    if (child > 0) {
        first = other.Child(0);
        first_generation = other.ChildGeneration(0);
        for (int i = 0; i < other.count(); ++i) entries.emplace_back(other.Entry(i));
        entries.push_back(BranchEntryOf(separator, only, only_generation, format_version_));
    } else {
        first = only;
        first_generation = only_generation;
        entries.push_back(
            BranchEntryOf(separator, other.Child(0), other.ChildGeneration(0), format_version_));
        for (int i = 0; i < other.count(); ++i) entries.emplace_back(other.Entry(i));
    }
    const std::string where = PageRef(path(kIsl), sibling->number);

    // All in the sibling, if they fit: the parent loses `lone`.
    other.Clear();
    other.SetChild(0, first, first_generation);
    bool fits = true;
    for (size_t i = 0; i < entries.size() && fits; ++i)
        fits = other.Insert(static_cast<int>(i), entries[i]);
    if (fits) {
        RemoveChild(up, child);
        pager_->Free(lone);
        if (up.count() > 0) return Status();
        steps.pop_back();
        return MendLoneChild(steps, parent);
    }

    // Else shared between the two, left and right, under a new separator.
    if (entries.size() < 3) return Status::Corrupt(where + " is full with one entry");
    const size_t m =
        std::min<size_t>(SplitPointOf(static_cast<int>(entries.size()),
                                      [&](int i) -> const std::string & { return entries[i]; }),
                         entries.size() - 2);
    Node left_node = BranchNode(child > 0 ? sibling : lone);
    Page *right = child > 0 ? lone : sibling;
    Node right_node = BranchNode(right);
    left_node.SetChild(0, first, first_generation);
    right_node.SetChild(0, Node::ChildOfEntry(entries[m]), Node::GenerationOfEntry(entries[m]));
    if (!FillTwoPages(left_node, right_node, static_cast<int>(entries.size()), static_cast<int>(m),
                      SplitEntry::kMovesUp,
                      [&](int i) -> std::string_view { return entries[i]; })) {
        return Status::Corrupt(where + " does not split into two pages");
    }
    // The new separator may be longer than the old one: put it in as a split
    // would, splitting the parent if it must.
    up.Remove(left);
    steps.back().child = left;
    return InsertSeparator(steps, Node::KeyOfEntry(entries[m]), right);
}

// A scan steps from entry to entry within a leaf, and searches the tree for
// the key after the cursor's only when it leaves the leaf, or when anything
// changed the tree since it was there (a put or delete between its calls).
// The step gives what the search would: the search for the cursor's key
// would take the path to this leaf (KeepScanPosition made sure of it) and
// find the key at the index kept, and the leaf is read through the pager as
// the search would read it, with the generation its reference names. When
// the read fails, the search runs instead and meets the damage where it
// always has.
Status Store::StepInLeaf(std::string_view after, const char **key, void *block, bool *stepped) {
    *stepped = false;
    Page *leaf;
    if (!pager_->Read(kIsd, scan_.leaf, scan_.generation, &leaf).ok()) return Status();
    const Node node = LeafNode(leaf);
    const int next = scan_.index + 1;
    if (next >= node.count() || node.Key(scan_.index) != after) return Status();
    // Within one page the keys ascend: the page's checks make sure of it.
    VBIS_RETURN_IF_ERROR(Emit(leaf, next, key, block));
    SetCursor(node.Key(next));
    scan_.index = next;
    *stepped = true;
    return Status();
}

// The cursor's key comes from the leaf, whatever Emit hands the caller.
void Store::SetCursor(std::string_view key) {
    if (cursor_) {
        cursor_->assign(key);
    } else {
        cursor_.emplace(key);
    }
}

void Store::KeepScanPosition(const std::vector<PathStep> &steps, Page *leaf, int pos) {
    scan_.leaf = 0;
    const Node node = LeafNode(leaf);
    if (pos + 1 >= node.count()) return;  // the next step leaves the leaf anyway
    // A search for a key takes child c of a branch when the key is not below
    // separator c - 1 and below separator c. The keys from `pos` on ascend,
    // so the first and the last of them tell for all.
    const std::string_view low = node.Key(pos), high = node.Key(node.count() - 1);
    for (const PathStep &step : steps) {
        const Node branch = BranchNode(step.page);
        if (step.child > 0 && low < branch.Key(step.child - 1)) return;
        if (step.child < branch.count() && !(high < branch.Key(step.child))) return;
    }
    scan_.leaf = leaf->number;
    scan_.generation = steps.empty()
                           ? root_generation_
                           : BranchNode(steps.back().page).ChildGeneration(steps.back().child);
    scan_.index = pos;
    scan_.changes = changes_;
}

Status Store::SeekAfter(const std::optional<std::string> &after, const char **key, void *block) {
    if (!broken_.ok()) return broken_;
    VBIS_RETURN_IF_ERROR(EndSessionOnError(pager_->Trim()));
    if (after && scan_.leaf != 0 && scan_.changes == changes_) {
        bool stepped;
        VBIS_RETURN_IF_ERROR(StepInLeaf(*after, key, block, &stepped));
        if (stepped) return Status();
    }
    scan_.leaf = 0;
    if (height_ == 0) return Status::NotFound("no more records");
    std::vector<PathStep> &steps = steps_;
    Page *leaf;
    // With no key to follow, "" sorts before every key.
    VBIS_RETURN_IF_ERROR(EndSessionOnError(
        FindLeaf(after ? std::string_view(*after) : std::string_view(), &steps, &leaf)));
    int pos = 0;
    if (after) {
        bool found;
        pos = LeafNode(leaf).LowerBound(*after, &found);
        pos += found;
    }
    while (pos >= LeafNode(leaf).count()) {
        // Climb to the first branch with a child further right, then down its
        // leftmost path.
        while (!steps.empty() && steps.back().child >= BranchNode(steps.back().page).count()) {
            steps.pop_back();
        }
        if (steps.empty()) return Status::NotFound("no more records");
        PathStep &step = steps.back();
        ++step.child;
        Page *p = step.page;
        uint32_t level = BranchNode(p).level();
        uint32_t child = BranchNode(p).Child(step.child);
        uint64_t generation = BranchNode(p).ChildGeneration(step.child);
        for (;;) {
            VBIS_RETURN_IF_ERROR(EndSessionOnError(ReadTree(level - 1, child, generation, &p)));
            if (--level == 0) break;
            steps.push_back({p, 0});
            child = BranchNode(p).Child(0);
            generation = BranchNode(p).ChildGeneration(0);
        }
        leaf = p;
        pos = 0;
    }
    if (after && !(LeafNode(leaf).Key(pos) > *after)) {
        return EndSessionOnError(Status::Corrupt(path(kIsd) + ": keys out of order between pages"));
    }
    VBIS_RETURN_IF_ERROR(Emit(leaf, pos, key, block));
    SetCursor(LeafNode(leaf).Key(pos));
    KeepScanPosition(steps, leaf, pos);
    return Status();
}

}  // namespace vbis
