/* The five operations of vbis4032.h from a plain C program, through the
 * shared library: kill, create, open, put, close, then read back. What needs
 * the system's own calls is in c_api_test_posix.c and c_api_test_windows.c. */
#include "c_api_test.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vbis4032.h"

/* Left at zero, the run prints ok and exits with EXIT_SUCCESS; any other value makes it exit with
   EXIT_FAILURE. */
int failures = 0;

/* The registry's record block: five text references and two 16-bit integers
 * in field order, packed without padding. */
enum { kBlockSize = 5 * sizeof(const char *) + 2 * sizeof(int16_t) };

/* Writes the fields in layout order at offsets that grow by each field's size, with no padding:
   name, three pointers to one shared empty string, flag5, flag6, then one more empty pointer. The
   block holds the pointers themselves, not the characters. With 8-byte pointers, flag5 sits at 32,
   flag6 at 34 and the last pointer at 36, for 44 bytes in all. */
static void pack(unsigned char *block, const char *name, int16_t flag5, int16_t flag6) {
    const char *empty = "";
    size_t off = 0;
    memcpy(block + off, &name, sizeof name), off += sizeof name;
    memcpy(block + off, &empty, sizeof empty), off += sizeof empty;
    memcpy(block + off, &empty, sizeof empty), off += sizeof empty;
    memcpy(block + off, &empty, sizeof empty), off += sizeof empty;
    memcpy(block + off, &flag5, sizeof flag5), off += sizeof flag5;
    memcpy(block + off, &flag6, sizeof flag6), off += sizeof flag6;
    memcpy(block + off, &empty, sizeof empty);
}

int main(int argc, char **argv) {
    char path[4096];
    const char *dir = argc > 1 ? argv[1] : "c_api_test_dir";
    make_directory(dir);
    snprintf(path, sizeof path, "%s/temp", dir);
    const char *store = path;
    const char *layout = "x40$,$,$,$,%,%,$";
    int16_t two = 2, zero = 0, three = 3, one = 1;
    int32_t page = 0, handle = 0, count = 0, size = 0;
    unsigned char block[kBlockSize];
    const char *key;

    /* The first kill's result is ignored, so the second must report VMX_NOT_FOUND whatever an
       earlier run left. */
    VmxKill(&store); /* whatever an earlier run left */
    CHECK_EQ(VmxKill(&store), VMX_NOT_FOUND);
    CHECK_EQ(VmxCreate(&store, &two, &page, &zero, &zero, &layout), VMX_OK);
    CHECK_EQ(VmxCreate(&store, &two, &page, &zero, &zero, &layout), VMX_EXISTS);
    CHECK_EQ(VmxOpen(&store, &zero, &three, &handle), VMX_OK);
    CHECK_EQ(VmxRecordSize(&handle, &size), VMX_OK);
    /* The library's record size must equal the block that pack fills, or every put and get below
       would read past or short of it. */
    CHECK_EQ(size, kBlockSize);

    /* Three puts, two under "YY". The count of 2 below shows that a put under an existing key
       replaces its record, and that "YY" and "yy" are different keys. */
    pack(block, "", 0, 0);
    key = "YY";
    CHECK_EQ(VmxPut(&handle, &key, block, &zero), VMX_OK);
    pack(block, "Azienda di prova", 1, 1);
    CHECK_EQ(VmxPut(&handle, &key, block, &zero), VMX_OK);
    key = "yy";
    pack(block, "yy", 1, 1);
    CHECK_EQ(VmxPut(&handle, &key, block, &zero), VMX_OK);
    CHECK_EQ(VmxClose(&handle), VMX_OK);
    /* A handle that is already closed is refused with VMX_BAD_HANDLE. */
    CHECK_EQ(VmxClose(&handle), VMX_BAD_HANDLE);

    CHECK_EQ(VmxOpen(&store, &zero, &one, &handle), VMX_OK);
    CHECK_EQ(VmxCount(&handle, &count), VMX_OK);
    CHECK_EQ(count, 2);
    key = "YY";
    memset(block, 0, sizeof block);
    CHECK_EQ(VmxGet(&handle, &key, block), VMX_OK);
    {
        const char *name;
        int16_t flag5;
        memcpy(&name, block, sizeof name);
        /* flag5 follows the name and the three empty texts, four pointers in, as pack placed it. */
        memcpy(&flag5, block + 4 * sizeof(const char *), sizeof flag5);
        CHECK_EQ(strcmp(name, "Azienda di prova"), 0);
        CHECK_EQ(flag5, 1);
    }
    CHECK_EQ(VmxClose(&handle), VMX_OK);

    {
        int32_t records = 0, message_size = 256;
        char message[256];
        /* message_size carries the buffer's length, 256. */
        CHECK_EQ(VmxVerify(&store, &records, message, &message_size), VMX_OK);
        CHECK_EQ(records, 2);
    }
    CHECK_EQ(strcmp(VmxResultText(VMX_IN_USE), "in use"), 0);
    CHECK_EQ(VmxKill(&store), VMX_OK);
    check_permission_denied();

    if (failures == 0) printf("c_api_test: ok\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
