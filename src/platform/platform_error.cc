/*
 * Gives the operator one sentence of advice for each failure cause; kOther, and any value outside
 * the named causes, falls through to the general advice to retry and then tell whoever administers
 * the system.
 */
#include "platform/platform_error.h"

namespace rebuild {

std::string AdviceText(FailureCause cause) {
    switch (cause) {
        case FailureCause::kPermissionDenied:
            return "Chiedere i permessi necessari a chi amministra il sistema.";
        case FailureCause::kNoSpace:
            return "Liberare spazio sul disco e riprovare.";
        case FailureCause::kInUse:
            return "Chiudere gli altri programmi che lo usano e riprovare.";
        case FailureCause::kOther:
            break;
    }
    return "Riprovare; se l'errore si ripete, avvisare chi amministra il sistema.";
}

}  // namespace rebuild
