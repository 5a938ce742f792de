// Small doubles that several of the engine's tests use: a clock moved by hand, journals of
// update events, and the clean-up of the re-update pass's machine-wide values.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_env.h"
#include "zel/clock.h"
#include "zellivx/reupdate_pass.h"
#include "zellivx/zellive.h"

namespace enginetest {

// Lets tests drive timed engine code without waiting and read back the update events it raised.
// The clock's tick moves only when Sleep is called or a test writes now, so a wait of 500 from
// 1000 ends at once at 1500. The two event journals append in call order and return 1 for every
// event: one keeps bare codes, the other adds the record's values for 42, 43 and 44. The clean-up
// touches the real HKLM key, not a double.
class ManualClock : public ZELUP::Zel::IClockSource {
public:
    uint32_t now = 1000;
    uint32_t TickCount() override { return now; }
    void Sleep(uint32_t ms) override { now += ms; }
    uint32_t TimeIncrement100ns() override { return 156250; }
};

// The re-update pass's events as "code", "42:percent", "43:restart,show,prompt" and
// "44:restart,result", each record checked for its size.
class PassEvents : public ZELUP::IKUpdateCallBack {
public:
    std::vector<std::string> events;
    int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t code, ZELUP::UpdateEventData* data) override {
        std::string line = std::to_string(code);
        // The number is cut to an int, not rounded, so 99.6 is journaled as "42:99".
        if (code == 42)
            line += ":" + std::to_string(static_cast<int>(static_cast<ZELUP::EventNumber*>(data->value)->number));
        if (code == 43) {
            auto* r = static_cast<ZELUP::EventInUseRecord*>(data->value);
            // The prompt is built from pointer and length, so it needs no terminating null.
            line += ":" + std::to_string(r->restart) + "," + std::to_string(r->show) + "," +
                    wltest::Utf8(std::wstring(r->prompt, r->promptLength));
            EXPECT_EQ(data->size, static_cast<int32_t>(sizeof(ZELUP::EventInUseRecord)));
        }
        if (code == 44) {
            auto* r = static_cast<ZELUP::EventPassResult*>(data->value);
            line += ":" + std::to_string(r->restart) + "," + std::to_string(r->result);
            EXPECT_EQ(data->size, static_cast<int32_t>(sizeof(ZELUP::EventPassResult)));
        }
        events.push_back(line);
        return 1;
    }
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
    // Without the key there is nothing to clear. Deletion results are ignored, so values already
    // absent do no harm.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kReUpdateKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    for (const std::wstring& n : {std::wstring(kReUpdatePendingValue), std::wstring(kNeedRebootLastTimeValue),
                                  RestartStateValueName()})
        RegDeleteValueW(key, n.c_str());
    RegCloseKey(key);
}

}  // namespace enginetest
