/*
 * Implements the test fakes: each call appends a line to the shared log, then acts on the public
 * fields a test has filled in, such as files, names or pending clicks. The file list keeps a
 * selected index that SetDirectory, SetPattern and Select change and that the Selected readers
 * use, so a test must select before it reads a name. Failures are injected by throwing
 * PlatformError where a field asks for it.
 */
#include "rebuild/fake_platform.h"

#include <utility>

#include "platform/file_names.h"
#include "platform/platform_error.h"

namespace rebuild {

void FakeUi::ShowMessage(const std::string &text, MessageStyle style,
                         const std::optional<std::string> &title) {
    log_.push_back("ShowMessage " + text);
    messages.push_back({text, style, title});
}

void FakeUi::Pause(int) {
    log_.push_back("Pause");
}

void FakeUi::PumpEvents() {
    log_.push_back("PumpEvents");
    // The exchange empties pending before the actions run, so an action that pumps again does not
    // run itself a second time.
    const auto due = std::exchange(pending, {});
    for (const auto &action : due) action();
}

void FakeUi::EndProgram(ExitStatus status) {
    log_.push_back("EndProgram");
    ended_with = status;
    throw ProgramEnded{};
}

void FakeUi::Report(const std::string &line) {
    log_.push_back("Report " + line);
    reports.push_back(line);
}

std::string FakeFileSystem::ExecutableDirectory() {
    log_.push_back("ExecutableDirectory");
    return executable_directory;
}

void FakeFileSystem::CopyFile(const std::string &source, const std::string &destination) {
    log_.push_back("CopyFile " + source + " " + destination);
    // copies counts every call, failing ones included: with failing_copies holding 2, the second
    // CopyFile throws and the third is not injected.
    if (failing_copies.count(++copies) != 0) {
        throw PlatformError("copy failed", copy_failure_cause, source + ": injected failure");
    }
    auto it = files.find(source);
    if (it == files.end()) throw PlatformError(source + ": no such file");
    // An existing destination is overwritten, as a copy over it would be.
    files[destination] = it->second;
}

bool FakeFileSystem::FileExists(const std::string &path) {
    return files.count(path) != 0 || directories.count(path) != 0;
}

bool FakeFileSystem::IsDirectory(const std::string &path) {
    return directories.count(path) != 0;
}

// Only entries of files can be writable, so a directory or an absent path gives false.
bool FakeFileSystem::MayWrite(const std::string &path) {
    return files.count(path) != 0 && read_only.count(path) == 0;
}

void FakeFileSystem::MakeRemovable(const std::string &path) {
    log_.push_back("MakeRemovable " + path);
    read_only.erase(path);
}

void FakeFileSystem::CopyAttributes(const std::string &source, const std::string &destination) {
    log_.push_back("CopyAttributes " + source + " " + destination);
    if (failing_attributes.count(destination) != 0) {
        throw PlatformError("attributes failed", FailureCause::kPermissionDenied, destination);
    }
}

void FakeFileList::SetDirectory(const std::string &path) {
    log_.push_back("SetDirectory " + path);
    // Throws before the selection is reset, so a failed SetDirectory leaves it as it was.
    if (directory_error) throw PlatformError(*directory_error);
    selected_ = -1;
}

void FakeFileList::SetPattern(const std::string &pattern) {
    log_.push_back("SetPattern " + pattern);
    selected_ = -1;
}

std::int16_t FakeFileList::Count() {
    log_.push_back("Count");
    return static_cast<std::int16_t>(names.size());
}

void FakeFileList::Select(std::int16_t index) {
    log_.push_back("Select " + std::to_string(index));
    // -1 is accepted and deselects, after which the Selected readers return empty text.
    if (index < -1 || index >= static_cast<std::int16_t>(names.size())) {
        throw PlatformError("index out of range");
    }
    selected_ = index;
}

std::string FakeFileList::SelectedName() {
    log_.push_back("SelectedName");
    return selected_ < 0 ? std::string() : names[static_cast<std::size_t>(selected_)];
}

std::string FakeFileList::SelectedNameBytes() {
    log_.push_back("SelectedNameBytes");
    if (selected_ < 0) return std::string();
    const std::string &name = names[static_cast<std::size_t>(selected_)];
    const auto it = name_bytes.find(name);
    return it != name_bytes.end() ? it->second : name;
}

std::optional<std::string> FakeFileList::SelectedCharacterBytes(std::size_t first,
                                                                std::size_t count) {
    log_.push_back("SelectedCharacterBytes " + std::to_string(first) + " " + std::to_string(count));
    // No selection gives an empty code rather than nullopt, so it is never reported as outside the
    // code page.
    if (selected_ < 0) return std::string();
    const std::string &name = names[static_cast<std::size_t>(selected_)];
    // True when characters first to first + count - 1 include index 4 or 5: first = 4 and count =
    // 2 give 4 <= 5 and 6 > 4, so the code is refused; first = 0 and count = 4 stop at index 3 and
    // are not.
    if (names_with_code_outside_code_page.contains(name) && first <= 5 && first + count > 4) {
        return std::nullopt;
    }
    const auto it = name_bytes.find(name);
    return platform::NameCharacterBytes(name, it != name_bytes.end() ? it->second : name, first,
                                        count);
}

}  // namespace rebuild
