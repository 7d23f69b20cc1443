// One store: its four files, its commit slots and its B+tree of records.
//
// A write session runs from Open for writing to Close. Opening marks the
// store as open in a new commit slot; Close writes the session's pages, the
// free list, syncs them, and then commits by writing the other slot. Until
// that slot is on disk the previous state is intact, so a failure or crash
// at any point leaves the records of the last completed Close. session.cc
// states the protocol as numbered invariants.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cache/pager.h"
#include "env/env.h"
#include "format/layout.h"
#include "format/meta.h"
#include "format/node.h"
#include "util/status.h"

namespace vbis {

// How a store is opened: for reading only, or for a write session.
enum class Access { kRead, kReadWrite };
// What becomes of a store one of whose commit slots does not read (a commit
// torn in flight, or the newest damaged at rest): refused (NotClosed), or
// read at the slot that does. A session that never closed needs neither: its
// store opens at its last completed Close.
enum class Unclosed { kRefuse, kRecover };

struct CreateOptions {
    int16_t key_kind = 2;
    int32_t page_size = 0;
    int16_t reserved = 0;
    // New stores are written in the newest version unless the creator asks
    // for an older one (a store for an older copy of the library, or the
    // load of a dump of such a store).
    uint32_t format_version = kFormatVersion;
};

// What Info tells beside the layout (layout()).
struct StoreInfo {
    uint64_t records = 0;
    uint32_t format_version = 0;
    uint64_t generation = 0;
    uint32_t page_size = 0;
    size_t key_max = 0;
    bool clean = false;
};

// What Stat tells of the pages and the tree.
struct StoreStats {
    uint32_t pages[4] = {};       // in use by the state in force: .isd, .isl, .isf, .ism
    uint32_t free_pages[2] = {};  // of .isd and .isl, listed free
    uint64_t file_bytes[4] = {};  // the files' sizes as they stand
    uint32_t height = 0;          // 0 empty, 1 the root is a leaf
    uint32_t tree_pages[2] = {};  // leaves and branches reached from the root
    uint64_t used_bytes[2] = {};  // of those pages: headers, slots and entries
    uint64_t records = 0;
};

// What Salvage copied and what it had to leave.
struct SalvageReport {
    // Lines kept in `skipped` at most: a store whose every page is damaged
    // gets a report of bounded size.
    static constexpr size_t kMaxLines = 10000;

    uint64_t records_claimed = 0;  // the count the source's commit names
    uint64_t records_copied = 0;
    uint64_t records_skipped = 0;      // single records that did not read
    uint64_t pages_skipped = 0;        // tree pages that did not read
    uint64_t pages_found = 0;          // leaves below them, found by elimination
    std::vector<std::string> skipped;  // one line per thing left behind
    uint64_t lines_left_out = 0;       // lines past kMaxLines, counted only

    void Note(std::string line) {
        if (skipped.size() < kMaxLines) {
            skipped.push_back(std::move(line));
        } else {
            ++lines_left_out;
        }
    }
};

class SplitEntries;
class TreeVisitor;
struct PageRange;

// The jobs of a store are spread over the files of engine/ by what they do:
//   store.cc        the operations: arguments checked once, then handed on
//   store_files.cc  creating, killing and renaming the four files
//   session.cc      opening, the write session and its commit
//   btree.cc        finding, inserting, splitting, sharing and deleting
//   tree_walk.cc    one walk of the whole tree, for verify, stat and salvage
//   verify.cc, stat.cc, salvage.cc: the walk's users
class Store {
  public:
    static Status Create(Env *env, const std::string &base, const std::string &layout,
                         const CreateOptions &options);
    // cache_pages: at most this many of the store's pages stay cached, within
    // the budget of the process's page cache; 0 for no limit of its own.
    static Status Open(Env *env, const std::string &base, Access access, Unclosed unclosed,
                       std::unique_ptr<Store> *store, size_t cache_pages = 0);
    static Status Kill(Env *env, const std::string &base);
    static Status Rename(Env *env, const std::string &from, const std::string &to);
    // Checks the whole store; *records receives the record count, and
    // *notes, if given, what was found wrong that refuses nothing (a copy of
    // a commit slot that does not read).
    static Status Verify(Env *env, const std::string &base, uint64_t *records,
                         Unclosed unclosed = Unclosed::kRefuse,
                         std::vector<std::string> *notes = nullptr);
    // Copies every record of `from` that still reads into `to`, a new store
    // of the same layout and page size; see salvage.cc.
    static Status Salvage(Env *env, const std::string &from, const std::string &to,
                          SalvageReport *report);

    ~Store();

    // mode: VMX_PUT_UPSERT, VMX_PUT_INSERT or VMX_PUT_UPDATE.
    Status Put(std::string_view key, const void *block, int mode);
    // Fill `block` with a record; its texts live until the next call.
    Status Get(std::string_view key, void *block);
    Status First(const char **key, void *block);
    Status Next(const char **key, void *block);
    // Removes the record under `key`; NotFound if there is none.
    Status Delete(std::string_view key);
    // Walks the tree to describe its pages.
    Status Stat(StoreStats *stats);
    // Commits a write session; releases the store in every case.
    Status Close();

    uint64_t records() const { return records_; }
    const Layout &layout() const { return layout_; }
    StoreInfo Info() const;
    // What the open found wrong that refuses nothing: a copy of a commit
    // slot that does not read beside one that does.
    const std::vector<std::string> &slot_notes() const { return slot_notes_; }

  private:
    // A branch on the way from the root to a leaf, and the child taken.
    struct PathStep {
        Page *page;
        int child;
    };

    Store(Env *env, std::string base);
    const std::string &path(StoreFile file) const { return paths_[file]; }

    // store.cc: the checks every operation of its kind makes first.
    Status CheckKey(std::string_view key) const;
    Status CheckWritable() const;
    Status Emit(Page *leaf, int i, const char **key, void *block);

    // session.cc
    Status Load(Access access, Unclosed unclosed, size_t cache_pages);
    Status ReadHeader(StoreFile file);
    Status ReadSlots();
    Status LoadFreeList(std::vector<uint32_t> *free_data, std::vector<uint32_t> *free_index);
    enum class Durably { kNo, kYes };
    Status WriteSlot(const CommitSlot &slot, Durably durably);
    Status Commit();
    // Returns `status`; an error that leaves the session's pages in doubt
    // (anything but NotFound and Exists) ends a write session, which then
    // returns it from every call and from Close instead of committing.
    Status EndSessionOnError(Status status);

    // btree.cc
    Node LeafNode(Page *page) const;
    Node BranchNode(Page *page) const;
    // Reads a tree page through a reference naming `generation` (0: none).
    Status ReadTree(uint32_t level, uint32_t number, uint64_t generation, Page **page);
    Status FindLeaf(std::string_view key, std::vector<PathStep> *path, Page **leaf);
    // Copies the path to a leaf, and the leaf, where they are committed
    // pages, relinking each copy into its parent or as the root.
    Status MakePathWritable(std::vector<PathStep> &path, Page **leaf);
    Status InsertIntoLeaf(std::vector<PathStep> &path, Page *leaf, int pos, bool replace,
                          std::string_view entry);
    // When the leaf is full: its entries and the new one shared with a
    // neighbour leaf of the same parent that has room, instead of a split.
    // *shared tells whether it was done; nothing is changed if not.
    Status ShareWithNeighbour(std::vector<PathStep> &path, Page *leaf, const SplitEntries &entries,
                              bool *shared);
    // Inserts `separator` with the page `right` to its right into the last
    // branch of `path`, splitting up the path as needed.
    Status InsertSeparator(std::vector<PathStep> &path, std::string_view separator, Page *right);
    // Takes entry `pos` out of `leaf`, the end of `path`, copying the path as
    // a put does, and counts the record gone; a leaf left empty leaves the
    // tree.
    Status RemoveFromLeaf(std::vector<PathStep> &path, Page *leaf, int pos);
    Status Unlink(std::vector<PathStep> &path, Page *gone);
    Status MendLoneChild(std::vector<PathStep> &path, Page *lone);
    Status SeekAfter(const std::optional<std::string> &after, const char **key, void *block);
    // The entry after the cursor's in the leaf it was found in, when the
    // tree has not changed since: *stepped tells whether it was given.
    Status StepInLeaf(std::string_view after, const char **key, void *block, bool *stepped);
    // Keeps where the cursor's key was found: entry `pos` of `leaf`, at the
    // end of `steps`, when a search for any key of the leaf from `pos` on
    // takes that very path.
    void KeepScanPosition(const std::vector<PathStep> &steps, Page *leaf, int pos);
    // Sets cursor_, reusing its room.
    void SetCursor(std::string_view key);

    // tree_walk.cc
    Status WalkTree(TreeVisitor *visitor, std::unordered_set<uint64_t> *seen);
    Status WalkFrom(const PageRange &range, TreeVisitor *visitor,
                    std::unordered_set<uint64_t> *seen);

    Env *env_;
    std::string base_;
    std::array<std::string, kStoreFiles> paths_;
    std::array<std::unique_ptr<File>, kStoreFiles> files_;
    std::unique_ptr<FileLock> lock_;
    Layout layout_;
    uint32_t page_size_ = 0;
    uint32_t format_version_ = 0;
    uint8_t store_id_[16] = {};
    uint32_t crc_seed_ = 0;
    CommitSlot slot_;  // the committed state
    // Why the other commit slot does not read, when it does not.
    std::string unreadable_slot_;
    // Copies of a commit slot that do not read beside the one that does.
    std::vector<std::string> slot_notes_;
    // Pages of .ism to copy (from, to) before a write session's mark, so
    // that each slot's two copies are alike again (invariant 9).
    std::vector<std::pair<uint32_t, uint32_t>> copies_to_mend_;
    bool writable_ = false;
    Status broken_;  // a write session that met an I/O error ends with it

    // The session's working state (equal to slot_'s when nothing changed).
    uint32_t height_ = 0;
    uint32_t root_ = 0;
    uint64_t root_generation_ = 0;  // named only where the format names generations
    uint64_t records_ = 0;
    uint64_t session_ = 0;
    std::unique_ptr<Pager> pager_;

    // Kept from call to call so that their room is reused: a put or get in
    // the steady state allocates nothing.
    std::vector<PathStep> steps_;
    std::string record_, entry_;    // the record being put, and its leaf entry
    std::string branch_entry_;      // the entry InsertSeparator puts into a branch
    std::string separator_;         // the key a branch split moves up, kept apart from scratch_
    std::vector<uint8_t> scratch_;  // a copy of the page being split
    std::vector<uint8_t> neighbour_copy_;  // and of the neighbour it shares with

    std::string texts_;  // texts handed out by Get, First, Next
    std::string key_out_;
    std::optional<std::string> cursor_;  // the last key First or Next gave

    // Bumped by every call that may change or replace a page of the tree,
    // or the tree's root: an open, a put, a delete, a close.
    uint64_t changes_ = 0;
    // Where cursor_ was found, valid while changes_ is what it was then: a
    // scan's next step reads that leaf again instead of searching the tree.
    struct ScanPosition {
        uint32_t leaf = 0;                            // 0: none kept
        uint64_t generation = Pager::kAnyGeneration;  // the one its reference names
        int index = 0;
        uint64_t changes = 0;
    };
    ScanPosition scan_;

    // Salvage (salvage.cc) reads the tree of the store it copies from. It
    // opens it with a list for what does not read outside the tree (a file
    // header, the free list, a file cut short), which Load then notes there
    // and passes over instead of refusing the store.
    std::vector<std::string> *salvage_notes_ = nullptr;
    bool free_list_read_ = true;
    friend class Salvager;
};

}  // namespace vbis
