// The sandbox client stand-in's script (platform/standins/zavoclient) as a test writes
// it, and the journal of the calls the stand-in saw.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "test_env.h"

namespace grydtest {

// The stand-in client's script file for the test's lifetime (%ZAVOCLIENT_SCRIPT%).
class ClientScript {
public:
    explicit ClientScript(const std::string& text = "") {
        path_ = folder_.Path(L"zavoclient_script.txt");
        Write(text);
        SetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", path_.c_str());
    }
    ~ClientScript() { SetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", nullptr); }
    // The stand-in reads the script at every call, from the item's threads too: the text is
    // written beside and renamed over, so that a read never meets a half-written script, and a
    // rename that meets such a read is tried again (a lost write changed what a test played).
    void Write(const std::string& text) {
        const std::wstring next = path_ + L".next";
        if (!wltest::WriteWholeFile(next, text)) {
            ADD_FAILURE() << "the client script could not be written";
            return;
        }
        if (!wltest::WaitFor([&] { return MoveFileExW(next.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; },
                             10000))
            ADD_FAILURE() << "the client script stayed held";
    }
    std::vector<std::string> Journal() const {
        std::string bytes;
        std::vector<std::string> lines;
        if (!wltest::ReadWholeFile(path_ + L".journal", &bytes)) return lines;
        size_t start = 0;
        for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(bytes.substr(start, end - start));
        return lines;
    }
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& line : Journal()) n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    const wltest::TempFolder& folder() const { return folder_; }
    const std::wstring& path() const { return path_; }

private:
    wltest::TempFolder folder_;
    std::wstring path_;
};

}  // namespace grydtest
