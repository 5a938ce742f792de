// The self-update helper's logic: reads "ZelliveSelf.info" beside it, copies the engine's new
// files over their installed places once the upgrade program has ended, and starts it again;
// what it cannot copy waits for the next restart of the machine. Its waits, the program start
// and the message box are handed in, so tests run it in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ZELUP {
namespace Self {

struct Hooks {
    std::function<void(uint32_t ms)> sleep;
    // Starts the command line; the helper does not wait for the program.
    std::function<bool(const std::wstring& commandLine)> start;
    std::function<void(const std::wstring& text, const std::wstring& title)> message;
};

struct Outcome {
    int exitCode = 0;
    int copied = 0;
    int scheduled = 0;  // copies left as "_QV" for a move at the next restart
    int refused = 0;    // pairs neither copied nor scheduled
    bool restarted = false;
    bool messageShown = false;
};

// The helper's run over the info file at `infoPath`.
Outcome RunSelfUpdate(const std::wstring& infoPath, const Hooks& hooks);

// True when `path` lies in `folder` (with a trailing backslash) or below it, after both are
// made full and their "." and ".." parts resolved; letter case is ignored.
bool LiesBelow(const std::wstring& path, const std::wstring& folder);

}  // namespace Self
}  // namespace ZELUP
