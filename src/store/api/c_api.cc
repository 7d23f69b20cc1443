// The C interface of vbis4032.h over the engine. Arguments are checked and
// turned into C++ values here, handles are kept in one table, and every
// engine Status becomes a result code in one place (Result).
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/handle_numbers.h"
#include "cache/page_cache.h"
#include "engine/store.h"
#include "util/mutex.h"
#include "vbis4032.h"

namespace {

using vbis::Status;
using vbis::Store;

constexpr int kMaxOpen = 1024;  // stores open at once

// An open store and the lock that runs its calls one at a time.
struct OpenStore {
    vbis::Mutex mutex;
    std::unique_ptr<Store> store;  // null once closed
};

struct HandleTable {
    // The stores the table holds at the end are closed before the page
    // cache they use goes: made before the table, the cache is destroyed
    // after it.
    HandleTable() : epoch(vbis::Env::Default()->ProcessEpoch()) { vbis::PageCache::Instance(); }

    // Held only to find, add or take out a store: a call on one store never
    // waits for another store's work beyond this (the page cache has a
    // lock of its own).
    vbis::Mutex mutex;
    // A slot holds a store from the start of its open to its close; only
    // an open that succeeded gives it a handle.
    std::shared_ptr<OpenStore> stores[kMaxOpen];
    std::unordered_map<uint32_t, int> slot_of;  // an open store's handle -> its slot
    vbis::HandleNumbers numbers;
    // The process the open stores belong to (see ForgetParentStores).
    uint64_t epoch;
};

HandleTable &Table() {
    static HandleTable table;
    return table;
}

int16_t Result(const Status &s) {
    return static_cast<int16_t>(s.code());
}

// In a child made by fork, the stores of the table are its parent's: their
// descriptors, locks and cached pages, dirty ones included, came with the
// fork. They are dropped unused: destroying a Store closes its descriptors
// (which releases no lock the parent holds through its own) and hands its
// pages back to the cache unwritten. Their handles then answer
// VMX_BAD_HANDLE. The table's mutex must be held; no other thread of the
// child can be inside a call on them, since every call that reaches a store
// comes through here first.
void ForgetParentStores(HandleTable &t) {
    const uint64_t epoch = vbis::Env::Default()->ProcessEpoch();
    if (epoch == t.epoch) return;
    for (auto &open : t.stores) {
        if (open != nullptr) open->store.reset();
        open.reset();
    }
    t.slot_of.clear();
    t.epoch = epoch;
}

// The store behind a handle, or null; the table's mutex must be held.
std::shared_ptr<OpenStore> Lookup(HandleTable &t, const int32_t *handle) {
    ForgetParentStores(t);
    if (handle == nullptr) return nullptr;
    auto found = t.slot_of.find(static_cast<uint32_t>(*handle));
    return found == t.slot_of.end() ? nullptr : t.stores[found->second];
}

// For the calls that use the page cache without a store of the table.
void ForgetParentStoresOnce() {
    HandleTable &t = Table();
    std::lock_guard<vbis::Mutex> lock(t.mutex);
    ForgetParentStores(t);
}

bool Text(const char *const *ref, std::string *out) {
    if (ref == nullptr || *ref == nullptr) return false;
    out->assign(*ref);
    return true;
}

// Runs `body` and turns an exhausted memory into a result instead of an
// exception crossing the C boundary.
template <typename F>
int16_t Guard(F body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return VMX_NO_RESOURCES;
    } catch (...) {
        return VMX_IO_ERROR;
    }
}

// Runs `body` on the store behind `handle` with that store locked, or gives
// VMX_BAD_HANDLE (also when a close in another thread took it meanwhile).
template <typename F>
int16_t WithStore(const int32_t *handle, F body) {
    return Guard([&] {
        std::shared_ptr<OpenStore> open;
        {
            HandleTable &t = Table();
            std::lock_guard<vbis::Mutex> lock(t.mutex);
            open = Lookup(t, handle);
        }
        if (open == nullptr) return int16_t{VMX_BAD_HANDLE};
        std::lock_guard<vbis::Mutex> lock(open->mutex);
        if (open->store == nullptr) return int16_t{VMX_BAD_HANDLE};
        return body(*open->store);
    });
}

// Copies `text` into a caller's buffer of *size bytes, cut short to fit.
void CopyOut(const std::string &text, char *out, const int32_t *size) {
    if (out == nullptr || size == nullptr || *size <= 0) return;
    size_t n = std::min(text.size(), static_cast<size_t>(*size) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Whole lines, as many as fit in *size bytes with the NUL; when some do not
// fit (or were never kept: `left_out`), the last line says how many are
// missing.
void CopyOutLines(const std::vector<std::string> &lines, uint64_t left_out, char *out,
                  const int32_t *size) {
    if (out == nullptr || size == nullptr || *size <= 0) return;
    const size_t room = static_cast<size_t>(*size) - 1;
    auto last_line = [](uint64_t missing) {
        return "... and " + std::to_string(missing) + " more lines left out\n";
    };
    std::string text;
    size_t kept = 0;
    for (; kept < lines.size(); ++kept) {
        const size_t after = text.size() + lines[kept].size() + 1;
        // The line fits, leaving room for the count of those after it.
        const uint64_t missing = lines.size() - kept - 1 + left_out;
        if (after + (missing == 0 ? 0 : last_line(missing).size()) > room) break;
        text += lines[kept];
        text += '\n';
    }
    const uint64_t missing = lines.size() - kept + left_out;
    if (missing != 0) text += last_line(missing);
    CopyOut(text, out, size);
}

}  // namespace

extern "C" {

int16_t VMX_CALL VmxKill(const char *const *store) {
    return Guard([&] {
        std::string name;
        if (!Text(store, &name)) return int16_t{VMX_BAD_ARGUMENT};
        return Result(Store::Kill(vbis::Env::Default(), name));
    });
}

int16_t VMX_CALL VmxCreate(const char *const *store, const int16_t *key_kind,
                           const int32_t *page_size, const int16_t *format_version,
                           const int16_t *reserved, const char *const *layout) {
    return Guard([&] {
        std::string name, layout_text;
        if (!Text(store, &name) || !Text(layout, &layout_text) || key_kind == nullptr ||
            page_size == nullptr || format_version == nullptr || reserved == nullptr) {
            return int16_t{VMX_BAD_ARGUMENT};
        }
        vbis::CreateOptions options{*key_kind, *page_size, *reserved};
        // A negative version turns into one far past the newest: refused.
        if (*format_version != 0) options.format_version = static_cast<uint32_t>(*format_version);
        return Result(Store::Create(vbis::Env::Default(), name, layout_text, options));
    });
}

int16_t VMX_CALL VmxOpen(const char *const *store, const int16_t *flags, const int16_t *access,
                         int32_t *handle) {
    return Guard([&] {
        if (handle == nullptr) return int16_t{VMX_BAD_ARGUMENT};
        *handle = 0;
        std::string name;
        if (!Text(store, &name) || flags == nullptr || access == nullptr) {
            return int16_t{VMX_BAD_ARGUMENT};
        }
        if ((*flags & ~VMX_OPEN_RECOVER) != 0 ||
            (*access != VMX_ACCESS_READ && *access != VMX_ACCESS_READWRITE)) {
            return int16_t{VMX_BAD_ARGUMENT};
        }
        // A slot is taken first, so that a full table opens nothing; the
        // open itself, which reads the disk, goes without the table's lock.
        HandleTable &t = Table();
        auto open = std::make_shared<OpenStore>();
        int slot = 0;
        {
            std::lock_guard<vbis::Mutex> lock(t.mutex);
            ForgetParentStores(t);
            while (slot < kMaxOpen && t.stores[slot] != nullptr) ++slot;
            if (slot == kMaxOpen) return int16_t{VMX_NO_RESOURCES};
            t.stores[slot] = open;  // no handle names it yet
        }
        std::unique_ptr<Store> s;
        Status st = Store::Open(
            vbis::Env::Default(), name,
            *access == VMX_ACCESS_READWRITE ? vbis::Access::kReadWrite : vbis::Access::kRead,
            *flags & VMX_OPEN_RECOVER ? vbis::Unclosed::kRecover : vbis::Unclosed::kRefuse, &s);
        std::lock_guard<vbis::Mutex> lock(t.mutex);
        if (!st.ok()) {
            t.stores[slot] = nullptr;
            return Result(st);
        }
        open->store = std::move(s);
        const uint32_t number = t.numbers.Next([&](uint32_t n) { return t.slot_of.count(n) != 0; });
        t.slot_of.emplace(number, slot);
        *handle = static_cast<int32_t>(number);
        return int16_t{VMX_OK};
    });
}

int16_t VMX_CALL VmxPut(const int32_t *handle, const char *const *key, const void *record,
                        const int16_t *mode) {
    return WithStore(handle, [&](Store &s) {
        if (key == nullptr || *key == nullptr || record == nullptr || mode == nullptr) {
            return int16_t{VMX_BAD_ARGUMENT};
        }
        return Result(s.Put(*key, record, *mode));
    });
}

int16_t VMX_CALL VmxClose(const int32_t *handle) {
    return Guard([&] {
        std::shared_ptr<OpenStore> open;
        {
            HandleTable &t = Table();
            std::lock_guard<vbis::Mutex> lock(t.mutex);
            open = Lookup(t, handle);
            if (open == nullptr) return int16_t{VMX_BAD_HANDLE};
            auto found = t.slot_of.find(static_cast<uint32_t>(*handle));
            t.stores[found->second] = nullptr;
            t.slot_of.erase(found);
        }
        // A call still running on the store finishes first.
        std::lock_guard<vbis::Mutex> lock(open->mutex);
        std::unique_ptr<Store> owned = std::move(open->store);
        if (owned == nullptr) return int16_t{VMX_BAD_HANDLE};
        return Result(owned->Close());
    });
}

int16_t VMX_CALL VmxGet(const int32_t *handle, const char *const *key, void *record) {
    return WithStore(handle, [&](Store &s) {
        if (key == nullptr || *key == nullptr || record == nullptr)
            return int16_t{VMX_BAD_ARGUMENT};
        return Result(s.Get(*key, record));
    });
}

int16_t VMX_CALL VmxFirst(const int32_t *handle, const char **key, void *record) {
    return WithStore(handle, [&](Store &s) {
        if (key == nullptr || record == nullptr) return int16_t{VMX_BAD_ARGUMENT};
        return Result(s.First(key, record));
    });
}

int16_t VMX_CALL VmxNext(const int32_t *handle, const char **key, void *record) {
    return WithStore(handle, [&](Store &s) {
        if (key == nullptr || record == nullptr) return int16_t{VMX_BAD_ARGUMENT};
        return Result(s.Next(key, record));
    });
}

int16_t VMX_CALL VmxCount(const int32_t *handle, int32_t *count) {
    return WithStore(handle, [&](Store &s) {
        if (count == nullptr) return int16_t{VMX_BAD_ARGUMENT};
        if (s.records() > INT32_MAX) return int16_t{VMX_NO_RESOURCES};
        *count = static_cast<int32_t>(s.records());
        return int16_t{VMX_OK};
    });
}

int16_t VMX_CALL VmxRecordSize(const int32_t *handle, int32_t *size) {
    return WithStore(handle, [&](Store &s) {
        if (size == nullptr) return int16_t{VMX_BAD_ARGUMENT};
        *size = static_cast<int32_t>(s.layout().block_size());
        return int16_t{VMX_OK};
    });
}

int16_t VMX_CALL VmxInfo(const int32_t *handle, VmxStoreInfo *info) {
    return WithStore(handle, [&](Store &s) {
        if (info == nullptr) return int16_t{VMX_BAD_ARGUMENT};
        vbis::StoreInfo i = s.Info();
        info->layout = s.layout().text().c_str();
        info->records = i.records > INT32_MAX ? INT32_MAX : static_cast<int32_t>(i.records);
        info->format_version = static_cast<int32_t>(i.format_version);
        info->generation = static_cast<int64_t>(i.generation);
        info->page_size = static_cast<int32_t>(i.page_size);
        info->key_max = static_cast<int16_t>(i.key_max);
        info->clean = i.clean ? 1 : 0;
        return int16_t{VMX_OK};
    });
}

int16_t VMX_CALL VmxVerify(const char *const *store, int32_t *records, char *message,
                           const int32_t *message_size) {
    const int16_t no_flags = 0;
    return VmxVerifyEx(store, &no_flags, records, message, message_size);
}

int16_t VMX_CALL VmxRename(const char *const *from, const char *const *to) {
    return Guard([&] {
        std::string a, b;
        if (!Text(from, &a) || !Text(to, &b)) return int16_t{VMX_BAD_ARGUMENT};
        return Result(Store::Rename(vbis::Env::Default(), a, b));
    });
}

int16_t VMX_CALL VmxDelete(const int32_t *handle, const char *const *key) {
    return WithStore(handle, [&](Store &s) {
        if (key == nullptr || *key == nullptr) return int16_t{VMX_BAD_ARGUMENT};
        return Result(s.Delete(*key));
    });
}

int16_t VMX_CALL VmxVersion(const char **version) {
    if (version == nullptr) return VMX_BAD_ARGUMENT;
    *version = VMX_VERSION;
    return VMX_OK;
}

int16_t VMX_CALL VmxVerifyEx(const char *const *store, const int16_t *flags, int32_t *records,
                             char *message, const int32_t *message_size) {
    return Guard([&] {
        std::string name;
        if (!Text(store, &name) || flags == nullptr || records == nullptr)
            return int16_t{VMX_BAD_ARGUMENT};
        if ((*flags & ~VMX_OPEN_RECOVER) != 0) return int16_t{VMX_BAD_ARGUMENT};
        uint64_t count = 0;
        Status s;
        // The table's lock only to drop what a fork left: the store verified
        // is none of the table's, and the page cache has its own lock.
        ForgetParentStoresOnce();
        std::vector<std::string> notes;
        s = Store::Verify(
            vbis::Env::Default(), name, &count,
            *flags & VMX_OPEN_RECOVER ? vbis::Unclosed::kRecover : vbis::Unclosed::kRefuse, &notes);
        if (s.ok()) {
            *records = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
            std::string text;
            for (const std::string &note : notes) text += (text.empty() ? "" : "; ") + note;
            CopyOut(text, message, message_size);
        } else {
            CopyOut(s.message(), message, message_size);
        }
        return Result(s);
    });
}

int16_t VMX_CALL VmxStat(const int32_t *handle, VmxStoreStats *stats) {
    return WithStore(handle, [&](Store &s) {
        if (stats == nullptr) return int16_t{VMX_BAD_ARGUMENT};
        vbis::StoreStats st;
        Status status = s.Stat(&st);
        if (!status.ok()) return Result(status);
        auto clamp32 = [](uint64_t v) {
            return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
        };
        auto clamp64 = [](uint64_t v) {
            return v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v);
        };
        for (int i = 0; i < 4; ++i) {
            stats->pages[i] = clamp32(st.pages[i]);
            stats->file_bytes[i] = clamp64(st.file_bytes[i]);
        }
        for (int i = 0; i < 2; ++i) stats->free_pages[i] = clamp32(st.free_pages[i]);
        stats->depth = clamp32(st.height);
        stats->leaf_pages = clamp32(st.tree_pages[0]);
        stats->branch_pages = clamp32(st.tree_pages[1]);
        stats->leaf_bytes = clamp64(st.used_bytes[0]);
        stats->branch_bytes = clamp64(st.used_bytes[1]);
        stats->records = clamp64(st.records);
        return int16_t{VMX_OK};
    });
}

int16_t VMX_CALL VmxSalvage(const char *const *from, const char *const *to,
                            VmxSalvageCounts *counts, char *report, const int32_t *report_size) {
    return Guard([&] {
        std::string a, b;
        if (!Text(from, &a) || !Text(to, &b) || counts == nullptr) return int16_t{VMX_BAD_ARGUMENT};
        vbis::SalvageReport r;
        Status s;
        ForgetParentStoresOnce();  // see VmxVerifyEx
        s = Store::Salvage(vbis::Env::Default(), a, b, &r);
        counts->records_claimed = static_cast<int64_t>(r.records_claimed);
        counts->records_copied = static_cast<int64_t>(r.records_copied);
        counts->records_skipped = static_cast<int64_t>(r.records_skipped);
        counts->pages_skipped = static_cast<int64_t>(r.pages_skipped);
        counts->pages_found = static_cast<int64_t>(r.pages_found);
        if (s.ok()) {
            CopyOutLines(r.skipped, r.lines_left_out, report, report_size);
        } else {
            CopyOut(s.message(), report, report_size);
        }
        return Result(s);
    });
}

const char *VMX_CALL VmxResultText(int16_t result) {
    switch (result) {
        case VMX_OK:
            return "ok";
        case VMX_NOT_FOUND:
            return "not found";
        case VMX_EXISTS:
            return "already exists";
        case VMX_IN_USE:
            return "in use";
        case VMX_BAD_ARGUMENT:
            return "bad argument";
        case VMX_BAD_HANDLE:
            return "bad handle";
        case VMX_READ_ONLY:
            return "read-only handle";
        case VMX_IO_ERROR:
            return "input/output error";
        case VMX_NO_SPACE:
            return "out of space";
        case VMX_CORRUPT:
            return "corrupt";
        case VMX_NOT_CLOSED:
            return "not closed cleanly";
        case VMX_BAD_VERSION:
            return "unsupported format version";
        case VMX_NO_RESOURCES:
            return "out of memory or handles";
        case VMX_PERMISSION_DENIED:
            return "permission denied";
        default:
            return "unknown result";
    }
}

}  // extern "C"
