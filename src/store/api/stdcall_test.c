/* The library as the suite's 32-bit programs use it: vbis4032.dll loaded by
 * name, each function found by its plain name with GetProcAddress and called
 * through a pointer that the program declares stdcall itself (this file does
 * not include vbis4032.h), every argument by reference, and the record as a
 * 24-byte block filled field by field: four 32-bit text references, two
 * 16-bit integers, one more text reference.
 *
 * Around every call the stack pointer is read: a function of another
 * convention than the caller's leaves it moved (a cdecl function called as
 * stdcall leaves the arguments' bytes on the stack), which an optimised
 * caller does not survive for long. The reads go to globals, which the
 * compiler addresses absolutely, so a moved stack pointer cannot hide its
 * own measure; the test is built without deferred pops, so the compiler's
 * own adjustments all lie outside the two reads.
 *
 *   stdcall_test DIRECTORY
 *
 * Prints one line per call and "stdcall_test: ok" when everything held. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#if !defined(_WIN32) || defined(_WIN64) || !defined(__i386__)
#error "a test of the 32-bit Windows library"
#endif

typedef int16_t(__stdcall *KillFn)(const char *const *store);
typedef int16_t(__stdcall *CreateFn)(const char *const *store, const int16_t *key_kind,
                                     const int32_t *page_size, const int16_t *reserved1,
                                     const int16_t *reserved2, const char *const *layout);
typedef int16_t(__stdcall *OpenFn)(const char *const *store, const int16_t *flags,
                                   const int16_t *access, int32_t *handle);
typedef int16_t(__stdcall *PutFn)(const int32_t *handle, const char *const *key, const void *record,
                                  const int16_t *mode);
typedef int16_t(__stdcall *CloseFn)(const int32_t *handle);
typedef int16_t(__stdcall *GetFn)(const int32_t *handle, const char *const *key, void *record);
typedef int16_t(__stdcall *CountFn)(const int32_t *handle, int32_t *count);
typedef int16_t(__stdcall *RecordSizeFn)(const int32_t *handle, int32_t *size);
typedef int16_t(__stdcall *VersionFn)(const char **version);
typedef const char *(__stdcall *ResultTextFn)(int16_t result);

static int failures = 0;
static volatile uintptr_t esp_before, esp_after;

/* Calls `call`, an expression calling through one of the pointers, into
 * `result`, and reports the result and how far the stack pointer moved. */
#define STDCALL(result, name, call)                                                         \
    do {                                                                                    \
        __asm__ volatile("movl %%esp, %0" : "=m"(esp_before));                              \
        result = call;                                                                      \
        __asm__ volatile("movl %%esp, %0" : "=m"(esp_after));                               \
        long moved_ = (long)(esp_after - esp_before);                                       \
        printf("%-14s result %-3d stack pointer moved by %ld bytes\n", name, (int)(result), \
               moved_);                                                                     \
        if (moved_ != 0) {                                                                  \
            printf("FAIL %s: the stack pointer moved by %ld bytes\n", name, moved_);        \
            ++failures;                                                                     \
        }                                                                                   \
    } while (0)

#define CHECK(condition)                                        \
    do {                                                        \
        if (!(condition)) {                                     \
            printf("FAIL line %d: %s\n", __LINE__, #condition); \
            ++failures;                                         \
        }                                                       \
    } while (0)

/* A function of any type; each is converted to its own before the call. */
typedef void (*AnyFunction)(void);

static AnyFunction find(HMODULE library, const char *name) {
    FARPROC address = GetProcAddress(library, name);
    if (address == NULL) {
        printf("FAIL: no function %s in vbis4032.dll (error %lu)\n", name, GetLastError());
        ++failures;
    }
    return (AnyFunction)address;
}

/* The record block of the layout "x40$,$,$,$,%,%,$" with 32-bit references:
 * Name 0, Text2 4, Text3 8, Text4 12, Flag5 16, Flag6 18, Text7 20. */
enum { kBlockSize = 24 };

static void put_text(unsigned char *block, int offset, const char *text) {
    memcpy(block + offset, &text, 4);
}

static void put_flag(unsigned char *block, int offset, int16_t value) {
    memcpy(block + offset, &value, 2);
}

static const char *text_at(const unsigned char *block, int offset) {
    const char *text;
    memcpy(&text, block + offset, 4);
    return text;
}

static int16_t flag_at(const unsigned char *block, int offset) {
    int16_t value;
    memcpy(&value, block + offset, 2);
    return value;
}

static void fill(unsigned char *block, const char *name, int16_t flag) {
    /* Past the block, a guard: the library must read and write 24 bytes. */
    memset(block, 0x5A, kBlockSize + 8);
    put_text(block, 0, name);
    put_text(block, 4, "");
    put_text(block, 8, "");
    put_text(block, 12, "");
    put_flag(block, 16, flag);
    put_flag(block, 18, flag);
    put_text(block, 20, "");
}

static int guard_intact(const unsigned char *block) {
    for (int i = kBlockSize; i < kBlockSize + 8; ++i)
        if (block[i] != 0x5A) return 0;
    return 1;
}

int main(int argc, char **argv) {
    _Static_assert(sizeof(void *) == 4, "32-bit references");
    if (argc != 2) {
        printf("usage: stdcall_test DIRECTORY\n");
        return 2;
    }
    CreateDirectoryA(argv[1], NULL);
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s\\temp", argv[1]);

    /* By name, as the suite loads it: the one beside this program. */
    HMODULE library = LoadLibraryA("vbis4032.dll");
    if (library == NULL) {
        printf("FAIL: vbis4032.dll does not load (error %lu)\n", GetLastError());
        return 1;
    }
    KillFn kill = (KillFn)find(library, "VmxKill");
    CreateFn create = (CreateFn)find(library, "VmxCreate");
    OpenFn open = (OpenFn)find(library, "VmxOpen");
    PutFn put = (PutFn)find(library, "VmxPut");
    CloseFn close = (CloseFn)find(library, "VmxClose");
    GetFn get = (GetFn)find(library, "VmxGet");
    CountFn count = (CountFn)find(library, "VmxCount");
    RecordSizeFn record_size = (RecordSizeFn)find(library, "VmxRecordSize");
    VersionFn version = (VersionFn)find(library, "VmxVersion");
    ResultTextFn result_text = (ResultTextFn)find(library, "VmxResultText");
    /* The decorated names are not what the suite looks for, and not there. */
    CHECK(GetProcAddress(library, "VmxKill@4") == NULL);
    CHECK(GetProcAddress(library, "_VmxKill@4") == NULL);
    if (failures != 0) return 1;

    const char *store = path;
    const char *layout = "x40$,$,$,$,%,%,$";
    int16_t key_kind = 2, zero16 = 0, access = 3, read_access = 1, mode = 0;
    int32_t page_size = 0, handle = 0, records = 0, size = 0;
    unsigned char block[kBlockSize + 8];
    const char *key;
    const char *text = NULL;
    int16_t result;

    STDCALL(result, "VmxKill", kill(&store)); /* whatever an earlier run left */
    CHECK(result == 0 || result == 1);
    STDCALL(result, "VmxKill", kill(&store));
    CHECK(result == 1); /* not found */
    STDCALL(result, "VmxCreate", create(&store, &key_kind, &page_size, &zero16, &zero16, &layout));
    CHECK(result == 0);
    STDCALL(result, "VmxOpen", open(&store, &zero16, &access, &handle));
    CHECK(result == 0 && handle != 0);
    STDCALL(result, "VmxRecordSize", record_size(&handle, &size));
    CHECK(result == 0 && size == kBlockSize);

    /* A placeholder, then the company under the same key, then another. */
    key = "YY";
    fill(block, "", 0);
    STDCALL(result, "VmxPut", put(&handle, &key, block, &mode));
    CHECK(result == 0);
    fill(block, "Azienda di prova", 1);
    STDCALL(result, "VmxPut", put(&handle, &key, block, &mode));
    CHECK(result == 0);
    CHECK(guard_intact(block));
    CHECK(strcmp(text_at(block, 0), "Azienda di prova") == 0 && flag_at(block, 16) == 1);
    key = "AD";
    fill(block, "AD", 1);
    put_text(block, 20, "settimo");
    STDCALL(result, "VmxPut", put(&handle, &key, block, &mode));
    CHECK(result == 0);
    STDCALL(result, "VmxClose", close(&handle));
    CHECK(result == 0);

    /* Read back: each field where the block says it is. */
    STDCALL(result, "VmxOpen", open(&store, &zero16, &read_access, &handle));
    CHECK(result == 0);
    STDCALL(result, "VmxCount", count(&handle, &records));
    CHECK(result == 0 && records == 2);
    key = "YY";
    memset(block, 0x5A, sizeof block);
    STDCALL(result, "VmxGet", get(&handle, &key, block));
    CHECK(result == 0);
    CHECK(guard_intact(block));
    CHECK(strcmp(text_at(block, 0), "Azienda di prova") == 0);
    CHECK(strcmp(text_at(block, 4), "") == 0 && strcmp(text_at(block, 8), "") == 0);
    CHECK(strcmp(text_at(block, 12), "") == 0 && strcmp(text_at(block, 20), "") == 0);
    CHECK(flag_at(block, 16) == 1 && flag_at(block, 18) == 1);
    key = "AD";
    STDCALL(result, "VmxGet", get(&handle, &key, block));
    CHECK(result == 0);
    CHECK(strcmp(text_at(block, 0), "AD") == 0 && strcmp(text_at(block, 20), "settimo") == 0);
    key = "ZZ";
    STDCALL(result, "VmxGet", get(&handle, &key, block));
    CHECK(result == 1);
    STDCALL(result, "VmxClose", close(&handle));
    CHECK(result == 0);
    /* A closed handle: refused, and the stack as before all the same. */
    STDCALL(result, "VmxClose", close(&handle));
    CHECK(result == 5);

    STDCALL(result, "VmxVersion", version(&text));
    CHECK(result == 0 && text != NULL && strchr(text, '.') != NULL);
    /* The one function with a value argument (16 bits, one stack slot). */
    __asm__ volatile("movl %%esp, %0" : "=m"(esp_before));
    text = result_text(1);
    __asm__ volatile("movl %%esp, %0" : "=m"(esp_after));
    printf("%-14s \"%s\" stack pointer moved by %ld bytes\n", "VmxResultText", text,
           (long)(esp_after - esp_before));
    CHECK(esp_after == esp_before && strcmp(text, "not found") == 0);

    STDCALL(result, "VmxKill", kill(&store));
    CHECK(result == 0);
    STDCALL(result, "VmxKill", kill(&store));
    CHECK(result == 1);

    FreeLibrary(library);
    if (failures != 0) {
        printf("stdcall_test: %d failures\n", failures);
        return 1;
    }
    printf("stdcall_test: ok\n");
    return 0;
}
