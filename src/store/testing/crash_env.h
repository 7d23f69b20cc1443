// An Env for tests that keeps its files in memory and can lose power.
//
// It tracks what a disk would hold after a power cut: per file the content
// made durable by the last File::Sync and the writes since, per directory the
// names made durable by the last SyncDirOf and the creations, renames and
// removals since. A file whose name never became durable is lost with the
// power, whatever was synced into it.
//
// Every call that changes the disk is an event (a write, a file sync, a
// creation, a rename, a removal, a directory sync). Armed with a number N,
// the env cuts the power at event N before carrying it out: from then on
// every call fails with an I/O error, and TakeImage() tells what the disk
// holds, under one of several models of what the unsynced writes left
// behind. A CrashEnv made from an image starts with it as its durable state,
// so a test opens the store in it as a program started after the power came
// back.
//
// Apart from power cuts, one write can be lost: the disk acknowledges it,
// the program reads it back from the system's cache, and a sync returns as
// usual, but the disk never made it (a lying disk, a misdirected write).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "env/env.h"

namespace vbis::test {

// What a power cut leaves of the work not yet synced.
struct CutModel {
    enum class Writes {
        kDropped,  // every unsynced write is lost
        kTorn,     // all land but the last one, of which only the first half does
        kGarbled,  // all land; the write in flight at the cut lands as garbage
        kChosen,   // each as `fates` says
    };
    enum class Fate : uint8_t { kLost, kWhole, kTorn };
    Writes writes = Writes::kDropped;
    // kChosen: what becomes of each unsynced write, oldest first; a write
    // past the end of the list is lost. The disk may have written any of
    // them, in any order, and stopped in the middle of one.
    std::vector<Fate> fates;
    // Nothing orders unsynced directory changes either: each one, a rename as
    // a whole, is kept where `names` holds true (oldest first), else lost.
    std::vector<bool> names;
    // kChosen: whether the write in flight at the cut lands as garbage (if
    // the cut was at a write) rather than not at all.
    bool garble_in_flight = false;
};

// A disk after the power came back: path -> content.
using Image = std::map<std::string, std::string>;

class CrashEnv final : public Env {
  public:
    // An empty disk; `seed` drives RandomBytes.
    explicit CrashEnv(uint64_t seed = 1);
    // A disk holding `image`, all of it durable.
    explicit CrashEnv(const Image &image, uint64_t seed = 1);
    ~CrashEnv() override;

    // Cuts the power at event `n` (1-based); 0 never does.
    void CutAt(long n) { cut_at_ = n; }
    bool cut() const { return dead_; }
    // Events so far (the one the power was cut at included).
    long events() const { return events_; }
    // The event the power was cut at, as "write s.ism" and the like.
    const std::string &cut_event() const { return cut_event_; }

    // Loses write `n` (1-based, over all files): it is seen by the program
    // but never reaches the disk, synced or not. 0 loses none.
    void LoseWrite(uint64_t n) { lose_write_ = n; }
    // The writes made so far, oldest first: the path and offset of each.
    struct WriteAt {
        std::string path;
        uint64_t offset;
    };
    const std::vector<WriteAt> &writes() const { return writes_; }

    // What the disk would hold if the power went now (or went at the cut).
    Image TakeImage(const CutModel &model) const;
    // What a model can choose from: the writes and the directory changes
    // (a rename counted once) not yet synced.
    size_t UnsyncedWrites() const;
    size_t UnsyncedNameChanges() const;
    bool cut_at_write() const { return in_flight_.node != nullptr; }
    // The names that exist now, durable or not.
    std::vector<std::string> Names() const;

    Status OpenFile(const std::string &path, OpenMode mode, std::unique_ptr<File> *file) override;
    bool FileExists(const std::string &path) override;
    Status RemoveFile(const std::string &path) override;
    Status RenameFile(const std::string &from, const std::string &to) override;
    Status SyncDirOf(const std::string &path) override;
    std::string DirOf(const std::string &path) override;
    Status LockFile(const std::string &path, bool exclusive,
                    std::unique_ptr<FileLock> *lock) override;
    // A file like any other, whose name goes when the claim is released:
    // one process, so nothing to wait for.
    Status ClaimName(const std::string &path, std::unique_ptr<File> *claim) override;
    // Releasing a claim removes its name as the real one does, after the
    // call's work: not an event the power can be cut at.
    void ReleaseClaim(const std::string &path);
    void RandomBytes(void *buf, size_t n) override;

    // The content of one file and the writes to it not yet synced.
    struct Node;

  private:
    class MemFile;
    struct PendingWrite;
    // One unsynced change of a name: `node` null for a removal. A rename is
    // two changes of one group, kept or lost together.
    struct NameChange {
        long group;
        std::string dir;
        std::string name;
        std::shared_ptr<Node> node;
    };
    // The write the power was cut at, if it was one.
    struct InFlight {
        std::shared_ptr<Node> node;
        uint64_t offset = 0;
        size_t size = 0;
    };

    // Counts an event; false if the power goes at this one (or went before).
    bool Event(const char *kind, const std::string &path);
    Status Dead(const std::string &what) const;
    void ChangeName(long group, const std::string &name, std::shared_ptr<Node> node);

    std::map<std::string, std::shared_ptr<Node>> names_;    // now
    std::map<std::string, std::shared_ptr<Node>> durable_;  // after a power cut
    std::vector<NameChange> changes_;                       // since the last directory syncs
    long groups_ = 0;
    uint64_t write_seq_ = 0;
    uint64_t lose_write_ = 0;
    std::vector<WriteAt> writes_;
    long events_ = 0;
    long cut_at_ = 0;
    bool dead_ = false;
    std::string cut_event_;
    InFlight in_flight_;
    std::mt19937_64 random_;
};

}  // namespace vbis::test
