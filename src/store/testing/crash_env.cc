/*
 * Simulates an in-memory disk that can lose power. Each file's Node keeps the bytes the program
 * sees, the bytes the last sync made durable, and the writes made since. The env keeps the current
 * name map, the durable one, and a log of name changes not yet synced. Every call that changes the
 * disk, except releasing a claim, goes through Event, which counts it and may cut the power; once
 * it is cut, calls fail through Dead. Sync and SyncDirOf fold pending state into durable state.
 * TakeImage replays the durable names plus the kept change groups, then rebuilds each surviving
 * file under a CutModel.
 */
#include "testing/crash_env.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace vbis::test {

// Disks write whole sectors: a torn write ends at one of their boundaries.
constexpr size_t kSector = 512;

// `seq` is the global write number from write_seq_, starting at 1. It orders writes across files,
// so kTorn can find the last write and kChosen can index `fates`.
struct CrashEnv::PendingWrite {
    uint64_t seq;
    uint64_t offset;
    std::string bytes;
};

struct CrashEnv::Node {
    std::string content;  // as the program sees it
    std::string durable;  // as the last sync left it
    // Since the last sync; durable with these written over it is content,
    // but for a lost write.
    std::vector<PendingWrite> pending;
    // Changed by LockFile and by MemLock's destructor; a node with `writer` set has no readers.
    int readers = 0;  // advisory locks held
    bool writer = false;
};

namespace {

// The disk's names are '/'-separated on every platform.
std::string DirPart(const std::string &path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Writing past the end grows the string with zeros first: content "ab", offset 4, n 2 gives
// "ab\0\0" and then the two bytes.
void Overlay(std::string *content, uint64_t offset, const char *bytes, size_t n) {
    if (content->size() < offset + n) content->resize(offset + n, '\0');
    std::memcpy(content->data() + offset, bytes, n);
}

// How much of a write the torn model lets land: half of it, down to a sector
// boundary where the write spans more than one.
size_t TornPrefix(size_t n) {
    // For n = 600, half is 300, which is under a sector, so 300 bytes land. For n = 2048, 1024
    // bytes land. For n = 1500, half is 750, rounded down to 512.
    size_t half = n / 2;
    return half >= kSector ? half / kSector * kSector : half;
}

}  // namespace

class CrashEnv::MemFile final : public File {
  public:
    MemFile(CrashEnv *env, std::shared_ptr<Node> node, std::string path, bool writable)
        : env_(env), node_(std::move(node)), path_(std::move(path)), writable_(writable) {}

    Status Read(uint64_t offset, void *buf, size_t n, size_t *got) override {
        if (env_->dead_) return env_->Dead("read " + path_);
        const std::string &c = node_->content;
        // A read at or past the end gives got = 0 with an OK status, not an error.
        size_t avail = offset >= c.size() ? 0 : std::min<uint64_t>(n, c.size() - offset);
        if (avail > 0) std::memcpy(buf, c.data() + offset, avail);
        *got = avail;
        return Status();
    }
    Status Write(uint64_t offset, const void *buf, size_t n) override {
        if (!writable_) return Status::IoError(path_ + ": opened for reading only");
        // dead_ is read before Event, which sets it. Only the write that causes the cut records
        // in_flight_; writes failing afterwards leave it alone.
        bool was_dead = env_->dead_;
        if (!env_->Event("write", path_)) {
            if (!was_dead) env_->in_flight_ = {node_, offset, n};
            return env_->Dead("write " + path_);
        }
        const auto *bytes = static_cast<const char *>(buf);
        Overlay(&node_->content, offset, bytes, n);
        // Every accepted write is recorded here, the lost one included.
        env_->writes_.push_back({path_, offset});
        // A lost write is never pending: no sync or model lets it land.
        if (++env_->write_seq_ != env_->lose_write_) {
            node_->pending.push_back({env_->write_seq_, offset, std::string(bytes, n)});
        }
        return Status();
    }
    Status Sync() override {
        if (!env_->Event("sync", path_)) return env_->Dead("sync " + path_);
        // Pending writes are kept in write order, so a later write to the same bytes overwrites an
        // earlier one in `durable`. A sync makes content durable but not the file's name.
        for (const PendingWrite &w : node_->pending) {
            Overlay(&node_->durable, w.offset, w.bytes.data(), w.bytes.size());
        }
        node_->pending.clear();
        return Status();
    }
    Status Size(uint64_t *size) override {
        if (env_->dead_) return env_->Dead("size " + path_);
        *size = node_->content.size();
        return Status();
    }

  private:
    CrashEnv *env_;
    std::shared_ptr<Node> node_;
    std::string path_;
    bool writable_;
};

namespace {

// Holds the node so that the lock outlives a removal of its name, as one on
// an open file does.
class MemLock final : public FileLock {
  public:
    MemLock(std::shared_ptr<CrashEnv::Node> node, bool exclusive)
        : node_(std::move(node)), exclusive_(exclusive) {}
    ~MemLock() override;

  private:
    std::shared_ptr<CrashEnv::Node> node_;
    bool exclusive_;
};

}  // namespace

CrashEnv::CrashEnv(uint64_t seed) : random_(seed) {}

CrashEnv::CrashEnv(const Image &image, uint64_t seed) : random_(seed) {
    for (const auto &[path, bytes] : image) {
        auto node = std::make_shared<Node>();
        // Both maps share each node and no change is logged, so the whole image starts durable.
        node->content = node->durable = bytes;
        names_[path] = node;
        durable_[path] = node;
    }
}

CrashEnv::~CrashEnv() = default;

// The node is held by shared_ptr, so this updates the right counters even after the name was
// renamed or removed.
MemLock::~MemLock() {
    if (exclusive_) {
        node_->writer = false;
    } else {
        --node_->readers;
    }
}

bool CrashEnv::Event(const char *kind, const std::string &path) {
    if (dead_) return false;
    // events_ is at least 1 after the increment, so a cut_at_ of 0 never fires. Once dead, calls
    // return before counting, so events() stays at the cut's number.
    if (++events_ == cut_at_) {
        dead_ = true;
        cut_event_ = std::string(kind) + " " + path;
        return false;
    }
    return true;
}

Status CrashEnv::Dead(const std::string &what) const {
    return Status::IoError(what + ": the power is off");
}

void CrashEnv::ChangeName(long group, const std::string &name, std::shared_ptr<Node> node) {
    if (node) {
        // The live map changes at once. The logged change carries its directory so SyncDirOf can
        // drop it.
        names_[name] = node;
    } else {
        names_.erase(name);
    }
    changes_.push_back({group, DirPart(name), name, std::move(node)});
}

Status CrashEnv::OpenFile(const std::string &path, OpenMode mode, std::unique_ptr<File> *file) {
    if (dead_) return Dead("open " + path);
    auto it = names_.find(path);
    std::shared_ptr<Node> node;
    if (mode == OpenMode::kCreateNew) {
        // Existence is checked before Event, so a refused creation is not an event and changes
        // nothing.
        if (it != names_.end()) return Status::Exists(path + " exists");
        if (!Event("create", path)) return Dead("create " + path);
        node = std::make_shared<Node>();
        ChangeName(++groups_, path, node);
    } else {
        if (it == names_.end()) return Status::NotFound(path + ": no such file");
        node = it->second;
    }
    *file = std::make_unique<MemFile>(this, std::move(node), path, mode != OpenMode::kRead);
    return Status();
}

bool CrashEnv::FileExists(const std::string &path) {
    return !dead_ && names_.count(path) != 0;
}

Status CrashEnv::RemoveFile(const std::string &path) {
    if (dead_) return Dead("remove " + path);
    if (names_.count(path) == 0) return Status::NotFound(path + ": no such file");
    // A missing name is reported before Event, so it costs no event.
    if (!Event("remove", path)) return Dead("remove " + path);
    ChangeName(++groups_, path, nullptr);
    return Status();
}

Status CrashEnv::RenameFile(const std::string &from, const std::string &to) {
    if (dead_) return Dead("rename " + from);
    auto it = names_.find(from);
    if (it == names_.end()) return Status::NotFound(from + ": no such file");
    // A rename never replaces an existing target.
    if (names_.count(to) != 0) return Status::Exists(to + " exists");
    if (!Event("rename", from + " -> " + to)) return Dead("rename " + from);
    std::shared_ptr<Node> node = it->second;
    // Both halves share one group, so TakeImage keeps or loses the rename as a whole.
    ++groups_;
    ChangeName(groups_, from, nullptr);
    ChangeName(groups_, to, std::move(node));
    return Status();
}

Status CrashEnv::SyncDirOf(const std::string &path) {
    // There is no separate dead_ check: Event already fails once the power is off.
    if (!Event("sync directory of", path)) return Dead("sync directory of " + path);
    // DirPart keeps the trailing slash, so "/d/x" gives "/d/". Any path in the directory, existing
    // or not, syncs it.
    const std::string dir = DirPart(path);
    // Durable entries of this directory are replaced by the current ones. Other directories keep
    // their durable names and their logged changes.
    std::erase_if(durable_, [&](const auto &entry) { return DirPart(entry.first) == dir; });
    for (const auto &[name, node] : names_) {
        if (DirPart(name) == dir) durable_[name] = node;
    }
    std::erase_if(changes_, [&](const NameChange &c) { return c.dir == dir; });
    return Status();
}

std::string CrashEnv::DirOf(const std::string &path) {
    return DirPart(path);
}

Status CrashEnv::LockFile(const std::string &path, bool exclusive,
                          std::unique_ptr<FileLock> *lock) {
    if (dead_) return Dead("lock " + path);
    auto it = names_.find(path);
    if (it == names_.end()) return Status::NotFound(path + ": no such file");
    Node &node = *it->second;
    // An exclusive lock is refused while any lock is held; a shared lock is refused only while a
    // writer holds one.
    if (node.writer || (exclusive && node.readers > 0)) {
        return Status::InUse(path + ": the store is in use");
    }
    if (exclusive) {
        node.writer = true;
    } else {
        ++node.readers;
    }
    *lock = std::make_unique<MemLock>(it->second, exclusive);
    return Status();
}

namespace {

class MemClaim final : public File {
  public:
    MemClaim(CrashEnv *env, std::string path, std::unique_ptr<File> file)
        : env_(env), path_(std::move(path)), file_(std::move(file)) {}
    // Dropping the claim removes its name through ReleaseClaim.
    ~MemClaim() override { env_->ReleaseClaim(path_); }

    Status Read(uint64_t offset, void *buf, size_t n, size_t *got) override {
        return file_->Read(offset, buf, n, got);
    }
    Status Write(uint64_t offset, const void *buf, size_t n) override {
        return file_->Write(offset, buf, n);
    }
    Status Sync() override { return file_->Sync(); }
    Status Size(uint64_t *size) override { return file_->Size(size); }

  private:
    CrashEnv *env_;
    std::string path_;
    std::unique_ptr<File> file_;
};

}  // namespace

Status CrashEnv::ClaimName(const std::string &path, std::unique_ptr<File> *claim) {
    std::unique_ptr<File> file;
    VBIS_RETURN_IF_ERROR(OpenFile(
        path, names_.count(path) != 0 ? OpenMode::kReadWrite : OpenMode::kCreateNew, &file));
    *claim = std::make_unique<MemClaim>(this, path, std::move(file));
    return Status();
}

void CrashEnv::ReleaseClaim(const std::string &path) {
    // Bypasses Event; after the cut, or if the name is already gone, nothing changes.
    if (!dead_ && names_.count(path) != 0) ChangeName(++groups_, path, nullptr);
}

void CrashEnv::RandomBytes(void *buf, size_t n) {
    auto *p = static_cast<unsigned char *>(buf);
    // Each byte is the low 8 bits of one generator output, so equal seeds give equal bytes.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(random_());
}

std::vector<std::string> CrashEnv::Names() const {
    std::vector<std::string> out;
    for (const auto &entry : names_) out.push_back(entry.first);
    return out;
}

size_t CrashEnv::UnsyncedWrites() const {
    std::set<const Node *> nodes;
    size_t n = 0;
    // A node can sit under several names, in durable_ after its removal, or in the change log. The
    // set counts each node's pending writes once.
    for (const auto *names : {&names_, &durable_}) {
        for (const auto &entry : *names) {
            if (nodes.insert(entry.second.get()).second) n += entry.second->pending.size();
        }
    }
    for (const NameChange &c : changes_) {
        if (c.node && nodes.insert(c.node.get()).second) n += c.node->pending.size();
    }
    return n;
}

size_t CrashEnv::UnsyncedNameChanges() const {
    std::set<long> groups;
    // Counts groups, so a rename's two changes count once.
    for (const NameChange &c : changes_) groups.insert(c.group);
    return groups.size();
}

Image CrashEnv::TakeImage(const CutModel &model) const {
    std::map<std::string, std::shared_ptr<Node>> names = durable_;
    std::map<long, bool> kept;
    for (const NameChange &c : changes_) {
        // Groups are numbered by first appearance. With a creation (group 1) and a rename (group
        // 2), names {false, true} keeps only the rename.
        auto [it, fresh] = kept.emplace(c.group, false);
        if (fresh) {
            size_t i = kept.size() - 1;
            it->second = i < model.names.size() && model.names[i];
        }
        if (!it->second) continue;
        if (c.node) {
            names[c.name] = c.node;
        } else {
            names.erase(c.name);
        }
    }

    // The unsynced writes, oldest first, give the numbering of `fates`; the
    // torn model tears the last of them on a file that survives.
    std::vector<uint64_t> seqs;
    {
        std::set<const Node *> nodes;
        auto add = [&](const Node *node) {
            if (!nodes.insert(node).second) return;
            for (const PendingWrite &w : node->pending) seqs.push_back(w.seq);
        };
        // Seqs come from every reachable node, surviving or not, so `fates` numbers the same
        // writes UnsyncedWrites counts.
        for (const auto *all : {&names_, &durable_}) {
            for (const auto &entry : *all) add(entry.second.get());
        }
        for (const NameChange &c : changes_) {
            if (c.node) add(c.node.get());
        }
        std::sort(seqs.begin(), seqs.end());
    }
    // Only files in the rebuilt image count. Seqs start at 1, so if none of them has a pending
    // write, last stays 0 and nothing is torn.
    uint64_t last = 0;
    for (const auto &entry : names) {
        for (const PendingWrite &w : entry.second->pending) last = std::max(last, w.seq);
    }

    std::map<const Node *, std::string> contents;
    Image image;
    for (const auto &[name, node] : names) {
        // A node reachable by two names is built once and copied.
        auto done = contents.find(node.get());
        if (done != contents.end()) {
            image[name] = done->second;
            continue;
        }
        std::string c = node->durable;
        for (const PendingWrite &w : node->pending) {
            size_t n = w.bytes.size();
            switch (model.writes) {
                case CutModel::Writes::kDropped:
                    n = 0;
                    break;
                case CutModel::Writes::kTorn:
                    // In the test, c (seq 3, 2048 bytes) is last, so b plus 1024 bytes of c land.
                    if (w.seq == last) n = TornPrefix(n);
                    break;
                case CutModel::Writes::kGarbled:
                    break;
                case CutModel::Writes::kChosen: {
                    // Position in sorted seqs is the fate index. With {kTorn, kLost}, b keeps 512
                    // bytes and c is dropped, leaving b's first 512 bytes over a's last 512.
                    size_t i = std::lower_bound(seqs.begin(), seqs.end(), w.seq) - seqs.begin();
                    auto fate = i < model.fates.size() ? model.fates[i] : CutModel::Fate::kLost;
                    if (fate == CutModel::Fate::kLost) n = 0;
                    if (fate == CutModel::Fate::kTorn) n = TornPrefix(n);
                    break;
                }
            }
            if (n > 0) Overlay(&c, w.offset, w.bytes.data(), n);
        }
        const bool garble = model.writes == CutModel::Writes::kGarbled ||
                            (model.writes == CutModel::Writes::kChosen && model.garble_in_flight);
        // The in-flight write never reached pending, because Event failed before Overlay. Its
        // garbage is laid on only if that file survives in the image, extending it if needed.
        if (garble && in_flight_.node == node) {
            // Neither the old bytes nor the new: a pattern no page checksum
            // accepts.
            std::string garbage(in_flight_.size, '\0');
            for (size_t i = 0; i < garbage.size(); ++i)
                garbage[i] = static_cast<char>(0xA5 ^ (i * 131 % 251));
            Overlay(&c, in_flight_.offset, garbage.data(), garbage.size());
        }
        contents[node.get()] = c;
        image[name] = std::move(c);
    }
    return image;
}

}  // namespace vbis::test
