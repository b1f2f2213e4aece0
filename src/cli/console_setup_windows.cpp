// Before main: the standard streams carry bytes unchanged (no "\n" to "\r\n" translation, which
// would alter what `console` copies and what a remote shell sends), files are opened in binary
// mode by default, and the console shows UTF-8 as UTF-8.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

namespace {

struct ConsoleSetup {
  ConsoleSetup() {
    _fmode = _O_BINARY;
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
  }
};

const ConsoleSetup setup;

}  // namespace
