#include "rebuild/fake_store.h"

#include <cstring>

#include "platform/platform_error.h"
#include "vbis4032.h"

// The calling convention of the library's functions, where its header names
// one: the fake's functions must be called as the real ones are.
#ifndef VMX_CALL
#define VMX_CALL
#endif

namespace rebuild {
namespace {

// Set by the constructor and cleared by the destructor; the plain functions below dereference it
// unchecked, so they may run only while a FakeStore lives.
FakeStore *current = nullptr;

// Each store has one file per extension; a missing ".ism" makes Open and Verify answer
// VMX_NOT_FOUND, while any other missing file gives VMX_CORRUPT.
constexpr const char *kExtensions[] = {".isd", ".isl", ".isf", ".ism"};

// A null reference or a null text both read as the empty string.
std::string Text(const char *const *text) {
    return text != nullptr && *text != nullptr ? *text : "";
}

int16_t VMX_CALL Kill(const char *const *store) {
    return current->Kill(Text(store));
}
// The four numeric arguments are ignored: only the store name and the layout reach the fake.
int16_t VMX_CALL Create(const char *const *store, const int16_t *, const int32_t *, const int16_t *,
                        const int16_t *, const char *const *layout) {
    return current->Create(Text(store), Text(layout));
}
int16_t VMX_CALL Open(const char *const *store, const int16_t *flags, const int16_t *access,
                      int32_t *handle) {
    return current->Open(Text(store), *flags, *access, handle);
}
// The mode argument is ignored.
int16_t VMX_CALL Put(const int32_t *handle, const char *const *key, const void *record,
                     const int16_t *) {
    return current->Put(*handle, Text(key), record);
}
int16_t VMX_CALL Close(const int32_t *handle) {
    return current->Close(*handle);
}
int16_t VMX_CALL Rename(const char *const *from, const char *const *to) {
    return current->Rename(Text(from), Text(to));
}
// The fake writes no verify message, so it leaves an empty text in the caller's buffer; nothing is
// written unless a positive size is given.
void Quiet(char *message, const int32_t *size) {
    if (message != nullptr && size != nullptr && *size > 0) message[0] = '\0';
}
// The record count argument is left untouched here and in VerifyEx.
int16_t VMX_CALL Verify(const char *const *store, int32_t *, char *message, const int32_t *size) {
    Quiet(message, size);
    return current->Verify(Text(store), false);
}
int16_t VMX_CALL VerifyEx(const char *const *store, const int16_t *flags, int32_t *, char *message,
                          const int32_t *size) {
    Quiet(message, size);
    // Recovery is asked for when the VMX_OPEN_RECOVER bit is set in the flags.
    return current->Verify(Text(store), (*flags & VMX_OPEN_RECOVER) != 0);
}
int16_t VMX_CALL First(const int32_t *handle, const char **key, void *record) {
    return current->Step(*handle, true, key, record);
}
int16_t VMX_CALL Next(const int32_t *handle, const char **key, void *record) {
    return current->Step(*handle, false, key, record);
}
int16_t VMX_CALL Delete(const int32_t *handle, const char *const *key) {
    return current->Delete(*handle, Text(key));
}
int16_t VMX_CALL Info(const int32_t *handle, VmxStoreInfo *info) {
    return current->Info(*handle, info);
}

// The record block of CompanyRecordLayout: five text pointers and two
// 16-bit flags, in field order, without padding.
constexpr std::size_t kPointer = sizeof(const char *);
// With 8-byte pointers the four texts take 0..31, the flags lie at 32 and 34, and Text7 at 36, so
// Text7's pointer is unaligned and is only ever copied with memcpy.
constexpr std::size_t kFlag5At = 4 * kPointer, kFlag6At = kFlag5At + 2, kText7At = kFlag6At + 2;

// A null pointer in the block reads as an empty text.
const char *PointerAt(const void *block, std::size_t at) {
    const char *pointer;
    std::memcpy(&pointer, static_cast<const unsigned char *>(block) + at, kPointer);
    return pointer != nullptr ? pointer : "";
}

// The texts are copied into the record's strings, so the decoded record does not depend on the
// caller's block or texts after the call.
CompanyRecord Decode(const void *block) {
    CompanyRecord record;
    record.Name = PointerAt(block, 0);
    record.Text2 = PointerAt(block, kPointer);
    record.Text3 = PointerAt(block, 2 * kPointer);
    record.Text4 = PointerAt(block, 3 * kPointer);
    std::memcpy(&record.Flag5, static_cast<const unsigned char *>(block) + kFlag5At, 2);
    std::memcpy(&record.Flag6, static_cast<const unsigned char *>(block) + kFlag6At, 2);
    record.Text7 = PointerAt(block, kText7At);
    return record;
}

// The pointers written refer to `record`'s own strings, so the block is valid only while that
// record lives unchanged; Step encodes from Handle::record for this reason.
void Encode(const CompanyRecord &record, void *block) {
    auto *out = static_cast<unsigned char *>(block);
    const char *texts[] = {record.Name.c_str(), record.Text2.c_str(), record.Text3.c_str(),
                           record.Text4.c_str()};
    for (std::size_t i = 0; i < 4; ++i) std::memcpy(out + i * kPointer, &texts[i], kPointer);
    std::memcpy(out + kFlag5At, &record.Flag5, 2);
    std::memcpy(out + kFlag6At, &record.Flag6, 2);
    const char *text7 = record.Text7.c_str();
    std::memcpy(out + kText7At, &text7, kPointer);
}

}  // namespace

// `exported` starts with all twelve operations. Constructing a FakeStore makes it the one the
// plain functions reach, replacing any earlier instance.
FakeStore::FakeStore(FakeFileSystem &files, std::string file_name)
    : exported{"VmxKill",   "VmxCreate",   "VmxOpen",  "VmxPut",  "VmxClose",  "VmxRename",
               "VmxVerify", "VmxVerifyEx", "VmxFirst", "VmxNext", "VmxDelete", "VmxInfo"},
      files_(files),
      file_name_(std::move(file_name)) {
    current = this;
}

// Clearing only when this is still `current` leaves a newer instance reachable if an older one is
// destroyed after it.
FakeStore::~FakeStore() {
    if (current == this) current = nullptr;
}

// The table is static and shared by every instance; its functions reach whichever FakeStore is
// current, not the one Lookup was called on.
StoreOperation FakeStore::Lookup(const std::string &name) {
    // Each through the operation's own type, so that the fake's functions
    // must match the library's declarations.
    static const std::map<std::string, StoreOperation> operations = {
        {"VmxKill", reinterpret_cast<StoreOperation>(Module1::VmxKillFn{&rebuild::Kill})},
        {"VmxCreate", reinterpret_cast<StoreOperation>(Module1::VmxCreateFn{&rebuild::Create})},
        {"VmxOpen", reinterpret_cast<StoreOperation>(Module1::VmxOpenFn{&rebuild::Open})},
        {"VmxPut", reinterpret_cast<StoreOperation>(Module1::VmxPutFn{&rebuild::Put})},
        {"VmxClose", reinterpret_cast<StoreOperation>(Module1::VmxCloseFn{&rebuild::Close})},
        {"VmxRename", reinterpret_cast<StoreOperation>(Module1::VmxRenameFn{&rebuild::Rename})},
        {"VmxVerify", reinterpret_cast<StoreOperation>(Module1::VmxVerifyFn{&rebuild::Verify})},
        {"VmxVerifyEx",
         reinterpret_cast<StoreOperation>(Module1::VmxVerifyExFn{&rebuild::VerifyEx})},
        {"VmxFirst", reinterpret_cast<StoreOperation>(Module1::VmxFirstFn{&rebuild::First})},
        {"VmxNext", reinterpret_cast<StoreOperation>(Module1::VmxNextFn{&rebuild::Next})},
        {"VmxDelete", reinterpret_cast<StoreOperation>(Module1::VmxDeleteFn{&rebuild::Delete})},
        {"VmxInfo", reinterpret_cast<StoreOperation>(Module1::VmxInfoFn{&rebuild::Info})},
    };
    if (exported.count(name) == 0) throw PlatformError("no operation " + name);
    return operations.at(name);
}

// Replaces any store already at `path` and sets all four file entries to the text "store",
// whatever they held before.
void FakeStore::Add(const std::string &path, Store store) {
    stores[path] = std::move(store);
    for (const char *extension : kExtensions) files_.files[path + extension] = "store";
}

// -1 when the call goes on to do its work.
int16_t FakeStore::Call(const std::string &operation, const std::string &arguments) {
    // Counts start at 1 per operation and grow on every call, forced or not. Example: with results
    // {"VmxOpen#2": VMX_IN_USE}, the first open finds neither "VmxOpen#1" nor "VmxOpen" and
    // returns -1, so it proceeds; the second returns VMX_IN_USE. Callers treat any negative value
    // as "go on", so only results of zero or more can be forced.
    const int call = ++counts_[operation];
    calls.push_back(operation + " " + arguments);
    auto forced = results.find(operation + "#" + std::to_string(call));
    if (forced == results.end()) forced = results.find(operation);
    return forced != results.end() ? forced->second : int16_t{-1};
}

// True when at least one of the four files exists.
bool FakeStore::AnyFile(const std::string &store) const {
    for (const char *extension : kExtensions) {
        if (files_.files.count(store + extension) != 0) return true;
    }
    return false;
}

// With writers_only set, only writable handles count; otherwise any handle does.
bool FakeStore::OpenBy(const std::string &store, bool writers_only) const {
    for (const auto &[number, handle] : handles_) {
        if (handle.store == store && (handle.writable || !writers_only)) return true;
    }
    return false;
}

// Refuses while any handle, read or write, is open on the store; otherwise removes the four file
// entries and the Store.
int16_t FakeStore::Kill(const std::string &store) {
    if (int16_t forced = Call("VmxKill", store); forced >= 0) return forced;
    if (!AnyFile(store)) return VMX_NOT_FOUND;
    if (OpenBy(store, false)) return VMX_IN_USE;
    for (const char *extension : kExtensions) files_.files.erase(store + extension);
    stores.erase(store);
    return VMX_OK;
}

// Any one existing file is enough to refuse; the new Store keeps its defaults (newest format,
// clean, not torn) apart from the given layout.
int16_t FakeStore::Create(const std::string &store, const std::string &layout) {
    if (int16_t forced = Call("VmxCreate", store); forced >= 0) return forced;
    if (AnyFile(store)) return VMX_EXISTS;
    Store created;
    created.layout = layout;
    Add(store, created);
    return VMX_OK;
}

int16_t FakeStore::Open(const std::string &store, int16_t flags, int16_t access, int32_t *handle) {
    *handle = 0;
    // The handle was zeroed first, so every failure, forced or not, leaves 0 in it.
    if (int16_t forced = Call("VmxOpen", store); forced >= 0) return forced;
    if (files_.files.count(store + ".ism") == 0) return VMX_NOT_FOUND;
    if (stores.count(store) == 0 || stores[store].damaged || !AnyFile(store)) return VMX_CORRUPT;
    for (const char *extension : kExtensions) {
        if (files_.files.count(store + extension) == 0) return VMX_CORRUPT;
    }
    const bool writable = access == VMX_ACCESS_READWRITE;
    // A read open is refused only by an open writer; a write open is refused by any open handle.
    if (OpenBy(store, !writable)) return VMX_IN_USE;
    Store &opened = stores[store];
    // Checked after the lock, so a locked store answers VMX_IN_USE even when its slot is torn.
    if (opened.torn_slot && (flags & VMX_OPEN_RECOVER) == 0) return VMX_NOT_CLOSED;
    // The lowest free number from 1 is chosen, so numbers released by Close are reused.
    int32_t number = 1;
    while (handles_.count(number) != 0) ++number;
    // The session starts as a copy of the committed records: every read and write on this handle
    // goes to it, and the Store's records stay as they were until Close.
    handles_[number] = Handle{store, writable, opened.records, "", {}, false};
    if (writable) {
        opened.clean = false;      // until the close commits
        opened.torn_slot = false;  // the session's mark goes over it
    }
    *handle = number;
    return VMX_OK;
}

namespace {

bool EndsSession(int16_t result) {
    return result == VMX_IO_ERROR || result == VMX_NO_SPACE || result == VMX_PERMISSION_DENIED;
}

}  // namespace

int16_t FakeStore::Put(int32_t handle, const std::string &key, const void *block) {
    auto open = handles_.find(handle);
    if (int16_t forced =
            Call("VmxPut", (open != handles_.end() ? open->second.store : "?") + " " + key);
        forced >= 0) {
        if (open != handles_.end() && EndsSession(forced)) open->second.ended = true;
        return forced;
    }
    if (open == handles_.end()) return VMX_BAD_HANDLE;
    if (!open->second.writable) return VMX_READ_ONLY;
    open->second.session[key] = Decode(block);
    return VMX_OK;
}

int16_t FakeStore::Delete(int32_t handle, const std::string &key) {
    auto open = handles_.find(handle);
    if (int16_t forced =
            Call("VmxDelete", (open != handles_.end() ? open->second.store : "?") + " " + key);
        forced >= 0) {
        if (open != handles_.end() && EndsSession(forced)) open->second.ended = true;
        return forced;
    }
    if (open == handles_.end()) return VMX_BAD_HANDLE;
    if (!open->second.writable) return VMX_READ_ONLY;
    return open->second.session.erase(key) != 0 ? int16_t{VMX_OK} : int16_t{VMX_NOT_FOUND};
}

// Call is made before the handle is checked, so an unknown handle is logged as "?" and can still
// be given a forced result.
int16_t FakeStore::Close(int32_t handle) {
    auto open = handles_.find(handle);
    const std::string store = open != handles_.end() ? open->second.store : "?";
    const int16_t forced = Call("VmxClose", store);
    if (open == handles_.end()) return forced >= 0 ? forced : int16_t{VMX_BAD_HANDLE};
    // The handle is moved out before erase, because erasing destroys the element.
    Handle closed = std::move(open->second);
    handles_.erase(open);
    // A failed close releases the handle and keeps the last commit, which
    // the next open reads, described as not clean.
    if (closed.writable && stores.count(store) != 0 && forced < 0 && !closed.ended) {
        stores[store].records = std::move(closed.session);
        stores[store].clean = true;
    }
    return forced >= 0 ? forced : int16_t{VMX_OK};
}

// Refuses when the source is open by anyone or when the destination has any one file, so nothing
// is ever replaced.
int16_t FakeStore::Rename(const std::string &from, const std::string &to) {
    if (int16_t forced = Call("VmxRename", from + " -> " + to); forced >= 0) return forced;
    if (!AnyFile(from)) return VMX_NOT_FOUND;
    if (OpenBy(from, false)) return VMX_IN_USE;
    if (AnyFile(to)) return VMX_EXISTS;
    for (const char *extension : kExtensions) {
        auto file = files_.files.find(from + extension);
        // Missing files are skipped, so a store with only some of its files moves just those.
        if (file == files_.files.end()) continue;
        files_.files[to + extension] = file->second;
        files_.files.erase(file);
    }
    auto moved = stores.find(from);
    if (moved != stores.end()) {
        stores[to] = moved->second;
        stores.erase(from);
    }
    return VMX_OK;
}

int16_t FakeStore::Verify(const std::string &store, bool recover) {
    if (int16_t forced = Call(recover ? "VmxVerifyEx" : "VmxVerify", store); forced >= 0) {
        return forced;
    }
    if (files_.files.count(store + ".ism") == 0) return VMX_NOT_FOUND;
    if (OpenBy(store, true)) return VMX_IN_USE;
    for (const char *extension : kExtensions) {
        if (files_.files.count(store + extension) == 0) return VMX_CORRUPT;
    }
    auto found = stores.find(store);
    if (found == stores.end() || found->second.damaged) return VMX_CORRUPT;
    if (found->second.format_version < kOldestVersion ||
        found->second.format_version > kNewestVersion) {
        return VMX_BAD_VERSION;
    }
    if (found->second.torn_slot && !recover) return VMX_NOT_CLOSED;
    return VMX_OK;
}

// Walks the handle's session in key order, so a write handle sees its own uncommitted puts. The
// key pointer given out refers to Handle::key and stays valid until the next Step or Close of this
// handle.
int16_t FakeStore::Step(int32_t handle, bool first, const char **key, void *block) {
    auto open = handles_.find(handle);
    if (int16_t forced =
            Call(first ? "VmxFirst" : "VmxNext", open != handles_.end() ? open->second.store : "?");
        forced >= 0) {
        return forced;
    }
    if (open == handles_.end()) return VMX_BAD_HANDLE;
    Handle &state = open->second;
    // Next without a prior First starts at the beginning. Example with keys {"AD", "BX"}: First
    // gives AD, Next takes upper_bound("AD") and gives BX, and the next Next reaches the end and
    // answers VMX_NOT_FOUND without changing the position.
    auto at =
        first || !state.iterating ? state.session.begin() : state.session.upper_bound(state.key);
    if (at == state.session.end()) return VMX_NOT_FOUND;
    state.key = at->first;
    state.record = at->second;
    state.iterating = true;
    *key = state.key.c_str();
    Encode(state.record, block);
    return VMX_OK;
}

// The record count is that of the handle's session, not of the committed records, and the layout
// pointer refers to the Store's string.
int16_t FakeStore::Info(int32_t handle, void *info) {
    auto open = handles_.find(handle);
    if (int16_t forced = Call("VmxInfo", open != handles_.end() ? open->second.store : "?");
        forced >= 0) {
        return forced;
    }
    if (open == handles_.end()) return VMX_BAD_HANDLE;
    const Store &store = stores[open->second.store];
    auto *out = static_cast<VmxStoreInfo *>(info);
    *out = VmxStoreInfo{};
    out->layout = store.layout.c_str();
    out->records = static_cast<int32_t>(open->second.session.size());
    out->format_version = store.format_version;
    // A write handle always reports not clean, because its open cleared the flag; a read handle
    // reports the Store's flag.
    out->clean = store.clean && !open->second.writable ? 1 : 0;
    return VMX_OK;
}

}  // namespace rebuild
