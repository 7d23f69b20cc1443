// The store calls. Every call takes the same steps in the same order:
// bind the operation, put the numbers in fresh temporaries, make 8-bit copies
// of the texts (and the record block), call, copy the record and the variable
// texts back, record the result; the temporaries and copies go at the end of
// the call. None of them is const: the library receives their addresses, and
// whatever it does through them must stay within this one call.
#include "rebuild/module1.h"

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "vbis4032.h"

namespace rebuild {

// Module1's declarations of the operations must stay those of the header.
static_assert(std::is_same_v<Module1::VmxKillFn, decltype(&::VmxKill)>);
// FakeStore::Lookup builds its functions through these same typedefs, so these checks also hold
// the fake to the header's declarations, calling convention included.
static_assert(std::is_same_v<Module1::VmxCreateFn, decltype(&::VmxCreate)>);
static_assert(std::is_same_v<Module1::VmxOpenFn, decltype(&::VmxOpen)>);
static_assert(std::is_same_v<Module1::VmxPutFn, decltype(&::VmxPut)>);
static_assert(std::is_same_v<Module1::VmxCloseFn, decltype(&::VmxClose)>);
static_assert(std::is_same_v<Module1::VmxRenameFn, decltype(&::VmxRename)>);
static_assert(std::is_same_v<Module1::VmxVerifyFn, decltype(&::VmxVerify)>);
static_assert(std::is_same_v<Module1::VmxVerifyExFn, decltype(&::VmxVerifyEx)>);
static_assert(std::is_same_v<Module1::VmxFirstFn, decltype(&::VmxFirst)>);
static_assert(std::is_same_v<Module1::VmxNextFn, decltype(&::VmxNext)>);
static_assert(std::is_same_v<Module1::VmxDeleteFn, decltype(&::VmxDelete)>);
static_assert(std::is_same_v<Module1::VmxInfoFn, decltype(&::VmxInfo)>);

namespace {

// The library never sees the program's strings, only terminated copies that
// live for one call. The bytes are those given: the conversion of the
// program's texts to the library's encoding is the caller's (Module1::ToLibrary).
std::vector<char> ToSystemText(std::string_view text) {
    // The bytes are copied unchanged with one terminator added; an embedded NUL would end the text
    // as the library reads it.
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back('\0');
    return bytes;
}

// A null pointer from the library reads as the empty string.
std::string FromSystemText(const char *text) {
    return text != nullptr ? std::string(text) : "";
}

// A text argument: the 8-bit copy and the reference to it that the library
// receives.
class TextArgument {
  public:
    // pointer_ is set from bytes_, which is declared before it and so is built first; swapping the
    // two members would read an unbuilt vector. Copying is deleted because a copy's pointer_ would
    // still point at the original's bytes.
    explicit TextArgument(std::string_view text)
        : bytes_(ToSystemText(text)), pointer_(bytes_.data()) {}
    TextArgument(const TextArgument &) = delete;
    TextArgument &operator=(const TextArgument &) = delete;

    // The library receives the address of pointer_ and may point it at another text; Back copies
    // whatever pointer_ refers to at that moment.
    const char *const *Reference() const { return &pointer_; }
    std::string Back() const { return FromSystemText(pointer_); }

  private:
    std::vector<char> bytes_;
    const char *pointer_;
};

// Where each field of CompanyRecord lies in the block, from the layout.
constexpr std::size_t kTextSize = sizeof(const char *);
constexpr std::size_t kFlagSize = sizeof(int16_t);
constexpr std::size_t kNameAt = 0;
constexpr std::size_t kText2At = kNameAt + kTextSize;
constexpr std::size_t kText3At = kText2At + kTextSize;
constexpr std::size_t kText4At = kText3At + kTextSize;
constexpr std::size_t kFlag5At = kText4At + kTextSize;
constexpr std::size_t kFlag6At = kFlag5At + kFlagSize;
constexpr std::size_t kText7At = kFlag6At + kFlagSize;
// With 8-byte pointers the offsets are 0, 8, 16, 24, 32, 34 and 36, so the block must be 44 bytes;
// a layout change that moves any field breaks the build here.
static_assert(kText7At + kTextSize == CompanyRecordBlockSize);

struct TextField {
    std::size_t offset;
    std::string CompanyRecord::*field;
};
// Each entry pairs a block offset with its text field; RecordArgument keeps texts_[i] for entry i,
// so the order of this array also orders its copies.
constexpr std::array<TextField, 5> kTextFields = {{
    {kNameAt, &CompanyRecord::Name},
    {kText2At, &CompanyRecord::Text2},
    {kText3At, &CompanyRecord::Text3},
    {kText4At, &CompanyRecord::Text4},
    {kText7At, &CompanyRecord::Text7},
}};

struct FlagField {
    std::size_t offset;
    int16_t CompanyRecord::*field;
};
constexpr std::array<FlagField, 2> kFlagFields = {{
    {kFlag5At, &CompanyRecord::Flag5},
    {kFlag6At, &CompanyRecord::Flag6},
}};

// The record argument: the 8-bit copies of its texts and the packed block
// that refers to them. The block is filled and read by offsets, so it needs
// no alignment and no struct mirrors it.
class RecordArgument {
  public:
    // Each text is copied first and its buffer's address written afterwards, so the pointer refers
    // to the vector stored in texts_, which is never resized later.
    explicit RecordArgument(const CompanyRecord &record) {
        for (std::size_t i = 0; i < kTextFields.size(); ++i) {
            texts_[i] = ToSystemText(record.*kTextFields[i].field);
            const char *pointer = texts_[i].data();
            std::memcpy(block_.data() + kTextFields[i].offset, &pointer, kTextSize);
        }
        for (const FlagField &flag : kFlagFields) {
            const int16_t value = record.*flag.field;
            std::memcpy(block_.data() + flag.offset, &value, kFlagSize);
        }
    }
    RecordArgument(const RecordArgument &) = delete;
    RecordArgument &operator=(const RecordArgument &) = delete;

    const void *Block() const { return block_.data(); }
    void *Block() { return block_.data(); }

    // Every field takes what the block holds now.
    void CopyBackTo(CompanyRecord &record) const {
        // Reads back the pointers the library left; a pointer it did not change yields the same
        // text that was passed in.
        for (const TextField &text : kTextFields) {
            const char *pointer;
            std::memcpy(&pointer, block_.data() + text.offset, kTextSize);
            record.*text.field = FromSystemText(pointer);
        }
        for (const FlagField &flag : kFlagFields) {
            int16_t value;
            std::memcpy(&value, block_.data() + flag.offset, kFlagSize);
            record.*flag.field = value;
        }
    }

  private:
    std::array<std::vector<char>, kTextFields.size()> texts_;
    // Zero-initialized, so no byte of the block is left undefined.
    std::array<unsigned char, CompanyRecordBlockSize> block_{};
};

}  // namespace

// The separator is always inserted: ("/opt/lib", '/', "x.so") gives "/opt/lib/x.so", but a
// directory ending in '/' gives a doubled separator.
std::string JoinPath(std::string_view directory, char separator, std::string_view name) {
    std::string path(directory);
    path += separator;
    path += name;
    return path;
}

// Nothing is loaded here; the library is loaded by the first operation that needs it.
Module1::Module1(std::string library_dir, char separator, std::unique_ptr<StoreLibrary> library)
    : library_dir_(std::move(library_dir)), separator_(separator), library_(std::move(library)) {}

// Conversion to and from the library's encoding is left entirely to the StoreLibrary.
std::string Module1::ToLibrary(std::string_view text) const {
    return library_->ToLibraryText(std::string(text));
}

std::string Module1::FromLibrary(const std::string &text) const {
    return library_->FromLibraryText(text);
}

// The library is loaded once, on the first binding of any operation, and each slot caches its
// function, so Lookup runs once per operation. If Lookup throws, the slot stays null and the next
// call tries again without loading a second time.
template <typename Operation>
Operation Module1::Bound(Operation &slot, const char *name) {
    if (slot == nullptr) {
        if (!loaded_) {
            library_->Load(JoinPath(library_dir_, separator_, library_->FileName()));
            loaded_ = true;
        }
        slot = reinterpret_cast<Operation>(library_->Lookup(name));
    }
    return slot;
}

int16_t Module1::VmxKill(std::string &store) {
    const VmxKillFn operation = Bound(kill_, "VmxKill");
    TextArgument store_text(ToLibrary(store));
    const int16_t result = operation(store_text.Reference());
    // The library may have changed the text, so the caller's string takes it back, converted from
    // the library's encoding.
    store = FromLibrary(store_text.Back());
    LastStoreResult = result;
    return result;
}

int16_t Module1::VmxCreate(std::string &store, int16_t key_kind, int32_t page_size,
                           int16_t reserved1, int16_t reserved2, std::string_view layout) {
    const VmxCreateFn operation = Bound(create_, "VmxCreate");
    // The numbers are copied into locals, so the library receives addresses of temporaries, never
    // of the caller's variables.
    int16_t key_kind_value = key_kind;
    int32_t page_size_value = page_size;
    int16_t reserved1_value = reserved1;
    int16_t reserved2_value = reserved2;
    TextArgument store_text(ToLibrary(store));
    TextArgument layout_text(ToLibrary(layout));
    const int16_t result = operation(store_text.Reference(), &key_kind_value, &page_size_value,
                                     &reserved1_value, &reserved2_value, layout_text.Reference());
    store = FromLibrary(store_text.Back());
    LastStoreResult = result;
    return result;
}

int16_t Module1::VmxOpen(std::string &store, int16_t flags, int16_t access, int32_t &handle) {
    const VmxOpenFn operation = Bound(open_, "VmxOpen");
    int16_t flags_value = flags;
    int16_t access_value = access;
    TextArgument store_text(ToLibrary(store));
    // The handle is passed as the caller's own variable, so the library writes the new handle
    // straight into it.
    const int16_t result = operation(store_text.Reference(), &flags_value, &access_value, &handle);
    store = FromLibrary(store_text.Back());
    LastStoreResult = result;
    return result;
}

int16_t Module1::VmxPut(int32_t &handle, std::string_view constant_key,
                        rebuild::CompanyRecord &record, int16_t mode) {
    // A constant key is sent but not written back; the other overload copies into the caller's key
    // whatever text the library left.
    return Put(handle, constant_key, nullptr, record, mode);
}

int16_t Module1::VmxPut(int32_t &handle, std::string &variable_key, rebuild::CompanyRecord &record,
                        int16_t mode) {
    return Put(handle, variable_key, &variable_key, record, mode);
}

int16_t Module1::Put(int32_t &handle, std::string_view key, std::string *variable_key,
                     rebuild::CompanyRecord &record, int16_t mode) {
    const VmxPutFn operation = Bound(put_, "VmxPut");
    int16_t mode_value = mode;
    // Keys pass as the bytes given, with no conversion through ToLibrary, and the key written back
    // is likewise not converted.
    TextArgument key_text(key);
    RecordArgument record_block(record);
    const int16_t result =
        operation(&handle, key_text.Reference(), record_block.Block(), &mode_value);
    // The record is copied back whatever the result, so after a failed put it holds whatever texts
    // and flags the block refers to.
    record_block.CopyBackTo(record);
    if (variable_key != nullptr) *variable_key = key_text.Back();
    LastStoreResult = result;
    return result;
}

int16_t Module1::VmxClose(int32_t &handle) {
    const VmxCloseFn operation = Bound(close_, "VmxClose");
    const int16_t result = operation(&handle);
    LastStoreResult = result;
    return result;
}

int16_t Module1::VmxRename(std::string &from, std::string &to) {
    const VmxRenameFn operation = Bound(rename_, "VmxRename");
    TextArgument from_text(ToLibrary(from));
    TextArgument to_text(ToLibrary(to));
    const int16_t result = operation(from_text.Reference(), to_text.Reference());
    from = FromLibrary(from_text.Back());
    to = FromLibrary(to_text.Back());
    LastStoreResult = result;
    return result;
}

int16_t Module1::VmxVerify(std::string &store) {
    const VmxVerifyFn operation = Bound(verify_, "VmxVerify");
    TextArgument store_text(ToLibrary(store));
    int32_t records = 0;
    // The library gets a 512-byte buffer and its size for its message.
    std::array<char, 512> message{};
    int32_t message_size = static_cast<int32_t>(message.size());
    const int16_t result =
        operation(store_text.Reference(), &records, message.data(), &message_size);
    store = FromLibrary(store_text.Back());
    message.back() = '\0';  // whatever the library wrote
    // A zero result clears any message from an earlier verify; any other result keeps the
    // library's text, converted.
    VerifyMessage = result == 0 ? std::string() : FromLibrary(std::string(message.data()));
    LastStoreResult = result;
    return result;
}

}  // namespace rebuild

namespace rebuild {

// Works as VmxVerify does, with the flags also passed through a local copy.
int16_t Module1::VmxVerifyEx(std::string &store, int16_t flags) {
    const VmxVerifyExFn operation = Bound(verify_ex_, "VmxVerifyEx");
    TextArgument store_text(ToLibrary(store));
    int16_t flags_value = flags;
    int32_t records = 0;
    std::array<char, 512> message{};
    int32_t message_size = static_cast<int32_t>(message.size());
    const int16_t result =
        operation(store_text.Reference(), &flags_value, &records, message.data(), &message_size);
    store = FromLibrary(store_text.Back());
    message.back() = '\0';
    VerifyMessage = result == 0 ? std::string() : FromLibrary(std::string(message.data()));
    LastStoreResult = result;
    return result;
}

// The record and key are changed only on VMX_OK; on any other result both keep their previous
// values.
int16_t Module1::Read(int16_t (*operation)(const int32_t *, const char **, void *), int32_t &handle,
                      std::string &key, rebuild::CompanyRecord &record) {
    // The library fills the block with texts of its own: the program's
    // copies are not read, only replaced.
    RecordArgument record_block(record);
    const char *key_text = nullptr;
    const int16_t result = operation(&handle, &key_text, record_block.Block());
    if (result == VMX_OK) {
        record_block.CopyBackTo(record);
        // The key is copied at once into the caller's string, without conversion from the
        // library's encoding, since the text belongs to the library.
        key = key_text != nullptr ? std::string(key_text) : std::string();
    }
    LastStoreResult = result;
    return result;
}

int16_t Module1::VmxFirst(int32_t &handle, std::string &key, rebuild::CompanyRecord &record) {
    return Read(Bound(first_, "VmxFirst"), handle, key, record);
}

int16_t Module1::VmxNext(int32_t &handle, std::string &key, rebuild::CompanyRecord &record) {
    return Read(Bound(next_, "VmxNext"), handle, key, record);
}

int16_t Module1::VmxDelete(int32_t &handle, std::string &key) {
    const VmxDeleteFn operation = Bound(delete_, "VmxDelete");
    TextArgument key_text(key);
    const int16_t result = operation(&handle, key_text.Reference());
    key = key_text.Back();
    LastStoreResult = result;
    return result;
}

int16_t Module1::VmxInfo(int32_t &handle, StoreInfo &info) {
    const VmxInfoFn operation = Bound(info_, "VmxInfo");
    // Zeroed first, and the caller's info changes only on VMX_OK; the record count the library
    // gives is not copied into it.
    VmxStoreInfo raw{};
    const int16_t result = operation(&handle, &raw);
    if (result == VMX_OK) {
        info.layout = raw.layout != nullptr ? FromLibrary(raw.layout) : std::string();
        info.format_version = raw.format_version;
        info.clean = raw.clean != 0;
    }
    LastStoreResult = result;
    return result;
}

// Binds all twelve operations up front, so a missing operation shows as Lookup's failure before
// any store call is made; slots already bound are left as they are.
void Module1::BindAll() {
    Bound(kill_, "VmxKill");
    Bound(create_, "VmxCreate");
    Bound(open_, "VmxOpen");
    Bound(put_, "VmxPut");
    Bound(close_, "VmxClose");
    Bound(rename_, "VmxRename");
    Bound(verify_, "VmxVerify");
    Bound(verify_ex_, "VmxVerifyEx");
    Bound(first_, "VmxFirst");
    Bound(next_, "VmxNext");
    Bound(delete_, "VmxDelete");
    Bound(info_, "VmxInfo");
}

}  // namespace rebuild
