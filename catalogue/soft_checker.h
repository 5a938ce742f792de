// CSoftCheckerD: the install-state checker behind one SoftChecker object. It finds the
// installed setup items (a registry value naming the program file) and virtual items
// (the game service), the installed virtual items with a newer catalogue version, keeps
// both lists in the install-state database loomcdb and forwards the requests for
// virtual items to the game-service client.
//
// Threads: the store calls from its worker threads, the progress function runs on the
// client's progress threads. listsLock_ guards the two lists and the callback; it is
// never held while the service or the callback is called. checkLock_ serialises the
// virtual check.
#pragma once
#include "shelvant.h"
#include <string>
#include <vector>

struct sqlite3;

struct UpdateRecord {
    std::wstring softid, name, date, curv, newv;
};

class CSoftCheckerD {
public:
    // The database lives in `databaseFolder` (with trailing backslash), by default the
    // host program's "SoftData" folder.
    explicit CSoftCheckerD(const std::wstring& databaseFolder = std::wstring());
    ~CSoftCheckerD();
    CSoftCheckerD(const CSoftCheckerD&) = delete;
    CSoftCheckerD& operator=(const CSoftCheckerD&) = delete;

    void Initialize();
    void UnInitialize();
    void SetCallBack(IShelvantCallBack* callback);

    long InstallSoft(const wchar_t* id);
    long ReInstallSoft(const wchar_t* id);
    long UpdateSoft(const wchar_t* id);
    long StopInstall(const wchar_t* id);
    long UnInstallSoft(const wchar_t* id);
    long LaunchSoft(const wchar_t* id, const wchar_t* target);
    void CheckAllInstalled();
    void CheckAllInstalledCache();
    // True when the game service reports the application installed; an empty id runs
    // CheckAllInstalled and answers true.
    bool CheckOneInstalled(const wchar_t* id);
    void MakeInstallCache();
    void CheckAllUpdate();
    void CheckAllUpdateCache();
    void MakeUpdateCache();
    void CheckAllUnInstall();

    // 0 or -1 (no catalogue, or the check lock stayed taken for 300 tries).
    int CheckVirtualInstalled();
    int CheckSetupInstalled();
    // The progress function handed to the game-service client.
    static long Progress(const wchar_t* id, double percent, void* context);
    // Removes leading "v", then leading "V".
    static std::wstring StripVersionPrefix(const std::wstring& version);

    std::vector<std::wstring> Installed();
    std::vector<UpdateRecord> Updates();
    CRITICAL_SECTION* CheckLock() noexcept { return &checkLock_; }
    const std::wstring& DatabasePath() const noexcept { return databasePath_; }

private:
    IShelvantCallBack* Callback();
    void ForgetInstalled(const std::wstring& id, bool alsoInstalled);

    sqlite3* catalogue_ = nullptr;
    sqlite3* db_ = nullptr;
    std::wstring databaseFolder_;
    std::wstring databasePath_;
    IShelvantCallBack* callback_ = nullptr;
    std::vector<std::wstring> installed_;
    std::vector<UpdateRecord> updates_;
    bool virtualDone_ = false;
    bool setupDone_ = false;
    CRITICAL_SECTION checkLock_;
    CRITICAL_SECTION listsLock_;
};
