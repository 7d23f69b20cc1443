// The roles a child process of the tests can play (test_child.h); the same on
// every system.
#include "testing/test_child.h"

#include "testing/test_util.h"

namespace vbis::test {

int RunChildRole(ChildRole role, const std::string &base) {
    int32_t h = 0;
    if (OpenStore(base, VMX_ACCESS_READWRITE, &h) != VMX_OK) return 1;
    if (role == ChildRole::kPutWithoutClose) {
        for (int i = 0; i < 5000; ++i) {
            if (Put(h, "n" + std::to_string(i), Record("AD", 1, 1)) != VMX_OK) return 2;
        }
    }
    return 0;  // no VmxClose
}

}  // namespace vbis::test
