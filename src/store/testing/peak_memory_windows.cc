// The peak memory of the test process on Windows: its peak working set.
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>

#include "testing/test_util.h"

namespace vbis::test {

long PeakMemoryKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

}  // namespace vbis::test
