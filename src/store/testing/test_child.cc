// The roles a child process of the tests can play (test_child.h); the same on
// every system.
#include "testing/test_child.h"

#include "env/env.h"
#include "testing/test_util.h"

namespace vbis::test {

std::string ChildTempFile(const std::string &base) {
    return base + ".isd." + kChildTag + ".tmp";
}

int RunChildRole(ChildRole role, const std::string &base) {
    if (role == ChildRole::kClaimName) {
        Env *env = Env::Default();
        std::unique_ptr<File> claim, temp;
        if (!env->ClaimName(base + ".ism.lock", &claim).ok()) return 1;
        if (!claim->Write(0, kChildTag, sizeof kChildTag - 1).ok()) return 2;
        if (!env->OpenFile(ChildTempFile(base), OpenMode::kCreateNew, &temp).ok()) return 3;
        (void)claim.release();  // held until the process ends, and never removed
        return 0;
    }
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
