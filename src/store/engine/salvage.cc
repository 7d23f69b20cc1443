// Salvage: every record of a damaged store that still reads, copied into a
// new store.
//
// Salvage walks the tree of the state in force (the last commit, for a store
// not closed cleanly) as Verify does, but where a page does not read, it
// notes the page and the range of keys below it and carries on with the next
// one; a single record that does not match the layout, or that lies outside
// its page's range, is noted and left out. Every record read is put into a
// new store of the same layout and page size; the source is only read.
//
// The leaves below a branch that does not read are then found by
// elimination: in a sound store every page of .isd is either in the tree or
// listed free, so a leaf that the walk did not reach and that is not free
// belongs below a page that was skipped. Only records in the ranges of the
// skipped pages are taken from such leaves. Free pages (older copies of
// pages, or pages of deleted records) are never read: what they hold was
// replaced or deleted.
//
// A page of another state of the store (where references name generations:
// one whose generation is not the one its reference names; in every
// version: one newer than the commit) is damage like any other. It also
// tells that the file holding it mixes states, so where the walk met such
// a leaf, a leaf outside the tree could be a page of another state as well:
// none is searched for. A leaf of another state below a page that does not
// read, with none met in the walk, cannot be told from the store's own.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "engine/store.h"
#include "engine/tree_walk.h"
#include "util/page_ref.h"
#include "vbis4032.h"

namespace vbis {
namespace {

// A key as the salvage report shows it: quoted, bytes outside printable
// ASCII as \xHH.
std::string ShowKey(const std::string &key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : key) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string KeyRange(const std::string *low, const std::string *high) {
    if (low == nullptr && high == nullptr) return "all keys";
    if (low == nullptr) return "keys below " + ShowKey(*high);
    if (high == nullptr) return "keys from " + ShowKey(*low);
    return "keys from " + ShowKey(*low) + " below " + ShowKey(*high);
}

}  // namespace

class Salvager : public TreeVisitor {
  public:
    Salvager(Store *from, Store *to, SalvageReport *report)
        : from_(*from), to_(to), report_(report) {}

    Status Skip(const PageRange &page, Status why) override {
        ++report_->pages_skipped;
        report_->Note(why.message() + " (" + KeyRange(page.low, page.high) + ")");
        lost_.emplace_back(page.low ? std::optional<std::string>(*page.low) : std::nullopt,
                           page.high ? std::optional<std::string>(*page.high) : std::nullopt);
        return Status();
    }

    Status Visit(const PageRange &page, const Node &node) override {
        return page.level == 0 ? CopyLeaf(page, node) : Status();
    }

    // The leaves below the pages skipped, found by elimination.
    Status CopyOrphans(const std::unordered_set<uint64_t> &seen);
    bool lost_any() const { return !lost_.empty(); }

  private:
    Status CopyLeaf(const PageRange &page, const Node &node);

    Store &from_;
    Store *to_;
    SalvageReport *report_;
    // The ranges of keys below the pages skipped.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> lost_;
};

Status Salvager::CopyLeaf(const PageRange &page, const Node &node) {
    std::vector<unsigned char> block(from_.layout_.block_size());
    const std::string where_page = PageRef(from_.path(kIsd), page.number);
    for (int i = 0; i < node.count(); ++i) {
        std::string key(node.Key(i));
        const std::string where = where_page + ": record " + ShowKey(key);
        if (!page.Holds(key)) {
            ++report_->records_skipped;
            report_->Note(where + " lies outside the page's range");
            continue;
        }
        if (!from_.layout_.Decode(node.Value(i), block.data(), &from_.texts_)) {
            ++report_->records_skipped;
            report_->Note(where + " does not match the layout");
            continue;
        }
        VBIS_RETURN_IF_ERROR(to_->Put(key, block.data(), VMX_PUT_UPSERT));
        ++report_->records_copied;
    }
    return Status();
}

Status Salvager::CopyOrphans(const std::unordered_set<uint64_t> &seen) {
    Pager &pager = *from_.pager_;
    if (!from_.free_list_read_) {
        // Without the free list, a leaf outside the tree may be a replaced
        // copy or hold deleted records: none is taken.
        report_->Note(from_.path(kIsd) +
                      ": leaves outside the tree not searched, the free list does not read");
        return Status();
    }
    if (pager.stale_pages(kIsd) > 0) {
        report_->Note(from_.path(kIsd) +
                      ": leaves outside the tree not searched, the file holds pages of another "
                      "state of the store");
        return Status();
    }
    std::vector<uint32_t> listed = pager.FreeAfterCommit(kIsd);
    std::unordered_set<uint32_t> free(listed.begin(), listed.end());
    // The pages the file holds, whatever the commit claims.
    uint64_t size = 0;
    VBIS_RETURN_IF_ERROR(from_.files_[kIsd]->Size(&size));
    const uint64_t held = std::min<uint64_t>(pager.page_count(kIsd), size / from_.page_size_);
    for (uint32_t n = 1; n < held; ++n) {
        if (seen.count(n) != 0 || free.count(n) != 0) continue;
        // The leaf before lets go of its frame: salvage holds one at a time.
        VBIS_RETURN_IF_ERROR(pager.Trim());
        Page *p;
        Status s = from_.ReadTree(0, n, Pager::kAnyGeneration, &p);
        if (s.code() == VMX_CORRUPT) {
            ++report_->pages_skipped;
            report_->Note(s.message() + " (a leaf outside the tree)");
            continue;
        }
        VBIS_RETURN_IF_ERROR(s);
        ++report_->pages_found;
        // The records are taken within the lost range of the page's first
        // key; those outside it are noted (there should be none).
        const Node node = from_.LeafNode(p);
        const std::string first(node.Key(0));
        PageRange page;
        page.number = n;
        bool lost = false;
        for (const auto &[lo, hi] : lost_) {
            page.low = lo ? &*lo : nullptr;
            page.high = hi ? &*hi : nullptr;
            if ((lost = page.Holds(first))) break;
        }
        if (!lost) {
            report_->records_skipped += node.count();
            report_->Note(PageRef(from_.path(kIsd), n) +
                          ": a leaf outside the tree, in no range lost");
            continue;
        }
        VBIS_RETURN_IF_ERROR(CopyLeaf(page, node));
    }
    return Status();
}

Status Store::Salvage(Env *env, const std::string &from, const std::string &to,
                      SalvageReport *report) {
    *report = SalvageReport();
    if (from.empty()) return Status::BadArgument("empty store name");
    std::vector<std::string> notes;
    std::unique_ptr<Store> source(new Store(env, from));
    source->salvage_notes_ = &notes;
    VBIS_RETURN_IF_ERROR(source->Load(Access::kRead, Unclosed::kRecover, 0));
    for (std::string &note : notes) report->Note(std::move(note));
    for (const std::string &note : source->slot_notes_) report->Note(note);
    report->records_claimed = source->slot_.records;
    CreateOptions options;
    options.page_size = static_cast<int32_t>(source->page_size_);
    VBIS_RETURN_IF_ERROR(Create(env, to, source->layout_.text(), options));
    std::unique_ptr<Store> target;
    Status s = Open(env, to, Access::kReadWrite, Unclosed::kRefuse, &target);
    if (s.ok()) {
        Salvager salvager(source.get(), target.get(), report);
        std::unordered_set<uint64_t> seen;
        s = source->WalkTree(&salvager, &seen);
        if (s.ok() && salvager.lost_any()) s = salvager.CopyOrphans(seen);
    }
    if (target != nullptr) {
        Status closed = target->Close();
        if (s.ok()) s = closed;
    }
    source->Close();
    // Half a copy is no salvage: what was made goes again.
    if (!s.ok()) Kill(env, to);
    return s;
}

}  // namespace vbis
