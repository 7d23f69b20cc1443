/* The POSIX part of the plain C test of the interface: directories, and
 * permissions by mode bits, with a child that gives up root. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_api_test.h"
#include "vbis4032.h"

void make_directory(const char *path) {
    mkdir(path, 0755);
}

int run_dead_writer(const char *dir) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        execl("/proc/self/exe", "c_api_test", dir, "--die-writing", (char *)NULL);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

/* A store whose files the user may only read: opening it for writing, and
 * creating a store in a directory the user may not write, are refused with a
 * result of their own. Root may write anything, so as root the checks run in
 * a child that has given up root for an unprivileged user. */
void check_permission_denied(void) {
    char dir[] = "/tmp/vbis-permission-XXXXXX";
    if (mkdtemp(dir) == NULL) {
        ++failures;
        return;
    }
    chmod(dir, 0755);
    char path[4096], other[4096];
    snprintf(path, sizeof path, "%s/velko", dir);
    snprintf(other, sizeof other, "%s/temp", dir);
    const char *store = path, *new_store = other, *layout = "$";
    int16_t two = 2, zero = 0, three = 3;
    int32_t page = 0, handle = 0;
    CHECK_EQ(VmxCreate(&store, &two, &page, &zero, &zero, &layout), VMX_OK);
    static const char *const extensions[] = {".isd", ".isl", ".isf", ".ism"};
    for (int i = 0; i < 4; ++i) {
        char file[4200];
        snprintf(file, sizeof file, "%s%s", path, extensions[i]);
        chmod(file, 0444);
    }
    chmod(dir, 0555);

    const int as_root = geteuid() == 0;
    pid_t child = as_root ? fork() : 0;
    if (child == 0) {
        int denied = 0;
        if (!as_root || (setgid(65534) == 0 && setuid(65534) == 0)) {
            denied =
                VmxOpen(&store, &zero, &three, &handle) == VMX_PERMISSION_DENIED &&
                VmxCreate(&new_store, &two, &page, &zero, &zero, &layout) == VMX_PERMISSION_DENIED;
        }
        if (as_root) _exit(denied ? 0 : 1);
        CHECK_EQ(denied, 1);
    } else {
        int status = 0;
        waitpid(child, &status, 0);
        CHECK_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, 1);
    }
    CHECK_EQ(strcmp(VmxResultText(VMX_PERMISSION_DENIED), "permission denied"), 0);

    chmod(dir, 0755);
    CHECK_EQ(VmxKill(&store), VMX_OK);
    rmdir(dir);
}
