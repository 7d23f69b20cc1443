// The operations on a store: each checks its arguments here, once, and hands
// the work on to the session (session.cc), the tree (btree.cc) or the files
// (store_files.cc).
#include "engine/store.h"

#include "engine/store_files.h"
#include "format/page_frame.h"
#include "util/page_ref.h"
#include "vbis4032.h"

namespace vbis {
namespace {

// The longest leaf entry (key and record) a page accepts; Node::Check holds
// the pages read to the same limit.
size_t MaxEntry(uint32_t page_size, uint32_t format_version) {
    // The limit depends on the slot size, which SlotBytes gives for each format version, so it
    // differs between versions at one page size.
    return Node::MaxLeafEntry(page_size, SlotBytes(format_version));
}

// Only the empty name is refused here; any other name is left to the file functions.
Status CheckName(const std::string &base) {
    return base.empty() ? Status::BadArgument("empty store name") : Status();
}

}  // namespace

Store::Store(Env *env, std::string base) : env_(env), base_(std::move(base)) {
    for (StoreFile f : kAllFiles) paths_[f] = PathOf(base_, f);
}

Store::~Store() = default;

// ---------------------------------------------------------------------------
// The store as a whole

Status Store::Create(Env *env, const std::string &base, const std::string &layout_text,
                     const CreateOptions &options) {
    // Create makes every check before anything is written: the name, the layout text, the key
    // kind, the reserved field, the page size and the format version. The first one that fails is
    // returned.
    VBIS_RETURN_IF_ERROR(CheckName(base));
    Layout layout;
    VBIS_RETURN_IF_ERROR(Layout::Parse(layout_text, &layout));
    if (options.key_kind != 2) return Status::BadArgument("key kind must be 2");
    if (options.reserved != 0)
        return Status::BadArgument("the reserved creation argument must be 0");
    // A page size of 0 picks the default. A negative size is refused by the test below before its
    // unsigned cast matters. For example, -1 and 1000 are refused and 2048 is accepted.
    uint32_t page_size =
        options.page_size == 0 ? kDefaultPageSize : static_cast<uint32_t>(options.page_size);
    if (options.page_size < 0 || !ValidPageSize(page_size)) {
        return Status::BadArgument("page size must be 0 or a power of two from 1024 to 32768");
    }
    if (options.format_version < kOldestFormatVersion || options.format_version > kFormatVersion) {
        return Status::BadArgument("format version must be 0 (the newest, " +
                                   std::to_string(kFormatVersion) + ") or 1 to " +
                                   std::to_string(kFormatVersion));
    }
    return CreateStoreFiles(env, base, layout_text, static_cast<uint32_t>(layout.key_max()),
                            page_size, options.format_version);
}

Status Store::Kill(Env *env, const std::string &base) {
    VBIS_RETURN_IF_ERROR(CheckName(base));
    return KillStoreFiles(env, base);
}

Status Store::Rename(Env *env, const std::string &from, const std::string &to) {
    VBIS_RETURN_IF_ERROR(CheckName(from));
    VBIS_RETURN_IF_ERROR(CheckName(to));
    return RenameStoreFiles(env, from, to);
}

Status Store::Open(Env *env, const std::string &base, Access access, Unclosed unclosed,
                   std::unique_ptr<Store> *store, size_t cache_pages) {
    VBIS_RETURN_IF_ERROR(CheckName(base));
    // *store is set only once Load succeeds; on failure the half-loaded store is destroyed and
    // *store is left as it was.
    std::unique_ptr<Store> s(new Store(env, base));
    VBIS_RETURN_IF_ERROR(s->Load(access, unclosed, cache_pages));
    *store = std::move(s);
    return Status();
}

StoreInfo Store::Info() const {
    StoreInfo info;
    info.records = records_;
    info.format_version = format_version_;
    info.generation = slot_.generation;
    info.page_size = page_size_;
    info.key_max = layout_.key_max();
    info.clean = slot_.state == kStateClean;
    return info;
}

// ---------------------------------------------------------------------------
// Records

Status Store::CheckKey(std::string_view key) const {
    // Key lengths from 1 to key_max inclusive are accepted.
    if (key.empty() || key.size() > layout_.key_max()) {
        return Status::BadArgument("key must be 1 to " + std::to_string(layout_.key_max()) +
                                   " bytes");
    }
    return Status();
}

Status Store::CheckWritable() const {
    // Read-only is reported first; otherwise broken_ is returned, which is ok unless a write
    // session met an error.
    if (!writable_) return Status::ReadOnly(base_ + ": opened for reading only");
    return broken_;
}

Status Store::Put(std::string_view key, const void *block, int mode) {
    // changes_ goes up even when the call is refused below. That only drops a kept scan position,
    // so the next Next searches the tree again.
    ++changes_;
    VBIS_RETURN_IF_ERROR(CheckWritable());
    VBIS_RETURN_IF_ERROR(CheckKey(key));
    if (mode < VMX_PUT_UPSERT || mode > VMX_PUT_UPDATE)
        return Status::BadArgument("unknown put mode");
    // The whole leaf entry, key and encoded record together, is checked against the page limit,
    // not the record alone.
    VBIS_RETURN_IF_ERROR(layout_.Encode(block, &record_));
    Node::LeafEntry(key, record_, &entry_);
    if (entry_.size() > MaxEntry(page_size_, format_version_)) {
        return Status::BadArgument("record too long: at most " +
                                   std::to_string(MaxEntry(page_size_, format_version_)) +
                                   " bytes with the key at this page size");
    }
    VBIS_RETURN_IF_ERROR(EndSessionOnError(pager_->Trim()));

    // In an empty tree a new leaf becomes the root. Its generation is kept for references that
    // name it, and UPDATE fails because no record exists.
    if (height_ == 0) {
        if (mode == VMX_PUT_UPDATE) return Status::NotFound("no record has that key");
        Page *leaf;
        VBIS_RETURN_IF_ERROR(EndSessionOnError(pager_->Allocate(kIsd, &leaf)));
        LeafNode(leaf).Insert(0, entry_);
        root_ = leaf->number;
        root_generation_ = PageGenerationOf(leaf->data());
        height_ = 1;
        records_ = 1;
        return Status();
    }

    Page *leaf;
    VBIS_RETURN_IF_ERROR(EndSessionOnError(FindLeaf(key, &steps_, &leaf)));
    bool found;
    int pos = LeafNode(leaf).LowerBound(key, &found);
    // The mode checks come before MakePathWritable, so a refused insert or update copies no page.
    if (mode == VMX_PUT_INSERT && found) return Status::Exists("a record has that key");
    if (mode == VMX_PUT_UPDATE && !found) return Status::NotFound("no record has that key");

    VBIS_RETURN_IF_ERROR(EndSessionOnError(MakePathWritable(steps_, &leaf)));
    VBIS_RETURN_IF_ERROR(EndSessionOnError(InsertIntoLeaf(steps_, leaf, pos, found, entry_)));
    // records_ grows only for a new key; a replaced entry keeps the count.
    if (!found) ++records_;
    return Status();
}

Status Store::Emit(Page *leaf, int i, const char **key, void *block) {
    Node node = LeafNode(leaf);
    // Decoded texts live in texts_ until the next call. A record that does not match the layout is
    // treated as corruption and ends a write session.
    if (!layout_.Decode(node.Value(i), block, &texts_)) {
        return EndSessionOnError(Status::Corrupt(PageRef(path(kIsd), leaf->number) +
                                                 ": record does not match the layout"));
    }
    if (key != nullptr) {
        // The key is copied out of the page so that *key stays valid however the page changes,
        // until the next call.
        key_out_.assign(node.Key(i));
        *key = key_out_.c_str();
    }
    return Status();
}

Status Store::Get(std::string_view key, void *block) {
    if (!broken_.ok()) return broken_;
    VBIS_RETURN_IF_ERROR(CheckKey(key));
    VBIS_RETURN_IF_ERROR(EndSessionOnError(pager_->Trim()));
    if (height_ == 0) return Status::NotFound("no record has that key");
    Page *leaf;
    VBIS_RETURN_IF_ERROR(EndSessionOnError(FindLeaf(key, &steps_, &leaf)));
    bool found;
    int pos = LeafNode(leaf).LowerBound(key, &found);
    if (!found) return Status::NotFound("no record has that key");
    return Emit(leaf, pos, nullptr, block);
}

Status Store::First(const char **key, void *block) {
    // cursor_ starts empty, so a Next with no First before it also begins at the smallest key.
    cursor_.reset();
    return SeekAfter(std::nullopt, key, block);
}

Status Store::Next(const char **key, void *block) {
    return SeekAfter(cursor_, key, block);
}

Status Store::Delete(std::string_view key) {
    ++changes_;
    VBIS_RETURN_IF_ERROR(CheckWritable());
    VBIS_RETURN_IF_ERROR(CheckKey(key));
    VBIS_RETURN_IF_ERROR(EndSessionOnError(pager_->Trim()));
    if (height_ == 0) return Status::NotFound("no record has that key");
    std::vector<PathStep> &steps = steps_;
    Page *leaf;
    VBIS_RETURN_IF_ERROR(EndSessionOnError(FindLeaf(key, &steps, &leaf)));
    bool found;
    int pos = LeafNode(leaf).LowerBound(key, &found);
    // An absent key returns NotFound before any page is copied, and NotFound does not end the
    // session.
    if (!found) return Status::NotFound("no record has that key");

    // RemoveFromLeaf copies the path as a put does and may take an emptied leaf out of the tree.
    return EndSessionOnError(RemoveFromLeaf(steps, leaf, pos));
}

}  // namespace vbis
