/*
 * Turns a POSIX error number into the program's PlatformError. ReasonText gives the short Italian
 * reason, and CauseOf sorts the number into one of four failure causes. SystemError joins both
 * with the advice text for that cause, and keeps the file name and the system's own strerror text
 * apart as the detail.
 */
#include "platform/posix/system_errors.h"

#include <cerrno>
#include <cstring>

namespace posix {

std::string ReasonText(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "permesso negato";
        case ENOENT:
            return "il file o la cartella non esiste";
        case ENOTDIR:
            return "un elemento del percorso non è una cartella";
        case EISDIR:
            return "è una cartella, non un file";
        case ENOSPC:
        case EDQUOT:
            return "il disco è pieno";
        case EROFS:
            return "il disco è in sola lettura";
        case EIO:
            return "errore di lettura o scrittura del disco";
        case EBUSY:
        case ETXTBSY:
            return "il file è in uso da un altro programma";
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return "memoria o risorse del sistema esaurite";
        case ENAMETOOLONG:
            return "il percorso è troppo lungo";
        case ELOOP:
            return "troppi collegamenti nel percorso";
        default:
            // Numbers without a phrase of their own still yield a message that shows the number in
            // decimal, so 0 gives "errore del sistema numero 0".
            return "errore del sistema numero " + std::to_string(error);
    }
}

rebuild::FailureCause CauseOf(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        // A read-only disk gets the advice for a permission failure, though its reason text
        // differs from the one for EACCES and EPERM.
        case EROFS:
            return rebuild::FailureCause::kPermissionDenied;
        case ENOSPC:
        case EDQUOT:
            return rebuild::FailureCause::kNoSpace;
        case EBUSY:
        case ETXTBSY:
            return rebuild::FailureCause::kInUse;
        default:
            return rebuild::FailureCause::kOther;
    }
}

rebuild::PlatformError SystemError(const std::string &what, const std::string &file, int error) {
    // The cause is computed once, so the advice in the message and the cause stored in the error
    // always come from the same value.
    const rebuild::FailureCause cause = CauseOf(error);
    return rebuild::PlatformError(
        what + ": " + ReasonText(error) + ".\n" + rebuild::AdviceText(cause), cause,
        file + ": " + std::strerror(error));
}

}  // namespace posix
