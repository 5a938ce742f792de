// The recorder stand-in's journal for programs a test starts: they inherit the variables that
// name it and script the recorder's exit code, for as long as the holder lives.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "test_env.h"

namespace enginetest {
class RecorderJournal {
public:
    RecorderJournal() {
        path_ = folder_.Path(L"recorder.journal");
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", path_.c_str());
    }
    ~RecorderJournal() {
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_EXIT_CODE", nullptr);
    }
    // The code the recorder ends with from here on.
    void SetExitCode(int code) {
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_EXIT_CODE", std::to_wstring(code).c_str());
    }
    std::vector<std::string> Lines() const {
        std::string text;
        wltest::ReadWholeFile(path_, &text);
        return wltest::SplitLines(text);
    }
    // The command lines journalled once `count` starts have arrived (fewer after a minute).
    std::vector<std::string> WaitForLines(size_t count) const {
        wltest::WaitFor([&] { return Lines().size() >= count; }, 60000);
        std::vector<std::string> lines;
        for (const auto& l : Lines()) lines.push_back(l.substr(l.find('\t') + 1));
        return lines;
    }
    const wltest::TempFolder& folder() const { return folder_; }

private:
    wltest::TempFolder folder_;
    std::wstring path_;
};

}  // namespace enginetest
