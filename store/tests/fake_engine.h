// Fake catalogue engine, checker and downloader for in-process tests of the store: rows
// from a table, calls journalled in order, and gates that hold the start-up thread.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store_backend.h"

namespace storetest {

struct FakeRow {
    std::wstring id, type = L"v", name, desc, category, categoryId, size = L"1048576", exe, unins;
    std::wstring cur = L"1.0", newest = L"1.0", target, sha256;
};

struct FakeUpdate {
    std::wstring id, cur, newest;
};

// What a download of the fake downloader does: the answer of Download, with the HTTP status
// of an error answer in *status. Runs on the store's download thread.
using FakeDownload = std::function<int(const std::wstring& url, const std::wstring& target, IDownloadCallBack* cb,
                                       void* cookie, LONG* status)>;

// Journal shared by the fakes: "Object.Method" lines in call order.
class Journal {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // Index of the first line equal to `line`, or -1.
    int Find(const std::string& line) {
        std::lock_guard<std::mutex> g(m_);
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i] == line) return static_cast<int>(i);
        return -1;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

struct FakeConfig {
    std::vector<FakeRow> rows;
    // Category names as the engine lists them, joined by ","; counts come from the rows.
    std::wstring categories;
    bool failShelvant = false;
    bool failChecker = false;
    bool noDownloader = false;
    // Ids that CheckAllInstalled reports; ids that CheckAllInstalledCache reports.
    std::vector<std::wstring> installed, cachedInstalled, uninstallReports;
    // What CheckAllUpdate and CheckAllUpdateCache report.
    std::vector<FakeUpdate> updates, cachedUpdates;
    // When set, CheckAllUpdate waits for this event.
    HANDLE updateGate = nullptr;
    // Downloads; without one, the downloader hands out no downloaders. Icon downloads
    // (".../apps/<id>.png") go to iconDownload instead, and fail without one.
    FakeDownload download;
    FakeDownload iconDownload;
    std::wstring cachePath = L"C:\\cache";
    std::wstring defaultCachePath = L"C:\\cache";
    // Each call of the settings object lasts this long; calls that overlapped another
    // (the object takes no lock, as the engine's does not) are counted.
    DWORD settingCallMs = 0;
    volatile LONG settingInside = 0, settingOverlaps = 0;
    HRESULT uninstallResult = S_OK;
    // Ids whose InstallSoft reports a failed result before it returns (as an engine that
    // cannot reach its service does).
    std::vector<std::wstring> failWhileInstalling;
    std::wstring errorText;
    // When set, Shelvant::UpdateCache waits for this event (the start-up thread blocks).
    HANDLE gate = nullptr;
    Journal* journal = nullptr;
};

std::unique_ptr<StoreBackend> MakeFakeBackend(FakeConfig* config);

// Rows "id<n>" named "Soft <n>" in category "cat<n % cats>".
std::vector<FakeRow> MakeRows(int count, int categories = 3);

}  // namespace storetest
