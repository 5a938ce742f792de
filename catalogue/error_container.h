// The process-wide error table (code -> message) and the per-thread last error.
// The table is written only during set-up, on the store's start-up thread.
#pragma once
#include <windows.h>
#include <map>
#include <string>

class CErrorContainerD {
public:
    // `baseFolder` (with trailing backslash) holds data\error.dat; by default the host
    // program's folder.
    explicit CErrorContainerD(const std::wstring& baseFolder = std::wstring()) : baseFolder_(baseFolder) {}
    ~CErrorContainerD();
    CErrorContainerD(const CErrorContainerD&) = delete;
    CErrorContainerD& operator=(const CErrorContainerD&) = delete;

    void SetupErrorInfo();
    void FreeErrorInfo();
    // Null when the code has no (non-empty) message; else a new BSTR of at most 259.
    BSTR GetErrorMsg(long code) const;
    void SetLastError(long code) noexcept;
    long GetLastError() const noexcept;
    bool IsSetUp() const noexcept { return setUp_; }

private:
    bool LoadTable();

    std::wstring baseFolder_;
    std::map<long, std::wstring> table_;
    DWORD slot_ = TLS_OUT_OF_INDEXES;
    bool setUp_ = false;
};

// The one engine object behind every ErrorContainer object.
CErrorContainerD& ProcessErrorContainer();
