/* What the plain C test of the interface (c_api_test.c) shares with its
 * per-system part (c_api_test_posix.c, c_api_test_windows.c). */
#ifndef VBIS_C_API_TEST_H
#define VBIS_C_API_TEST_H

#include <stdio.h>

/* The number of failed checks so far. */
extern int failures;

#define CHECK_EQ(actual, expected)                                                               \
    do {                                                                                         \
        long a_ = (long)(actual), e_ = (long)(expected);                                         \
        if (a_ != e_) {                                                                          \
            fprintf(stderr, "%s:%d: %s is %ld, expected %ld\n", __FILE__, __LINE__, #actual, a_, \
                    e_);                                                                         \
            ++failures;                                                                          \
        }                                                                                        \
    } while (0)

/* Makes the directory `path` if it does not exist. */
void make_directory(const char *path);

/* Runs this program again, as `program DIR --die-writing`, and waits for
 * it; its exit status, or -1 if it could not be run. */
int run_dead_writer(const char *dir);

/* A store the user may not write is refused with VMX_PERMISSION_DENIED. */
void check_permission_denied(void);

#endif
