// The engine's binding to the outside version-check component zelupcs3.dll (loaded from the
// program's folder). Without it every answer is the one the engine takes by default: enabled,
// allowed, the rollout threshold unchanged, patch downloads off, try count TryNo, and the
// pre-download answer 1. Process-wide, not locked: the stages use it from one thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "zellivx/zelupcs3.h"

namespace ZELUP {
namespace LOGICAL {
class KHttpRequestImpl;
}

class VersionCheckComponent {
public:
    static VersionCheckComponent& Instance();
    int Load();
    int Unload();
    int CheckVersion(int* enabled, int* allowed);
    // The answer; PreDownloadAllowed tells whether the component let the download go on.
    int RunPreDownload(int* answer, int omitIndex);
    int PreDownloadAllowed() const { return allowed_; }
    void Notify(int a, int b, int c);
    int GetNoticeText(int* number, std::wstring* text);
    int GetReportText(std::wstring* text);
    // The guarded call of the component's Query: 1 with the value when it answered, else 0
    // and the value untouched.
    int Query(int key, int32_t* value);
    void DownloadEnded();
    bool RunFlag() const { return runFlag_ != 0; }
    // Clears the run flag and tells the component that the run finished.
    void FinishRun();
    int Mode() const { return mode_; }
    bool Ready() const { return ready_ != 0; }
    // Tests: the folder "zelupcs3.dll" is loaded from in place of the program's.
    void SetFolderForTests(const std::wstring& folder) { folder_ = folder; }

private:
    bool Usable() const { return ready_ && object_; }
    int mode_ = 0;
    HMODULE module_ = nullptr;
    IVersionCheck* object_ = nullptr;
    LOGICAL::KHttpRequestImpl* request_ = nullptr;
    int ready_ = 0;
    int runFlag_ = 0;
    int allowed_ = 1;
    std::wstring folder_;
};

}  // namespace ZELUP
