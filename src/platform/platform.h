// The seam between the rebuild and the machine it runs on. The rebuild is plain
// C++ and reaches the operator, the event loop and the file system only through
// these interfaces; the program wires real implementations to them, the tests
// wire fakes. Everything here is called on the window's event thread only.
//
// Every operation may throw rebuild::PlatformError when the platform fails; the
// rebuild never catches it (see platform_error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace rebuild {

// The icon of a message box. The numbers are the style numbers the rebuild's
// messages are written with.
enum class MessageStyle : std::int16_t {
    kPlain = 0,         // OK button, no icon
    kWarning = 48,      // OK button, warning icon
    kInformation = 64,  // OK button, information icon
};

// How the program ended, as its exit status tells it.
enum class ExitStatus : int {
    // The new registry is in place, or the operator left ("Annulla", closing
    // the window) before anything was started.
    kDone = 0,
    // The platform failed: the directory could not be read, the store library
    // is missing or lacks an operation. Set by the platform layer.
    kPlatformError = 1,
    // The rebuild ended without installing a new registry.
    kNotRebuilt = 2,
};

// The operator's side: message boxes, the event loop and the end of the program.
class Ui {
  public:
    virtual ~Ui() = default;

    // Shows a box modal to the window, with the OK button alone, and returns
    // once the operator has closed it. Without a title the box shows the
    // application's title; an empty title is shown as given.
    virtual void ShowMessage(const std::string &text, MessageStyle style,
                             const std::optional<std::string> &title) = 0;

    // Handles the window events pending at this moment and returns without
    // waiting for new ones. A pending click may run a handler of the window,
    // and so the rebuild itself, from inside this call.
    virtual void PumpEvents() = 0;

    // Waits `milliseconds` on the event thread, handling nothing meanwhile.
    virtual void Pause(int milliseconds) = 0;

    // Ends the process at once with `status`: nothing of the program runs
    // after it.
    [[noreturn]] virtual void EndProgram(ExitStatus status) = 0;

    // Writes one line for whoever started the program from a terminal
    // (standard error): what failed, on which file, and the system's reason.
    // The operator's boxes stay short; this is where the details go.
    virtual void Report(const std::string &line) = 0;
};

// The file system as the rebuild sees it.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // The full path of the directory holding the program's executable, links
    // resolved, with no trailing separator except for the root.
    virtual std::string ExecutableDirectory() = 0;

    // The character that separates a directory from the names in it, in the
    // paths this file system gives and takes; the rebuild joins the paths of
    // its stores and of the store library with it.
    virtual char PathSeparator() const = 0;

    // Copies the whole file `source` to `destination`, creating it or
    // replacing it, and makes the copy durable before returning. Throws
    // PlatformError on any failure, and then leaves no partial destination.
    virtual void CopyFile(const std::string &source, const std::string &destination) = 0;

    // Whether a directory entry of that name exists (of any kind).
    virtual bool FileExists(const std::string &path) = 0;

    // Whether a directory stands at `path` (links are not followed).
    virtual bool IsDirectory(const std::string &path) = 0;

    // Whether the existing file `path` may be written: its permissions, not
    // its directory's. A file whose mode grants no write permission at all
    // (the read-only attribute on Windows) is write-protected for every user,
    // the administrator included.
    virtual bool MayWrite(const std::string &path) = 0;

    // Takes away what keeps the program's own file `path` from being deleted
    // where the system looks at the file itself (the read-only attribute on
    // Windows); does nothing elsewhere. Never throws: a deletion that still
    // fails reports its own reason.
    virtual void MakeRemovable(const std::string &path) = 0;

    // Gives `destination` the permissions and the group of `source`, and its
    // owner where the user may set it. Throws PlatformError when the
    // permissions or the group cannot be given.
    virtual void CopyAttributes(const std::string &source, const std::string &destination) = 0;
};

// A listing of the files of one directory whose names match a wildcard
// pattern. "?" stands for exactly one character, "*" for any run of
// characters; other characters match regardless of letter case. Only files the
// operator would see are listed (no directories, no hidden or system files).
// Names are UTF-8 and come sorted. A name that is not valid UTF-8 is read one
// character per byte (see SelectedNameBytes).
class FileList {
  public:
    virtual ~FileList() = default;

    // Lists the directory anew; throws PlatformError when it cannot be read.
    virtual void SetDirectory(const std::string &path) = 0;
    // Keeps, of the directory's files, those whose names match.
    virtual void SetPattern(const std::string &pattern) = 0;
    // The number of names listed.
    virtual std::int16_t Count() = 0;
    // Selects the name at `index`, counted from 0; -1 selects none. Any other
    // index throws PlatformError.
    virtual void Select(std::int16_t index) = 0;
    // The selected name without its directory; empty when none is selected.
    virtual std::string SelectedName() = 0;
    // The same name as the file system holds it: the bytes of SelectedName
    // when the name is UTF-8, else the name's own bytes, one per character.
    virtual std::string SelectedNameBytes() = 0;
    // The `count` characters of the selected name from character `first`
    // (counted from 0), in the bytes the store library reads: as the file
    // system holds them (see SelectedNameBytes). std::nullopt when one of
    // those characters has no such bytes (a system whose names are UTF-16 and
    // a character outside the 8-bit code page); the other characters of the
    // name are no obstacle. Past the name's end there are fewer characters.
    virtual std::optional<std::string> SelectedCharacterBytes(std::size_t first,
                                                              std::size_t count) = 0;
};

// What the rebuild is given to work with. The parts are owned by the program
// and outlive every run of the rebuild.
struct Platform {
    Ui &ui;
    FileSystem &file_system;
    FileList &File1;
};

}  // namespace rebuild
