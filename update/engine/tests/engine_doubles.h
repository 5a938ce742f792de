// Small doubles that several of the engine's tests use: a clock moved by hand, a journal of
// update-event codes, and the clean-up of the re-update pass's machine-wide values.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zel/clock.h"
#include "zellivx/reupdate_pass.h"
#include "zellivx/zellive.h"

namespace enginetest {

class ManualClock : public ZELUP::Zel::IClockSource {
public:
    uint32_t now = 1000;
    uint32_t TickCount() override { return now; }
    void Sleep(uint32_t ms) override { now += ms; }
    uint32_t TimeIncrement100ns() override { return 156250; }
};

class EventCodes : public ZELUP::IKUpdateCallBack {
public:
    std::vector<int> events;
    int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t code, ZELUP::UpdateEventData*) override {
        events.push_back(code);
        return 1;
    }
};

inline void ClearRestartValues() {
    using namespace ZELUP::LOGICAL;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kReUpdateKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    for (const std::wstring& n : {std::wstring(kReUpdatePendingValue), std::wstring(kNeedRebootLastTimeValue),
                                  RestartStateValueName()})
        RegDeleteValueW(key, n.c_str());
    RegCloseKey(key);
}

}  // namespace enginetest
