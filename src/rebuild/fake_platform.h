// Fakes of the platform for tests of the rebuild. They share one call log, so a
// test can check the order in which the rebuild reaches the platform, and the
// UI fake runs scripted clicks inside its pump pass, as the real event loop
// would run pending clicks there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_error.h"

namespace rebuild {

// Thrown by FakeUi::EndProgram: the fake cannot end the process, so it unwinds
// the rebuild instead, which is just as final for the code under test.
struct ProgramEnded {};

using CallLog = std::vector<std::string>;

struct ShownMessage {
    std::string text;
    MessageStyle style;
    std::optional<std::string> title;

    bool operator==(const ShownMessage &) const = default;
};

class FakeUi final : public Ui {
  public:
    explicit FakeUi(CallLog &log) : log_(log) {}

    void ShowMessage(const std::string &text, MessageStyle style,
                     const std::optional<std::string> &title) override;
    // Runs the actions in `pending` at the time of the call, in order; actions
    // added meanwhile wait for the next pass.
    void PumpEvents() override;
    // Logs "Pause" and returns at once.
    void Pause(int milliseconds) override;
    // Logs "EndProgram" and notes the status.
    [[noreturn]] void EndProgram(ExitStatus status) override;
    void Report(const std::string &line) override;

    std::vector<ShownMessage> messages;
    std::vector<std::function<void()>> pending;
    std::optional<ExitStatus> ended_with;
    std::vector<std::string> reports;

  private:
    CallLog &log_;
};

class FakeFileSystem final : public FileSystem {
  public:
    explicit FakeFileSystem(CallLog &log) : log_(log) {}

    std::string ExecutableDirectory() override;
    // A property of the file system, not a call on it: not logged.
    char PathSeparator() const override { return path_separator; }
    // Logs the copy and, in `files`, copies the source's content.
    void CopyFile(const std::string &source, const std::string &destination) override;
    bool FileExists(const std::string &path) override;
    bool IsDirectory(const std::string &path) override;
    bool MayWrite(const std::string &path) override;
    // Logs the call and takes `path` out of `read_only`, as clearing the
    // read-only attribute would.
    void MakeRemovable(const std::string &path) override;
    // Logs the call; throws when `destination` is in `failing_attributes`.
    void CopyAttributes(const std::string &source, const std::string &destination) override;

    std::string executable_directory = "/srv/suite";
    char path_separator = '/';
    // The files there are, by path, with their contents.
    std::map<std::string, std::string> files;
    // The files the user may not write.
    std::set<std::string> read_only;
    // Directories: they exist, as entries of `files` do.
    std::set<std::string> directories;
    std::set<std::string> failing_attributes;
    // The copies (counted from 1) that throw PlatformError, with this cause.
    std::set<int> failing_copies;
    FailureCause copy_failure_cause = FailureCause::kOther;
    int copies = 0;

  private:
    CallLog &log_;
};

// Reports `names` as the listing of whatever directory and pattern it is set
// to: the tests give it what the real listing would have kept.
class FakeFileList final : public FileList {
  public:
    explicit FakeFileList(CallLog &log) : log_(log) {}

    void SetDirectory(const std::string &path) override;
    void SetPattern(const std::string &pattern) override;
    std::int16_t Count() override;
    void Select(std::int16_t index) override;
    std::string SelectedName() override;
    // The name's entry in `name_bytes`, else the name itself.
    std::string SelectedNameBytes() override;
    // Those of the name's bytes (see platform::NameCharacterBytes); none when
    // the name is in `names_with_code_outside_code_page` and the characters
    // asked for include the fifth or the sixth.
    std::optional<std::string> SelectedCharacterBytes(std::size_t first,
                                                      std::size_t count) override;

    std::vector<std::string> names;
    // The bytes of names that are not UTF-8, by name.
    std::map<std::string, std::string> name_bytes;
    // Names whose code (fifth and sixth characters) has no bytes for the
    // store library, as a UTF-16 name with a character outside the ANSI code
    // page has none.
    std::set<std::string> names_with_code_outside_code_page;
    // When set, SetDirectory throws PlatformError with this reason.
    std::optional<std::string> directory_error;

  private:
    CallLog &log_;
    std::int16_t selected_ = -1;
};

// The fakes wired together, as a fixture member.
struct FakePlatform {
    CallLog log;
    FakeUi ui{log};
    FakeFileSystem file_system{log};
    FakeFileList file_list{log};
    Platform platform{ui, file_system, file_list};
};

}  // namespace rebuild
