// Exit codes of xmlcfg_loader_child, shared with the test that starts it.
#pragma once

namespace xmlcfg_loader_child {

enum ExitCode : int {
    kLoaded = 0,               // loaded, with the expected content
    kUsage = 2,
    kNotLoadedEmpty = 10,      // every load failed and left the document empty
    kNotLoadedButFilled = 11,  // a load failed but left elements behind
    kWrongContent = 12,        // loaded, but not the document it was given
    kInconsistent = 13,        // repeated loads or the event-style parse disagreed
    kThreadFailed = 20,        // a thread's load failed
};

}  // namespace xmlcfg_loader_child
