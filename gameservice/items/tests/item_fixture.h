// The frame of the game-item cases: a base folder of the test's own, the sandbox client
// stand-in's script, the doubles an item links to, the service for its removals, and the
// item made from a record.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "client_script.h"
#include "download_worker.h"
#include "game_item.h"
#include "grydservice.h"
#include "item_doubles.h"
#include "sandbox_version.h"
#include "service_env.h"
#include "test_env.h"

namespace grydtest {

inline const wchar_t kItemId[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";

inline BSTR Bstr(const wchar_t* text) { return text ? SysAllocString(text) : nullptr; }

// A text as it comes back from app.log, which is written in the ANSI code page.
using wltest::ViaAnsi;

struct ItemCase : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(base.path().empty());
        gryd::SetBaseFolderOverride(base.path());
        // Named objects of our own: lwflow.dat's mutex is waited on for 1 ms only, and a test
        // beside this one holding it would drop this test's flow record.
        gryd::SetKernelObjectSuffix(L"_" + std::to_wstring(GetCurrentProcessId()));
        gryd::ForgetSandboxGatesForTest();
        configure.cache = base.Path(L"cache");
        ASSERT_EQ(S_OK, GrydGetService(IID_IGrydCore, reinterpret_cast<void**>(&core)));
        pair = SandboxSinkPair{&sink, &gameLib};
        links.sinks = &pair;
        links.configure = &configure;
        links.downloadWorker = &worker;
        links.hostLookup = &lookup;
        links.service = core;
    }
    void TearDown() override {
        if (item) {
            EXPECT_TRUE(Idle());
            EXPECT_EQ(0u, item->Release());
            item = nullptr;
        }
        if (core) core->Release();
        gryd::ForgetSandboxGatesForTest();
        gryd::EnableStatusThreadForTest(true);
        gryd::SetBaseFolderOverride(L"");
        gryd::SetKernelObjectSuffix(L"");
    }
    // The id, the name and open flags 5; the caller may add fields (BSTRs it allocates).
    static GrydAppInfo Record(const wchar_t* id = kItemId) {
        GrydAppInfo record;
        record.Clear();
        record.appId = Bstr(id);
        record.name = Bstr(L"Demo Game");
        record.openOptions = Bstr(L"5");
        return record;
    }
    // Makes the item of `record` and frees the record.
    void MakeItem(GrydAppInfo& record) {
        ASSERT_EQ(S_OK, gryd::CGrydGameItem::Create(links, &record, &item));
        record.Free();
    }
    bool Idle() {
        return wltest::WaitFor([&] { return !item->WorkerRunningForTest(); });
    }
    std::wstring AppFolder(const wchar_t* id = kItemId) const {
        return base.Path(std::wstring(L"Lorrow\\common\\apps\\") + id);
    }
    std::wstring AppLog() {
        std::string bytes;
        wltest::ReadWholeFile(AppFolder() + L"\\app.log", &bytes);
        const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        std::wstring text(static_cast<size_t>(n), L'\0');
        if (n) MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], n);
        return text;
    }

    wltest::TempFolder base;
    ClientScript client;
    RecordingSink sink;
    FakeGameLib gameLib;
    FakeConfigure configure;
    FakeHostLookup lookup;
    gryd::DownloadWorker worker;
    SandboxSinkPair pair{};
    gryd::GameItemLinks links;
    IGrydCore* core = nullptr;
    gryd::CGrydGameItem* item = nullptr;
};

}  // namespace grydtest
