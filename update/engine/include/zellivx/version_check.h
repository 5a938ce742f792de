// The engine's side of the outside version-check component. Until its binding lands the
// component is absent, and every answer is the one the engine takes without it: enabled,
// allowed, the rollout threshold unchanged, patch downloads off, try count TryNo, and the
// pre-download answer 1.
#pragma once

#include <cstdint>
#include <string>

namespace ZELUP {

class VersionCheckComponent {
public:
    static VersionCheckComponent& Instance();
    int Load();
    int Unload();
    int CheckVersion(int* enabled, int* allowed);
    int RunPreDownload(int* answer, int omitIndex);
    void Notify(int a, int b, int c);
    int GetNoticeText(int* number, std::wstring* text);
    int GetReportText(std::wstring* text);
    // The guarded call of the component's Query: 0 and the value untouched when absent.
    int Query(int key, int32_t* value);
    void DownloadEnded() {}
    bool RunFlag() const { return runFlag_ != 0; }
    void FinishRun() { runFlag_ = 0; }
    int Mode() const { return mode_; }

private:
    int mode_ = 0;
    int ready_ = 0;
    int runFlag_ = 0;
};

}  // namespace ZELUP
