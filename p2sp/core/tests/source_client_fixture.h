// What the HTTP and FTP source-client tests share: a temporary save folder, the port of the
// suite's scripted server, the network started with the loopback-only resolver and the engine
// settings at their defaults, and the task whose sources the clients run; all undone after.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data_file_store.h"
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "source_table.h"
#include "swarmget_test_support.h"
#include "test_env.h"

namespace swtest {

class SourceClientCase : public ::testing::Test {
protected:
    explicit SourceClientCase(const wchar_t* fixture) : fixture_(fixture) {}
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        port_ = wltest::FixturePort(fixture_);
        ASSERT_NE(port_, 0);
        p2s::NetworkStart();
        p2s::Hooks().lookup = p2s::LoopbackOnlyLookup;
        p2s::ResetEngineSettings();
    }
    void TearDown() override {
        if (task_ && !task_->dataFilePath.empty()) p2s::Store().CloseFile(task_->dataFilePath);
        task_.reset();
        p2s::Hooks().lookup = nullptr;
        p2s::ResetEngineSettings();
    }
    // A source of the task, ready to run on this thread: its stop event made, its flags
    // cleared, its protocol log on and a 20 s network time-out.
    p2s::SourceRecord& ReadySource(bool main, const std::string& url, const std::string& referrer,
                                   const std::string& user, const std::string& password) {
        const int i = p2s::AddSource(*task_, main ? 1 : 0, url, referrer, user, password, main ? -1 : 0, 0, 0);
        p2s::SourceRecord& s = task_->sources[i];
        s.stopEvent = p2s::CreateManualEvent();
        s.running = s.hold = 0;
        s.protocolLogOn = 1;
        s.networkTimeoutMs = 20000;
        return s;
    }

    const wchar_t* fixture_;
    wltest::TempFolder temp_;
    int port_ = 0;
    std::unique_ptr<p2s::DownloadTask> task_;
};

}  // namespace swtest
