/*
 * vbis4032: an embedded indexed-record store.
 *
 * A store is named by a path without extension, P, and is exactly the four
 * files P.isd, P.isl, P.isf and P.ism. The files hold no name or path, so the
 * four files copied or renamed under another base name are the same store.
 * Records are kept in ascending byte order of their keys; each record has the
 * fields that the store's layout text declares (see VmxCreate).
 *
 * Rules every function follows:
 *  - Every argument is passed by reference: the function receives the address
 *    of the value. A text is a reference to a NUL-terminated 8-bit text
 *    (`const char *const *`). No function changes a text or record it is given.
 *  - Every function returns a signed 16-bit result: VMX_OK (0) or one of the
 *    VMX_* codes below. The codes are stable; new ones may be added.
 *  - A null reference where a value is required gives VMX_BAD_ARGUMENT, and
 *    nothing is changed.
 *  - Handles are opaque non-zero 32-bit integers, negative ones included.
 *    Any value that is not the handle of an open store (never opened,
 *    already closed, garbage) gives VMX_BAD_HANDLE. A closed handle does
 *    not name a store again before 2^32 - 1 further opens in the process.
 *  - Thread safety: the functions may be called from several threads, but one
 *    handle must be used by one thread at a time. Calls on different stores
 *    run at once: a call never waits for another store's work (a verify, a
 *    salvage, an open, a disk read) beyond the time to take a lock.
 *  - fork: a child made by fork (without exec) does not share its parent's
 *    stores. Every handle it inherited answers VMX_BAD_HANDLE in the child;
 *    the child's first call drops what it inherited of them (cached pages
 *    unwritten, descriptors closed) without writing a byte of the parent's
 *    stores or releasing a lock the parent holds. The child's own stores,
 *    opened after the fork, work as in any process. Fork while no other
 *    thread of the process is inside a function of this library.
 *  - Memory: every store open in the process shares one page cache. It grows
 *    with the stores open, up to the size of their tree files (.isd and .isl),
 *    at least 48 MiB and at most a quarter of the machine's memory (512 MiB
 *    at most in a 32-bit process). The environment variable VBIS4032_CACHE_MB
 *    (a whole number of MiB, 1 or more), read when the process first opens a
 *    store, fixes its size instead.
 *  - Texts returned by the library (record fields, keys, the layout) belong to
 *    the handle. They stay valid until the next call with that handle, and at
 *    most until VmxClose; copy them to keep them.
 *
 * The record block. A record is handed over as a block of fields laid out in
 * the order of the layout text, with no padding between them: each "$" field
 * is a text reference (`const char *`, the platform's pointer width P), each
 * "%" field a native 16-bit integer (int16_t). A field's offset is the sum of
 * the widths of the fields before it: P for each "$", 2 for each "%". The
 * library reads and writes the block by byte offsets, so the block needs no
 * particular alignment. VmxRecordSize tells its size.
 *
 * A plain C struct of the same fields is NOT such a block: the compiler pads
 * a pointer that follows an odd number of integers to its alignment. For the
 * registry's layout "x40$,$,$,$,%,%,$" the block is 5 * P + 4 bytes, 44 on a
 * 64-bit platform (24 on a 32-bit one), where an ordinary struct would take
 * 48; VmxRegistryRecord below is that block as a packed struct:
 *
 *   field   Name  Text2  Text3  Text4  Flag5  Flag6  Text7   size
 *   offset  0     P      2P     3P     4P     4P+2   4P+4    5P+4
 *   64-bit  0     8      16     24     32     34     36      44
 *
 * Read a packed struct's pointer fields by their names (the compiler then
 * reads them unaligned where needed), never through a pointer to the field.
 */
#ifndef VBIS4032_H
#define VBIS4032_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(VBIS_BUILDING_LIBRARY)
#define VBIS_EXPORT __declspec(dllexport)
#elif defined(VBIS_STATIC)
/* A program linked with the library's code itself rather than the DLL. */
#define VBIS_EXPORT
#else
#define VBIS_EXPORT __declspec(dllimport)
#endif
#else
#define VBIS_EXPORT __attribute__((visibility("default")))
#endif

/* The calling convention of every function: stdcall on 32-bit Windows, where
 * the suite's programs declare the functions of a library they load by name
 * that way (the function removes its arguments from the stack); the
 * system's one convention elsewhere. The library exports the plain names
 * ("VmxKill", not "_VmxKill@4"), so GetProcAddress finds them by name on
 * every system. A program that calls through its own function pointers
 * declares them with it: int16_t (VMX_CALL *kill)(const char *const *). */
#if defined(_WIN32) && !defined(_WIN64)
#define VMX_CALL __stdcall
#else
#define VMX_CALL
#endif

#if defined(_MSC_VER)
#define VMX_PACKED_BEGIN __pragma(pack(push, 1))
#define VMX_PACKED_END __pragma(pack(pop))
#define VMX_PACKED
#else
#define VMX_PACKED_BEGIN
#define VMX_PACKED_END
#define VMX_PACKED __attribute__((packed))
#endif

/* The version of this header; VmxVersion tells that of the library loaded. */
#define VMX_VERSION "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* The record block of the registry's layout "x40$,$,$,$,%,%,$" (see above). */
VMX_PACKED_BEGIN
typedef struct VMX_PACKED VmxRegistryRecord {
    const char *Name;
    const char *Text2;
    const char *Text3;
    const char *Text4;
    int16_t Flag5;
    int16_t Flag6;
    const char *Text7;
} VmxRegistryRecord;
VMX_PACKED_END

/* Results. */
enum {
    /* The call did what it was asked to do. */
    VMX_OK = 0,
    /* The store does not exist, or no record has that key, or an iteration
     * has no further record. */
    VMX_NOT_FOUND = 1,
    /* VmxCreate or VmxRename: a file of the target store exists already.
     * VmxPut with mode 1: the key is present already. */
    VMX_EXISTS = 2,
    /* The store is open for writing (by this or another process), or open
     * for reading while a writer asks for it: it was not opened, killed or
     * renamed. */
    VMX_IN_USE = 3,
    /* An argument is not acceptable: a null reference, a bad layout text,
     * an unknown mode or creation argument, an empty or over-long key, a
     * record whose texts are missing or too long to store. */
    VMX_BAD_ARGUMENT = 4,
    /* The handle is not the handle of an open store. */
    VMX_BAD_HANDLE = 5,
    /* VmxPut or VmxDelete on a handle opened for reading only. */
    VMX_READ_ONLY = 6,
    /* The operating system reported an input/output error. A write session
     * that meets one is ended: later calls on its handle return the same
     * result, VmxClose releases it, and the store keeps the records of its
     * last completed VmxClose, intact (or the session's own, when VmxClose
     * failed after its commit was written: see VmxClose). Once the cause is
     * dealt with, the next VmxOpen (no flag needed) finds them; VmxInfo
     * tells the store is not clean until a write session closes. */
    VMX_IO_ERROR = 7,
    /* The disk is full. The store is left as for VMX_IO_ERROR: free some
     * space, then open it again. */
    VMX_NO_SPACE = 8,
    /* A file of the store is damaged, truncated, missing or belongs to
     * another store, or is not a regular file (a FIFO, device, socket or
     * directory, which the library never opens as a store file). Nothing
     * is changed. */
    VMX_CORRUPT = 9,
    /* One of the two commit slots in .ism does not read (in format version
     * 3, neither of that slot's two copies reads: damage, since a power cut
     * tears one copy at most). A commit cut short by a crash (its VmxClose
     * never returned) and a newest commit damaged at rest leave the same
     * bytes, so the slot that still reads may be older than the last
     * completed VmxClose: it is not taken in silence. VmxOpen with the
     * VMX_OPEN_RECOVER flag opens its records. (A write session that never
     * ended, its program or machine stopped before VmxClose, is not this:
     * see VmxOpen.) */
    VMX_NOT_CLOSED = 10,
    /* The files were written by a format version this library does not
     * read. */
    VMX_BAD_VERSION = 11,
    /* Out of memory, or too many stores open at once in this process. */
    VMX_NO_RESOURCES = 12,
    /* The operating system refused access to a file of the store or to its
     * directory: the user may not read, write, create, remove or rename it,
     * or the file system is read-only (the message says so). The store is
     * left as for VMX_IO_ERROR. */
    VMX_PERMISSION_DENIED = 13
};

/* Keys are 1 to VMX_KEY_MAX bytes, compared as unsigned bytes: "yy" and "YY"
 * are different keys. A layout may set a lower maximum. */
#define VMX_KEY_MAX 255

/* VmxOpen's access argument (the third). */
#define VMX_ACCESS_READ 1      /* reading only; several readers may share */
#define VMX_ACCESS_READWRITE 3 /* reading and writing; one writer, no reader */

/* VmxOpen's flags argument (the second): 0 or VMX_OPEN_RECOVER. */
#define VMX_OPEN_RECOVER                                 \
    1 /* open a store one of whose commit slots does not \
         read (VMX_NOT_CLOSED) at the slot that reads */

/* VmxPut's mode argument (the fourth). */
#define VMX_PUT_UPSERT 0 /* add the record, or replace the one under its key */
#define VMX_PUT_INSERT 1 /* add only: VMX_EXISTS if the key is present */
#define VMX_PUT_UPDATE 2 /* replace only: VMX_NOT_FOUND if it is absent */

/* Deletes the four files of the store `store`.
 * VMX_NOT_FOUND if none of them exists (nothing changes); VMX_IN_USE if the
 * store is open anywhere (nothing is deleted). Files that are present are
 * deleted even when others are missing or damaged, or are not regular
 * files (removed without being opened), so a broken store can always be
 * removed. */
VBIS_EXPORT int16_t VMX_CALL VmxKill(const char *const *store);

/* Creates a new, empty store `store` whose records follow `layout`.
 *
 * layout: items "$" (a text) and "%" (a 16-bit integer) separated by commas,
 *   1 to 255 items, nothing else (no spaces). The first item may carry the
 *   prefix "x" and a decimal number from 1 to 255: the store's maximum key
 *   length in bytes ("x40$,..." accepts keys of 1 to 40 bytes). Without it
 *   the maximum is VMX_KEY_MAX.
 * key_kind: 2, keys are byte texts compared as unsigned bytes (the only kind).
 * page_size: 0 for the default of 4096 bytes, or a power of two from 1024 to
 *   32768. A record, key included, may take at most a quarter of a page.
 * format_version: 0 for the version new stores are written in (3), or 1, 2
 *   or 3 for that version: a store that older copies of the library read
 *   (version 1 and 2 stores do not name the generation of each page, so a
 *   page of an older state of the store goes unseen in them).
 * reserved: 0.
 *
 * VMX_EXISTS if any of the four files exists (nothing changes);
 * VMX_BAD_ARGUMENT for anything else than the above (no file is created).
 * On any failure no file of the store is left behind. Creation is
 * exclusive: of several threads or processes creating one name at once,
 * one gets VMX_OK and an empty store, every other VMX_EXISTS. Create, kill
 * and rename of one name wait for one another; while one works, a file
 * P.ism.lock marks the name (removed when it is done). One left by a
 * process that stopped meanwhile holds no lock and is harmless: the next
 * create, kill or rename of the name (from or to it) removes it, with what
 * a create stopped there left. */
VBIS_EXPORT int16_t VMX_CALL VmxCreate(const char *const *store, const int16_t *key_kind,
                                       const int32_t *page_size, const int16_t *format_version,
                                       const int16_t *reserved, const char *const *layout);

/* Opens the store `store` and places its handle in *handle (set to 0 on any
 * failure).
 * flags: 0, or VMX_OPEN_RECOVER.
 * access: VMX_ACCESS_READ or VMX_ACCESS_READWRITE.
 * A store whose last write session did not end (its program or machine
 * stopped before VmxClose, or VmxClose failed) opens at the state of its
 * last completed VmxClose: that session's changes were never committed and
 * are gone. VmxInfo tells it (clean is 0) until a write session closes.
 * A store open for writing is locked (an advisory lock on its files): a
 * second writer or a reader, in any process, gets VMX_IN_USE; so does a
 * writer while readers hold it. */
VBIS_EXPORT int16_t VMX_CALL VmxOpen(const char *const *store, const int16_t *flags,
                                     const int16_t *access, int32_t *handle);

/* Stores the record block `record` under `key`, as `mode` says (0: add or
 * replace, the later record under a key wins). */
VBIS_EXPORT int16_t VMX_CALL VmxPut(const int32_t *handle, const char *const *key,
                                    const void *record, const int16_t *mode);

/* Closes the store. For a handle open for writing, from the moment VmxClose
 * returns VMX_OK the four files hold every record put, complete and durable
 * on disk. On a failure the handle is released all the same and the store
 * holds, intact, the records of its last completed VmxClose, or those of
 * this session when the failure came after its commit reached the disk (a
 * failed sync of the commit, or of the commit's second copy in format
 * version 3); the next VmxOpen finds whichever it is (see VMX_IO_ERROR). */
VBIS_EXPORT int16_t VMX_CALL VmxClose(const int32_t *handle);

/* The read side. */

/* Fills the record block `record` with the record under `key`; its texts
 * belong to the handle (see above). VMX_NOT_FOUND if there is none. */
VBIS_EXPORT int16_t VMX_CALL VmxGet(const int32_t *handle, const char *const *key, void *record);

/* Iteration in ascending key order: VmxFirst gives the first record, each
 * VmxNext the record after the last one given. *key receives the key (a text
 * of the handle's), `record` the fields. VMX_NOT_FOUND past the end. Puts
 * between the calls are allowed; VmxNext carries on after the last key
 * given. */
VBIS_EXPORT int16_t VMX_CALL VmxFirst(const int32_t *handle, const char **key, void *record);
VBIS_EXPORT int16_t VMX_CALL VmxNext(const int32_t *handle, const char **key, void *record);

/* The number of records in the store. */
VBIS_EXPORT int16_t VMX_CALL VmxCount(const int32_t *handle, int32_t *count);

/* The size in bytes of the store's record block. */
VBIS_EXPORT int16_t VMX_CALL VmxRecordSize(const int32_t *handle, int32_t *size);

typedef struct VmxStoreInfo {
    const char *layout;     /* the layout text, a text of the handle's */
    int32_t records;        /* number of records */
    int32_t format_version; /* version of the file format */
    int64_t generation;     /* commits made since the store was created */
    int32_t page_size;      /* bytes per page */
    int16_t key_max;        /* longest key accepted, in bytes */
    int16_t clean;          /* 1 if the last write session ended with VmxClose,
                               0 if it did not (its changes were never
                               committed) */
} VmxStoreInfo;

/* Describes the open store. */
VBIS_EXPORT int16_t VMX_CALL VmxInfo(const int32_t *handle, VmxStoreInfo *info);

/* Reads and checks every page, record and checksum of the store, which must
 * not be open for writing. On VMX_OK *records receives the number of records,
 * and `message`, if not null, an empty text, or a notice of what is wrong
 * that refuses nothing: a copy of a commit slot that does not read beside one
 * that does (a power cut while it was written, or damage), which the next
 * VmxOpen for writing mends. On any other result, if `message` is not null,
 * up to *message_size bytes of it (NUL included) receive a description that
 * names the damaged file. */
VBIS_EXPORT int16_t VMX_CALL VmxVerify(const char *const *store, int32_t *records, char *message,
                                       const int32_t *message_size);

/* Renames the files of store `from` to those of store `to`: the four files,
 * or those of them that exist, so that a broken store can be moved aside as
 * well as killed. VMX_NOT_FOUND if none exists, VMX_IN_USE if `from` is open,
 * VMX_EXISTS if a file of `to` exists, unless it is one that a rename of this
 * same store (the same store id) already moved before it was stopped: then
 * the call finishes that rename. Nothing is ever replaced. On a failure
 * midway the files this call renamed are moved back. VMX_BAD_ARGUMENT if
 * `to` lies on another file system (a store is renamed within one; copy its
 * four files to move it to another) or in a directory that does not exist;
 * VMX_PERMISSION_DENIED on a read-only file system. */
VBIS_EXPORT int16_t VMX_CALL VmxRename(const char *const *from, const char *const *to);

/* A short English text naming a result ("not found"); static, never null. */
VBIS_EXPORT const char *VMX_CALL VmxResultText(int16_t result);

/* Removes the record under `key` from a store open for writing.
 * VMX_NOT_FOUND if no record has that key (nothing changes); VMX_READ_ONLY on
 * a handle open for reading only. Like every change, it is on disk from the
 * next VmxClose that returns VMX_OK. An iteration carries on after the last
 * key it gave, deleted or not. */
VBIS_EXPORT int16_t VMX_CALL VmxDelete(const int32_t *handle, const char *const *key);

/* Places in *version the library's version, "MAJOR.MINOR.PATCH": a static
 * text of the library's, never freed. Compare it with VMX_VERSION to tell
 * the header a program was built with from the library it runs with. */
VBIS_EXPORT int16_t VMX_CALL VmxVersion(const char **version);

/* VmxVerify with VmxOpen's flags: with VMX_OPEN_RECOVER a store one of whose
 * commit slots does not read is checked at the slot that reads. The store is
 * only read, never changed, whatever the flags. */
VBIS_EXPORT int16_t VMX_CALL VmxVerifyEx(const char *const *store, const int16_t *flags,
                                         int32_t *records, char *message,
                                         const int32_t *message_size);

typedef struct VmxStoreStats {
    int32_t pages[4];      /* pages counted by the state in force, headers
                              included: .isd, .isl, .isf, .ism */
    int32_t free_pages[2]; /* pages of .isd and .isl listed free */
    int64_t file_bytes[4]; /* the sizes of the four files as they stand */
    int32_t depth;         /* levels of the tree: 0 empty, 1 one leaf */
    int32_t leaf_pages;    /* leaves (.isd) and branches (.isl) in the tree */
    int32_t branch_pages;
    int64_t leaf_bytes;   /* bytes used in those pages: page headers, */
    int64_t branch_bytes; /* entry slots and entries */
    int64_t records;      /* records counted in the leaves */
} VmxStoreStats;

/* Walks the tree of the open store to describe its pages; a page that does
 * not read gives VMX_CORRUPT. The fill of the leaves is leaf_bytes out of
 * leaf_pages times the page size (VmxInfo). */
VBIS_EXPORT int16_t VMX_CALL VmxStat(const int32_t *handle, VmxStoreStats *stats);

typedef struct VmxSalvageCounts {
    int64_t records_claimed; /* records the source's last commit counts */
    int64_t records_copied;  /* records copied into the new store */
    int64_t records_skipped; /* single records that did not read */
    int64_t pages_skipped;   /* tree pages that did not read */
    int64_t pages_found;     /* leaves below them found by elimination */
} VmxSalvageCounts;

/* Copies every record of store `from` that still reads into `to`, a new
 * store of the same layout and page size. `from` is opened for reading at
 * the state of its last completed VmxClose that reads (as with
 * VMX_OPEN_RECOVER) and is never changed. The walk goes down the tree as VmxVerify does; a tree
 * page that does not read is skipped and noted with the keys below it, a
 * record that does not match the layout is skipped alone. The leaves below a
 * skipped branch are then found by elimination: every page of .isd is either
 * in the tree or listed free, so a sound leaf that is neither reached nor free
 * lies below a skipped page, and its records in the keys lost are taken.
 * Free pages (older copies, deleted records) are never taken.
 *
 * A damaged file header, a free list that does not read or a file shorter
 * than the commit says does not stop it: the pages are read as .ism
 * describes them, each line of the report noting what was passed over
 * (without the free list, leaves outside the tree are not searched).
 *
 * VMX_OK when the copy is made, even if something was skipped: *counts tells
 * what, and if `report` is not null, up to *report_size bytes of it (NUL
 * included) receive one line per thing skipped, each naming the file, the
 * page and the keys lost. Only whole lines are given; when some do not fit,
 * or there were too many to keep, the last line says "... and N more lines
 * left out". Any other result leaves no store `to`: VMX_EXISTS
 * if a file of `to` exists; VMX_CORRUPT, VMX_NOT_FOUND, VMX_IN_USE and the
 * like when `from` cannot be opened at all (a damaged .ism header, no commit
 * slot that reads); the message then goes to `report`. */
VBIS_EXPORT int16_t VMX_CALL VmxSalvage(const char *const *from, const char *const *to,
                                        VmxSalvageCounts *counts, char *report,
                                        const int32_t *report_size);

#ifdef __cplusplus
}
#endif

#endif /* VBIS4032_H */
