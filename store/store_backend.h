// Where the controller gets the catalogue engine's objects and the downloader from. The
// store binds them through COM and download.dll; in-process tests hand in fakes.
#pragma once

#include <windows.h>

#include <string>

#include "downloader.h"
#include "shelvant.h"

class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    virtual HRESULT CreateShelvant(IShelvant** out) = 0;
    virtual HRESULT CreateSoftChecker(ISoftChecker** out) = 0;
    // The downloader's root object, or null when the library or its export is missing.
    virtual IZelDownloader* LoadDownloader(const std::wstring& programFolder) = 0;
    virtual HRESULT CreateErrorContainer(IErrorContainer** out) = 0;
    virtual HRESULT CreateSetting(IShelvantSetting** out) = 0;
};

// The engine's registered classes and download.dll from the program's own folder.
class ComStoreBackend : public StoreBackend {
public:
    ~ComStoreBackend() override;
    HRESULT CreateShelvant(IShelvant** out) override;
    HRESULT CreateSoftChecker(ISoftChecker** out) override;
    IZelDownloader* LoadDownloader(const std::wstring& programFolder) override;
    HRESULT CreateErrorContainer(IErrorContainer** out) override;
    HRESULT CreateSetting(IShelvantSetting** out) override;

private:
    HMODULE download_ = nullptr;  // kept loaded while its objects may live
};

// The folder of the program file, without a trailing backslash.
std::wstring StoreProgramFolder();

// Web addresses the store builds its links from: data\store.ini, section [Servers].
struct StoreServers {
    std::wstring setup, flash, icon, forum, site;
    static StoreServers Load(const std::wstring& programFolder);
};
