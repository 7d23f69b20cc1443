// storetool on Windows: the C runtime opens the standard streams in text
// mode, which writes every "\n" as "\r\n". The tool's output is read by
// scripts, byte for byte as on Linux, so the streams are switched to binary
// before main runs.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool binary_streams = [] {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace
