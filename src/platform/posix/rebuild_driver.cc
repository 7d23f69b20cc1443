// The rebuild as the program's "OK" button runs it, with the real platform and
// the store library beside the executable, but without a window: each box is
// written to standard output as one line ("box STYLE TEXT", the text's line
// breaks as " | ") and closes at once; the program ends as the real one does,
// with the same exit status. For the tests that start several copies at once
// or kill one midway, which a window would only slow down.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/native_platform.h"
#include "platform/platform.h"
#include "platform/platform_error.h"
#include "rebuild/ok_handler.h"
#include "rebuild/registry_rebuild.h"

namespace {

class TextUi final : public rebuild::Ui {
  public:
    void ShowMessage(const std::string &text, rebuild::MessageStyle style,
                     const std::optional<std::string> &) override {
        std::string line = text;
        for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n'))
            line.replace(at, 1, " | ");
        std::printf("box %d %s\n", static_cast<int>(style), line.c_str());
        std::fflush(stdout);
    }
    void PumpEvents() override {}
    void Pause(int milliseconds) override { usleep(static_cast<useconds_t>(milliseconds) * 1000); }
    [[noreturn]] void EndProgram(rebuild::ExitStatus status) override {
        std::fflush(nullptr);
        _exit(static_cast<int>(status));
    }
    void Report(const std::string &line) override {
        std::fprintf(stderr, "ricostruisci-velko: %s\n", line.c_str());
    }
};

}  // namespace

int main() {
    TextUi ui;
    const platform::NativePlatform native = platform::MakeNativePlatform();
    rebuild::Platform platform{ui, *native.file_system, *native.file_list};
    rebuild::RegistryRebuilder registry_rebuild(platform, native.make_store_library);
    rebuild::OkHandler ok_handler(platform, registry_rebuild);
    try {
        ok_handler.Run();
    } catch (const rebuild::PlatformError &error) {
        ui.Report(error.what());
        ui.EndProgram(rebuild::ExitStatus::kPlatformError);
    }
    return 0;  // no company archive: the window would be idle again
}
