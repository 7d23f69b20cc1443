/* The five operations of vbis4032.h from a plain C program, through the
 * shared library: kill, create, open, put, close, then read back. What needs
 * the system's own calls is in c_api_test_posix.c and c_api_test_windows.c. */
#include "c_api_test.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vbis4032.h"

/* Read only at the end of main: a zero count prints the ok line and gives EXIT_SUCCESS, and any
   other value gives EXIT_FAILURE. */
int failures = 0;

/* The registry's record block exactly as the header shows it: the packed
 * struct, whose offsets follow the header's rule. */
_Static_assert(sizeof(VmxRegistryRecord) == 5 * sizeof(const char *) + 2 * sizeof(int16_t),
               "the block has no padding");
/* These offsets allow no padding. With 8-byte pointers, Flag5 sits at 32, Flag6 at 34 and Text7 at
   36, for 44 bytes in all. */
_Static_assert(offsetof(VmxRegistryRecord, Flag5) == 4 * sizeof(const char *), "Flag5");
_Static_assert(offsetof(VmxRegistryRecord, Flag6) == 4 * sizeof(const char *) + 2, "Flag6");
_Static_assert(offsetof(VmxRegistryRecord, Text7) == 4 * sizeof(const char *) + 4, "Text7");

/* The block holds the caller's pointers as they are, so each string must outlive every put of the
   block. Text2 to Text4 are always set empty. */
static VmxRegistryRecord record(const char *name, int16_t flag5, int16_t flag6, const char *text7) {
    VmxRegistryRecord r;
    r.Name = name;
    r.Text2 = "";
    r.Text3 = "";
    r.Text4 = "";
    r.Flag5 = flag5;
    r.Flag6 = flag6;
    r.Text7 = text7;
    return r;
}

/* The child of run_dead_writer: opens the store for writing, puts and
 * deletes, and ends without VmxClose, as a program that is stopped would. */
static int die_writing(const char *store) {
    /* Zero as flags asks for no recovery. Three is the access this test writes with, and one is
       the access it reads with. */
    int16_t zero = 0, three = 3;
    int32_t handle = 0;
    /* Each failing step ends the child with its own nonzero code, and only a run where every step
       succeeded returns 0. */
    if (VmxOpen(&store, &zero, &three, &handle) != VMX_OK) return 2;
    VmxRegistryRecord block = record("never committed", 0, 0, "");
    /* Keys n0 to n499 fit the 16-byte buffer. None of these puts may show up in the store once the
       child is gone. */
    for (int i = 0; i < 500; ++i) {
        char name[16];
        const char *key = name;
        snprintf(name, sizeof name, "n%d", i);
        if (VmxPut(&handle, &key, &block, &zero) != VMX_OK) return 3;
    }
    /* This delete can succeed only because main put YY before the child ran. */
    const char *key = "YY";
    if (VmxDelete(&handle, &key) != VMX_OK) return 4;
    return 0;
}

/* A writer that died before VmxClose leaves the last completed state, which
 * a plain open, for reading or writing, and a plain verify find; the store
 * reads as not clean until a session closes. */
static void check_dead_writer(const char *dir, const char *store, int32_t records) {
    int16_t zero = 0, one = 1, three = 3;
    int32_t handle = 0, count = 0, message_size = 256;
    char message[256];
    VmxStoreInfo info;
    /* After the writer is gone, a verify without recovery still succeeds and counts exactly the
       records that were there before the child ran. None of its 500 puts and not its delete are
       seen. */
    CHECK_EQ(run_dead_writer(dir), 0);
    CHECK_EQ(VmxVerify(&store, &count, message, &message_size), VMX_OK);
    CHECK_EQ(count, records);
    CHECK_EQ(VmxOpen(&store, &zero, &one, &handle), VMX_OK);
    CHECK_EQ(VmxInfo(&handle, &info), VMX_OK);
    /* The dead writer never closed, so the store still reads as not clean. */
    CHECK_EQ(info.clean, 0);
    CHECK_EQ(info.records, records);
    CHECK_EQ(VmxClose(&handle), VMX_OK);
    CHECK_EQ(VmxOpen(&store, &zero, &three, &handle), VMX_OK);
    CHECK_EQ(VmxCount(&handle, &count), VMX_OK);
    CHECK_EQ(count, records);
    CHECK_EQ(VmxClose(&handle), VMX_OK);
    /* The store reads as clean only after the read-write session above has closed. */
    CHECK_EQ(VmxOpen(&store, &zero, &one, &handle), VMX_OK);
    CHECK_EQ(VmxInfo(&handle, &info), VMX_OK);
    CHECK_EQ(info.clean, 1);
    CHECK_EQ(VmxClose(&handle), VMX_OK);
}

int main(int argc, char **argv) {
    char path[4096];
    const char *dir = argc > 1 ? argv[1] : "c_api_test_dir";
    make_directory(dir);
    snprintf(path, sizeof path, "%s/temp", dir);
    const char *store = path;
    /* The same program runs as the dying writer when its second argument asks for it, using the
       store path built from the same directory. */
    if (argc > 2 && strcmp(argv[2], "--die-writing") == 0) return die_writing(store);
    const char *layout = "x40$,$,$,$,%,%,$";
    int16_t two = 2, zero = 0, three = 3, one = 1;
    int32_t page = 0, handle = 0, count = 0, size = 0;
    VmxRegistryRecord block;
    const char *key;

    VmxKill(&store); /* whatever an earlier run left */
    /* The kill above removed the store, so a second kill finds nothing. */
    CHECK_EQ(VmxKill(&store), VMX_NOT_FOUND);
    CHECK_EQ(VmxCreate(&store, &two, &page, &zero, &zero, &layout), VMX_OK);
    CHECK_EQ(VmxCreate(&store, &two, &page, &zero, &zero, &layout), VMX_EXISTS);
    CHECK_EQ(VmxOpen(&store, &zero, &three, &handle), VMX_OK);
    CHECK_EQ(VmxRecordSize(&handle, &size), VMX_OK);
    /* The engine's block size must equal the packed struct, or records would be read at the wrong
       offsets. */
    CHECK_EQ(size, sizeof(VmxRegistryRecord));

    block = record("", 0, 0, "");
    key = "YY";
    CHECK_EQ(VmxPut(&handle, &key, &block, &zero), VMX_OK);
    /* A second put on YY with mode zero replaces the first block: the read-back below finds this
       block's texts and flags. */
    block = record("Azienda di prova", 1, 1, "the last text");
    CHECK_EQ(VmxPut(&handle, &key, &block, &zero), VMX_OK);
    key = "yy";
    block = record("yy", 1, 1, "");
    /* Keys are case-sensitive, so yy is a separate record. Three keys are put (YY, yy, AD) and AD
       is deleted, which leaves the count of 2 checked later. */
    CHECK_EQ(VmxPut(&handle, &key, &block, &zero), VMX_OK);
    key = "AD";
    CHECK_EQ(VmxPut(&handle, &key, &block, &zero), VMX_OK);
    CHECK_EQ(VmxDelete(&handle, &key), VMX_OK);
    CHECK_EQ(VmxDelete(&handle, &key), VMX_NOT_FOUND);
    CHECK_EQ(VmxClose(&handle), VMX_OK);
    /* Close removed the handle from the table, so the same number no longer names a store. */
    CHECK_EQ(VmxClose(&handle), VMX_BAD_HANDLE);

    CHECK_EQ(VmxOpen(&store, &zero, &one, &handle), VMX_OK);
    CHECK_EQ(VmxCount(&handle, &count), VMX_OK);
    CHECK_EQ(count, 2);
    key = "YY";
    memset(&block, 0, sizeof block);
    CHECK_EQ(VmxGet(&handle, &key, &block), VMX_OK);
    CHECK_EQ(strcmp(block.Name, "Azienda di prova"), 0);
    CHECK_EQ(block.Flag5, 1);
    CHECK_EQ(block.Flag6, 1);
    CHECK_EQ(strcmp(block.Text7, "the last text"), 0);
    key = "AD";
    CHECK_EQ(VmxGet(&handle, &key, &block), VMX_NOT_FOUND);
    /* The handle was opened with access one, so a write is refused even for a key that is missing. */
    CHECK_EQ(VmxDelete(&handle, &key), VMX_READ_ONLY);
    CHECK_EQ(VmxClose(&handle), VMX_OK);

    {
        int32_t records = 0, message_size = 256;
        char message[256];
        CHECK_EQ(VmxVerify(&store, &records, message, &message_size), VMX_OK);
        CHECK_EQ(records, 2);
    }
    {
        int32_t records = 0, message_size = 256;
        /* VmxVerifyEx refuses any flag bit other than VMX_OPEN_RECOVER. */
        int16_t bad_flags = 4;
        char message[256], copy[4096];
        const char *copy_name = copy;
        VmxSalvageCounts counts;
        VmxStoreStats stats;
        CHECK_EQ(VmxVerifyEx(&store, &one, &records, message, &message_size), VMX_OK);
        CHECK_EQ(records, 2);
        CHECK_EQ(VmxVerifyEx(&store, &bad_flags, &records, message, &message_size),
                 VMX_BAD_ARGUMENT);
        CHECK_EQ(VmxOpen(&store, &zero, &one, &handle), VMX_OK);
        CHECK_EQ(VmxStat(&handle, &stats), VMX_OK);
        /* Two small records fit in one leaf page, so the tree has a single level. */
        CHECK_EQ(stats.depth, 1);
        CHECK_EQ(stats.leaf_pages, 1);
        CHECK_EQ(stats.records, 2);
        CHECK_EQ(VmxClose(&handle), VMX_OK);
        snprintf(copy, sizeof copy, "%s/copy", dir);
        /* This clears a copy left by an earlier run. Its result is ignored because the copy may
           not exist. */
        VmxKill(&copy_name);
        CHECK_EQ(VmxSalvage(&store, &copy_name, &counts, message, &message_size), VMX_OK);
        CHECK_EQ(counts.records_claimed, 2);
        CHECK_EQ(counts.records_copied, 2);
        CHECK_EQ(counts.pages_skipped, 0);
        CHECK_EQ(VmxVerify(&copy_name, &records, message, &message_size), VMX_OK);
        CHECK_EQ(records, 2);
        CHECK_EQ(VmxKill(&copy_name), VMX_OK);
    }
    /* The store enters this check holding the 2 records left by the steps above. */
    check_dead_writer(dir, store, 2);
    {
        const char *version = NULL;
        CHECK_EQ(VmxVersion(&version), VMX_OK);
        CHECK_EQ(strcmp(version, VMX_VERSION), 0);
        CHECK_EQ(VmxVersion(NULL), VMX_BAD_ARGUMENT);
    }
    CHECK_EQ(strcmp(VmxResultText(VMX_IN_USE), "in use"), 0);
    CHECK_EQ(VmxKill(&store), VMX_OK);
    check_permission_denied();

    if (failures == 0) printf("c_api_test: ok\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
