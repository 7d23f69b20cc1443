// A store library for tests of the rebuild, in the test's own process: it
// keeps its stores in memory and their four files as entries of a
// FakeFileSystem, so that what the rebuild sees through the file system and
// through the library agree. It behaves as the real library does where the
// rebuild relies on it (locks, a store of which files are missing, a session
// committed only by its close, renames that replace nothing), and any call
// can be made to return a result of the test's choosing instead.
//
// One FakeStore at a time: the operations it hands out are plain functions,
// which reach it through a pointer of their own.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/store_library.h"
#include "rebuild/fake_platform.h"
#include "rebuild/module1.h"

namespace rebuild {

class FakeStore final : public StoreLibrary {
  public:
    // The format versions the library reads and writes, each store in its
    // own: it creates stores in the newest.
    static constexpr int32_t kOldestVersion = 1;
    static constexpr int32_t kNewestVersion = 3;

    struct Store {
        std::string layout{CompanyRecordLayout};
        std::map<std::string, CompanyRecord> records;
        // Its last write session ended with a close. One that did not leaves
        // the last commit, which every open reads; VmxInfo tells it.
        bool clean = true;
        // One commit slot does not read (a commit cut short, or damage at
        // rest): a plain open or verify answers VMX_NOT_CLOSED, the recover
        // flag reads the slot that does, and a write open mends it.
        bool torn_slot = false;
        int32_t format_version = kNewestVersion;
        // A page of it does not read: it does not verify, nor open.
        bool damaged = false;
    };

    explicit FakeStore(FakeFileSystem &files, std::string file_name = "libvbis4032.so");
    ~FakeStore() override;
    FakeStore(const FakeStore &) = delete;
    FakeStore &operator=(const FakeStore &) = delete;

    std::string FileName() const override { return file_name_; }
    void Load(const std::string &path) override { loads.push_back(path); }
    // Throws PlatformError for an operation not in `exported`.
    StoreOperation Lookup(const std::string &name) override;

    // Adds the store `path` with `store`'s content, and its four files.
    void Add(const std::string &path, Store store);

    // The stores, by path without extension.
    std::map<std::string, Store> stores;
    // The operations the library exports; all of them unless a test removes
    // some.
    std::set<std::string> exported;
    // Results that replace what the call would do, which then does nothing:
    // "VmxOpen" for every call of it, "VmxOpen#2" for its second call
    // (counted from 1), which wins over the former.
    std::map<std::string, int16_t> results;
    // One line per call: "VmxOpen /srv/suite/temp", "VmxPut /srv/suite/temp
    // AD", "VmxRename /a -> /b".
    std::vector<std::string> calls;
    std::vector<std::string> loads;

    // What the operations do; public for the plain functions that call them.
    struct Handle {
        std::string store;
        bool writable = false;
        std::map<std::string, CompanyRecord> session;
        // The texts VmxFirst and VmxNext give out, kept until the next call.
        std::string key;
        CompanyRecord record;
        bool iterating = false;
        // A forced I/O error, full disk or refusal ended the session: the
        // close keeps the last commit.
        bool ended = false;
    };
    int16_t Call(const std::string &operation, const std::string &arguments);
    int16_t Kill(const std::string &store);
    int16_t Create(const std::string &store, const std::string &layout);
    int16_t Open(const std::string &store, int16_t flags, int16_t access, int32_t *handle);
    int16_t Put(int32_t handle, const std::string &key, const void *block);
    int16_t Close(int32_t handle);
    int16_t Rename(const std::string &from, const std::string &to);
    int16_t Verify(const std::string &store, bool recover);
    int16_t Step(int32_t handle, bool first, const char **key, void *block);
    int16_t Delete(int32_t handle, const std::string &key);
    int16_t Info(int32_t handle, void *info);

  private:
    bool AnyFile(const std::string &store) const;
    bool OpenBy(const std::string &store, bool writers_only) const;
    FakeFileSystem &files_;
    std::string file_name_;
    std::map<int32_t, Handle> handles_;
    std::map<std::string, int> counts_;
};

// The rebuilder owns the library it is given; a test that keeps its
// FakeStore to look at afterwards gives it one of these instead.
class BorrowedStore final : public StoreLibrary {
  public:
    explicit BorrowedStore(FakeStore &store) : store_(store) {}
    std::string FileName() const override { return store_.FileName(); }
    void Load(const std::string &path) override { store_.Load(path); }
    StoreOperation Lookup(const std::string &name) override { return store_.Lookup(name); }

  private:
    FakeStore &store_;
};

}  // namespace rebuild
