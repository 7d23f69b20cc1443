// Prints what the platform reports as the program's directory, so a test can
// start a copy of it from elsewhere and see what it reports. The output is
// UTF-8 in binary mode: a test compares it byte for byte.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/windows/windows_file_system.h"

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    windows::WindowsFileSystem file_system;
    std::fputs(file_system.ExecutableDirectory().c_str(), stdout);
    std::fputs("\n", stdout);
}
