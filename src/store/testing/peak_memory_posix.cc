// The peak memory of the test process on POSIX systems.
#include <sys/resource.h>

#include "testing/test_util.h"

namespace vbis::test {

long PeakMemoryKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

}  // namespace vbis::test
