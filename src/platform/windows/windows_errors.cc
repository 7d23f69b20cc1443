/*
 * Turns a GetLastError code into the parts of a rebuild::PlatformError: an Italian reason phrase,
 * a FailureCause that selects the advice, and the system's own text for the detail. SystemError
 * joins the three, so callers pass only the action, the file and the code.
 */
#include "platform/windows/windows_errors.h"

#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"

namespace windows {

std::string ReasonText(unsigned long error) {
    // Codes that mean the same thing to the operator share one phrase. Any code not listed falls
    // to the default, which keeps the number so it can still be looked up.
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return "permesso negato";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "il file o la cartella non esiste";
        case ERROR_DIRECTORY:
            return "un elemento del percorso non è una cartella";
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return "il nome del file o della cartella non è valido";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "il disco è pieno";
        case ERROR_WRITE_PROTECT:
            return "il disco è in sola lettura";
        case ERROR_CRC:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_IO_DEVICE:
            return "errore di lettura o scrittura del disco";
        case ERROR_NOT_READY:
            return "il disco non è pronto";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return "il file è in uso da un altro programma";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_TOO_MANY_OPEN_FILES:
            return "memoria o risorse del sistema esaurite";
        case ERROR_FILENAME_EXCED_RANGE:
            return "il percorso è troppo lungo";
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_NETNAME_DELETED:
        case ERROR_UNEXP_NET_ERR:
            return "la cartella di rete non è raggiungibile";
        case ERROR_MOD_NOT_FOUND:
            return "manca un file necessario";
        case ERROR_BAD_EXE_FORMAT:
            return "non è un programma o una libreria per questo sistema";
        default:
            return "errore del sistema numero " + std::to_string(error);
    }
}

rebuild::FailureCause CauseOf(unsigned long error) {
    // Only permission, space and in-use codes get a cause of their own. ERROR_WRITE_PROTECT counts
    // as a permission problem here, while its phrase in ReasonText speaks of a read-only disk.
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_WRITE_PROTECT:
            return rebuild::FailureCause::kPermissionDenied;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return rebuild::FailureCause::kNoSpace;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return rebuild::FailureCause::kInUse;
        default:
            return rebuild::FailureCause::kOther;
    }
}

std::string SystemText(unsigned long error) {
    wchar_t *buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
    // through the argument, hence the cast of &buffer; the memory must be returned through
    // LocalFree. Language 0 lets the system choose.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    if (buffer != nullptr) LocalFree(buffer);
    // System texts end with a line break. For code 5, a text such as "Access is denied.\r\n"
    // becomes "Access is denied. (error 5)".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    const std::string number = "error " + std::to_string(error);
    return text.empty() ? number : Narrow(text) + " (" + number + ")";
}

rebuild::PlatformError SystemError(const std::string &what, const std::string &file,
                                   unsigned long error) {
    const rebuild::FailureCause cause = CauseOf(error);
    // For code 5 and what "Impossibile leggere la cartella \"C:\x\"", the message is that phrase,
    // then ": permesso negato.", then the kPermissionDenied advice on a line of its own.
    return rebuild::PlatformError(
        what + ": " + ReasonText(error) + ".\n" + rebuild::AdviceText(cause), cause,
        file + ": " + SystemText(error));
}

}  // namespace windows
