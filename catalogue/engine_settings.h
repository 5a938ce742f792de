// CShelvantSettingD: the store's settings (download task count, cache folder) behind one
// ShelvantSetting object, read from and written back to the settings file, with the
// registry history of cache folders. Used by one thread at a time; no lock.
#pragma once
#include <windows.h>
#include <map>
#include <string>

struct SettingValue {
    std::wstring defaultValue;
    std::wstring userValue;
};

class CShelvantSettingD {
public:
    // The value name of the history under kProductKeyPath.
    static const wchar_t kHistoryValue[];

    void LoadSetting(const wchar_t* path);
    void SaveSetting();
    unsigned long GetTaskCount() const;
    void SetTaskCount(unsigned long count);
    std::wstring GetCachePath();
    void SetCachePath(const wchar_t* path);
    std::wstring GetDefaultCachePath();

    // The two halves of SaveSetting.
    void RecordCachePathHistory();
    bool WriteSettingFile();

private:
    std::wstring path_;
    std::map<std::wstring, SettingValue> values_;
};
