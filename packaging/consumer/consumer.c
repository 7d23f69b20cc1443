/*
 * A program built against the installed store library alone, as a program
 * of the suite would be: it creates the store given on its command line,
 * puts one record, reads it back and prints it. It exits 1 with the failing
 * call's result text on any failure.
 */
#include <stdio.h>
#include <string.h>
#include <vbis4032.h>

/* The layout "$,%": a text reference, then a 16-bit integer, no padding. */
#define NAME_OFFSET 0
#define FLAG_OFFSET sizeof(const char *)
#define BLOCK_SIZE (sizeof(const char *) + sizeof(int16_t))

static int Check(const char *call, int16_t result) {
    if (result == VMX_OK) return 1;
    fprintf(stderr, "consumer: %s: %s\n", call, VmxResultText(result));
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer STORE\n");
        return 2;
    }
    const char *store = argv[1];
    const char *layout = "$,%";
    const char *key = "YY";
    const char *name = "Azienda di prova";
    const int16_t key_kind = 2, zero = 0, read_write = VMX_ACCESS_READWRITE,
                  read_only = VMX_ACCESS_READ, mode = VMX_PUT_UPSERT;
    const int32_t page_size = 0;
    int16_t flag = 1;
    int32_t handle = 0, size = 0;
    unsigned char block[BLOCK_SIZE];

    if (!Check("VmxCreate", VmxCreate(&store, &key_kind, &page_size, &zero, &zero, &layout)) ||
        !Check("VmxOpen", VmxOpen(&store, &zero, &read_write, &handle)) ||
        !Check("VmxRecordSize", VmxRecordSize(&handle, &size))) {
        return 1;
    }
    if (size != (int32_t)BLOCK_SIZE) {
        fprintf(stderr, "consumer: record block of %ld bytes, expected %ld\n", (long)size,
                (long)BLOCK_SIZE);
        return 1;
    }
    memcpy(block + NAME_OFFSET, &name, sizeof name);
    memcpy(block + FLAG_OFFSET, &flag, sizeof flag);
    if (!Check("VmxPut", VmxPut(&handle, &key, block, &mode)) ||
        !Check("VmxClose", VmxClose(&handle))) {
        return 1;
    }

    memset(block, 0, sizeof block);
    const char *read_name = NULL;
    if (!Check("VmxOpen", VmxOpen(&store, &zero, &read_only, &handle)) ||
        !Check("VmxGet", VmxGet(&handle, &key, block))) {
        return 1;
    }
    memcpy(&read_name, block + NAME_OFFSET, sizeof read_name);
    memcpy(&flag, block + FLAG_OFFSET, sizeof flag);
    printf("%s: %s, %d\n", key, read_name, flag);
    return Check("VmxClose", VmxClose(&handle)) ? 0 : 1;
}
