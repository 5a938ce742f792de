#include "swarmget_test_support.h"

#include "download_task.h"
#include "engine_settings.h"
#include "p2s_env.h"

#include <winsock2.h>
#include <windows.h>

#include <sstream>

namespace swtest {

std::vector<std::wstring> DrainTaskLog(p2s::DownloadTask& task) {
    std::vector<std::wstring> lines;
    wchar_t buffer[8192];
    unsigned long level = 0, counter = 0;
    int source = 0;
    for (int more = 1; more;) {
        // Cleared first so that a call that writes nothing does not push the previous line again.
        buffer[0] = 0;
        more = task.GetTaskLog(buffer, 8192, level, counter, source);
        // Pushed before `more` is tested: the call that hands out the last entry already returns
        // 0.
        if (buffer[0]) lines.push_back(buffer);
    }
    return lines;
}

PeerJournal::PeerJournal() {
    SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_JOURNAL", temp_.Path(L"peer.journal").c_str());
    SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_SCRIPT", temp_.Path(L"peer.script").c_str());
    p2s::Hooks().lookup = p2s::LoopbackOnlyLookup;
    p2s::ResetEngineSettings();
}

PeerJournal::~PeerJournal() {
    // temp_ is destroyed after this body, so the variables go before the folder they name.
    SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_JOURNAL", nullptr);
    SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_SCRIPT", nullptr);
    p2s::Hooks().lookup = nullptr;
    p2s::ResetEngineSettings();
}

std::vector<std::string> PeerJournal::Lines() const {
    std::string text;
    wltest::ReadWholeFile(temp_.Path(L"peer.journal"), &text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

void PeerJournal::Script(const std::string& text) { wltest::WriteWholeFile(temp_.Path(L"peer.script"), text); }

}  // namespace swtest
