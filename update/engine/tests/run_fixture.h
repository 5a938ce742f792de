// A run of the session in this process for the work beside the stages: a program folder with the
// "Wareloom" product and its two channels ("main" and "sig", one update folder), an engine
// folder with zellive.dat, and a callback that journals every event with its number.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "engine_folders.h"
#include "test_env.h"
#include "zellivx/environment.h"
#include "zellivx/products.h"
#include "zellivx/session.h"
#include "zellivx/state_map.h"

namespace enginetest {

// One event: its kind ('n' notify, 's' setting, 'a' analysis), code and number (or -1).
struct Event {
    char kind;
    int code;
    double number;
    bool operator==(const Event& o) const { return kind == o.kind && code == o.code && number == o.number; }
};
inline std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << e.kind << e.code << "(" << e.number << ")";
}

class EventJournal : public ZELUP::IKUpvaneCallBack {
public:
    int32_t STDMETHODCALLTYPE OnAnalyzeError(int32_t code, ZELUP::UpdateEventData* d) override {
        return Keep('a', code, d);
    }
    int32_t STDMETHODCALLTYPE OnDownloadError(int32_t, ZELUP::UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t, ZELUP::UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnNotify(int32_t code, ZELUP::UpdateEventData* d) override { return Keep('n', code, d); }
    int32_t STDMETHODCALLTYPE OnSetting(int32_t code, ZELUP::UpdateEventData* d) override { return Keep('s', code, d); }
    // The events of one kind.
    std::vector<Event> Of(char kind) const {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<Event> events;

private:
    int32_t Keep(char kind, int32_t code, ZELUP::UpdateEventData* d) {
        double number = -1;
        if (d && d->type == 9 && d->value) number = static_cast<const ZELUP::EventNumber*>(d->value)->number;
        events.push_back(Event{kind, code, number});
        return 1;
    }
};

class SessionRun : public ::testing::Test {
protected:
    void SetUp() override {
        MakeEngineFolders(temp_, &program_, &engine_);
        ASSERT_TRUE(WriteEnciphered(engine_ + L"ressrc\\chs\\zellive.dat",
                                    "[ZELLIVE]\r\nEnableInfoC=0\r\nTryNo=0\r\n" + DatExtra()));
        wltest::WriteWholeFile(program_ + L"zelupdate.kid",
                               "[common]\r\nSvrCount=2\r\n[SvrType0]\r\nSvrType=1\r\nCheckFile=wareloom\r\n"
                               "IndexName=main\r\n[SvrType1]\r\nSvrType=2\r\nMethod=drg\r\nCheckFile=wareloom\r\n"
                               "IndexName=sig\r\n");
        wltest::WriteWholeFile(program_ + L"wareloom.kid", "");
        ASSERT_TRUE(WriteProductConfig(temp_, &cfg_));
        UseEngineFolders(program_, engine_);
    }
    void TearDown() override {
        session_.Uninitialize();
        ForgetEngineFolders();
        ZELUP::Selection().productCode = 404;
        DeleteUpdateKeys();
    }
    // More lines of zellive.dat's section.
    virtual std::string DatExtra() { return std::string(); }
    bool Open(const std::wstring& more = L"") {
        if (!session_.Initialize((L"-cfg " + cfg_ + L" -Product Wareloom " + more).c_str())) return false;
        return session_.SetCallBack(&journal_);
    }
    // The product's channel folder in the update folder.
    std::wstring ChannelFolder() const { return program_ + L"update\\Wareloom\\"; }
    std::vector<int32_t> EnabledIds() {
        std::vector<int32_t> ids;
        ZELUP::Products().EnabledChannelIds(&ids);
        return ids;
    }

    wltest::TempFolder temp_;
    std::wstring program_, engine_, cfg_;
    ZELUP::UpdateSession session_;
    EventJournal journal_;
};

}  // namespace enginetest
