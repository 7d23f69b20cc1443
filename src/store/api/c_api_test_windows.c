/* The Windows part of the plain C test of the interface: directories, and a
 * store made read-only with the file attribute. Windows refuses to write a
 * read-only file (and to delete one) to every user, administrators too. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "c_api_test.h"
#include "vbis4032.h"

void make_directory(const char *path) {
    CreateDirectoryA(path, NULL);
}

static void set_attributes(const char *base, DWORD attributes) {
    static const char *const extensions[] = {".isd", ".isl", ".isf", ".ism"};
    for (int i = 0; i < 4; ++i) {
        char file[MAX_PATH + 8];
        snprintf(file, sizeof file, "%s%s", base, extensions[i]);
        CHECK_EQ(SetFileAttributesA(file, attributes), 1);
    }
}

int run_dead_writer(const char *dir) {
    char program[MAX_PATH], command[2 * MAX_PATH + 64];
    if (GetModuleFileNameA(NULL, program, sizeof program) == 0) return -1;
    snprintf(command, sizeof command, "\"%s\" \"%s\" --die-writing", program, dir);
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessA(program, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return -1;
    DWORD code = 1;
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!GetExitCodeProcess(process.hProcess, &code)) code = (DWORD)-1;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return (int)code;
}

/* Whether the system lets this user open the read-only meta file of `base`
 * for writing after all. */
static int system_writes_read_only_files(const char *base) {
    char file[MAX_PATH + 8];
    snprintf(file, sizeof file, "%s.ism", base);
    HANDLE h = CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    CloseHandle(h);
    return 1;
}

/* A store whose files are read-only: opening it for writing and killing it
 * are refused with a result of their own, and nothing is deleted; reading
 * it works. A directory the user may not write needs an access list of its
 * own, which this test does not set up. */
void check_permission_denied(void) {
    char temp[MAX_PATH], dir[MAX_PATH + 64], path[MAX_PATH + 80];
    if (GetTempPathA(sizeof temp, temp) == 0) {
        ++failures;
        return;
    }
    snprintf(dir, sizeof dir, "%svbis-permission-%lu-%lu", temp, GetCurrentProcessId(),
             GetTickCount());
    if (!CreateDirectoryA(dir, NULL)) {
        ++failures;
        return;
    }
    snprintf(path, sizeof path, "%s\\velko", dir);
    const char *store = path, *layout = "$";
    int16_t two = 2, zero = 0, one = 1, three = 3;
    int32_t page = 0, handle = 0;
    CHECK_EQ(VmxCreate(&store, &two, &page, &zero, &zero, &layout), VMX_OK);
    set_attributes(path, FILE_ATTRIBUTE_READONLY);

    if (system_writes_read_only_files(path)) {
        /* wine run by root: the attribute is a mode bit, and root may write
         * whatever its mode. There is nothing to refuse. */
        printf(
            "c_api_test: this system lets the user write read-only files; "
            "the permission checks are skipped\n");
    } else {
        CHECK_EQ(VmxOpen(&store, &zero, &three, &handle), VMX_PERMISSION_DENIED);
        CHECK_EQ(VmxKill(&store), VMX_PERMISSION_DENIED);
        CHECK_EQ(VmxOpen(&store, &zero, &one, &handle), VMX_OK);
        CHECK_EQ(VmxClose(&handle), VMX_OK);
    }
    CHECK_EQ(strcmp(VmxResultText(VMX_PERMISSION_DENIED), "permission denied"), 0);

    set_attributes(path, FILE_ATTRIBUTE_NORMAL);
    CHECK_EQ(VmxKill(&store), VMX_OK);
    CHECK_EQ(RemoveDirectoryA(dir), 1);
}
