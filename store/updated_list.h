// The programs updated within the last day: the full update check may still report them
// (the engine's cache lags behind an update), so the update page leaves them out.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class UpdatedSoftList {
public:
    using Clock = std::function<std::uint32_t()>;  // seconds since 1970-01-01 UTC
    UpdatedSoftList();
    ~UpdatedSoftList();
    UpdatedSoftList(const UpdatedSoftList&) = delete;
    UpdatedSoftList& operator=(const UpdatedSoftList&) = delete;

    void SetClock(Clock clock) { clock_ = std::move(clock); }
    // Reads <base>\AppData\loomsoft_updated_list, keeping entries less than a day and a
    // second away from now; a missing or unreadable file gives an empty list.
    void Load(const std::wstring& baseFolder);
    void Add(const std::wstring& id);
    bool Contains(const std::wstring& id) const;
    // Writes the list back (AppData made when missing); nothing is reported.
    void Save();
    const std::wstring& Path() const { return path_; }
    size_t Size() const;

    static std::uint32_t Now();

private:
    mutable CRITICAL_SECTION lock_;
    Clock clock_;
    std::wstring folder_, path_;
    std::vector<std::pair<std::string, std::uint32_t>> entries_;
};
