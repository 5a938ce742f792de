// What the download core's tests share: the stand-ins' journals and the resolver that
// knows only dotted addresses and "localhost".
#pragma once

#include <string>
#include <vector>

#include "test_env.h"

namespace p2s {
class DownloadTask;
}

namespace swtest {

// Every line queued in the task's log, oldest first; the queue is empty after.
std::vector<std::wstring> DrainTaskLog(p2s::DownloadTask& task);

// Points the peer core stand-in's journal (and optionally its script) at fresh files of a
// temporary folder for the life of the object, and the name lookup at the loopback-only
// resolver.
class PeerJournal {
public:
    PeerJournal();
    ~PeerJournal();
    std::vector<std::string> Lines() const;
    void Script(const std::string& text);
    const wltest::TempFolder& folder() const { return temp_; }

private:
    wltest::TempFolder temp_;
};

}  // namespace swtest
