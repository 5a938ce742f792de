// One update run from Initialize to Uninitialize, and the process-wide stop events through
// which a caller cancels a running download.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "zel/settings_text.h"
#include "zellivx/environment.h"
#include "zellivx/apply_stage.h"
#include "zellivx/index_stage.h"
#include "zellivx/transfer.h"
#include "zellivx/zellive.h"

namespace ZELUP {

namespace StopEvents {
// Made on first use; all access under one lock.
struct StopEvent {
    HANDLE event = nullptr;
    int stopped = 0;
};
void FindOrCreate(DWORD threadId);
// Signals the thread's event, waits 100 ms and sets its stopped flag ("exitthread").
void RequestStop(DWORD threadId);
bool IsStopRequested(DWORD threadId);
bool Has(DWORD threadId);
size_t Count();
void Clear();
}  // namespace StopEvents

// The command line as the log shows it: the value of "proxypass" masked.
std::wstring MaskedCommandLine(const std::wstring& commandLine);

class UpdateSession {
public:
    UpdateSession();
    ~UpdateSession();
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

    bool Initialize(const wchar_t* commandLine);
    bool Uninitialize();
    bool SetCallBack(IKUpvaneCallBack* callback);
    bool SetOption(const wchar_t* text);
    bool ReportSettings();
    bool Configured() const { return configured_ != 0; }

    // The stages: check, download, apply and the re-update pass (stages.cpp).
    bool CheckUpdate();
    bool DownloadFiles();
    bool UpdateFiles();
    bool ReUpdate(int mode);

    // Copy to a folder, the index test and the connection test (copy_tasks.cpp). TestConnection
    // is false when the test does not apply; else `reached` tells the outcome.
    int32_t CopyToFolder(const wchar_t* folder);
    bool HasIndexFile(const wchar_t* folder) const;
    bool TestConnection(int32_t* reached);
    // The check stage's question to the add-in helper whether to download (stages.cpp).
    bool DownloadQuestion();

    const Zel::OptionMap& Switches() const { return switches_; }
    IKUpvaneCallBack* Callback() const { return notify_; }
    LOGICAL::KIndexStage& IndexStage() { return *indexStage_; }
    LOGICAL::DownloadTaskRecord& Transfer() { return *transfer_; }
    LOGICAL::ApplyStage& Apply() { return *applyStage_; }
    DWORD StageThread(int stage) const;

private:
    void ApplyCommandWords();
    bool LoadProducts();
    void StartRunStatistics();
    void SendSetting(int code, double number);
    void SendSettingText(int code, const wchar_t* text);
    void Notify(int code);
    void NotifyProgress(int code, int percent);
    void ProxyStep();
    void ChooseServers();
    bool FullCheck();
    bool LanCheck();
    bool Analyse();
    void CustomReport();
    int PreDownloadStep();
    void ReportOutcome();
    bool SelfUpdatePending();

    UpdateEnvironment* env_;
    Zel::OptionMap switches_;
    int configured_ = 0;
    IKUpvaneCallBack* notify_ = nullptr;
    IKUpvaneCallBack* notify2_ = nullptr;
    IKDownloadCallBack* download_ = nullptr;
    IKUpdateCallBack* update_ = nullptr;
    std::unique_ptr<LOGICAL::KIndexStage> indexStage_;
    std::unique_ptr<LOGICAL::DownloadTaskRecord> transfer_;
    std::unique_ptr<LOGICAL::ApplyStage> applyStage_;
    DWORD checkThread_ = 0, downloadThread_ = 0, updateThread_ = 0, reUpdateThread_ = 0;
};

}  // namespace ZELUP
