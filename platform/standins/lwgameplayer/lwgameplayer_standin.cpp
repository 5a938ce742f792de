// STAND-IN for the game player lwgameplayer.exe, for tests only (never shipped). It
// appends its arguments, one UTF-8 line per argument after a line "run", to the file named
// by %WARELOOM_GAMEPLAYER_JOURNAL% and ends with exit code 0.
#include <windows.h>

#include <string>

#include "standin_journal.h"

int wmain(int argc, wchar_t** argv) {
    std::string entry = "run";
    for (int i = 1; i < argc; ++i) entry += "\n" + standin::ToUtf8(argv[i]);
    standin::AppendLine(L"WARELOOM_GAMEPLAYER_JOURNAL", entry);  // one write: the run lands whole
    return 0;
}
