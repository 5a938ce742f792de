// A product of the update engine's tests: the installed folder that the fixture script made
// from a site description, copied into a temporary folder, with its configuration file naming
// the given servers, loaded into the product set with its channel and update-state record.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "test_env.h"
#include "zel/paths.h"
#include "zellivx/environment.h"
#include "zellivx/products.h"
#include "zellivx/run_statistics.h"
#include "zellivx/run_progress.h"
#include "zellivx/servers.h"
#include "zellivx/state_map.h"

namespace updatetest {

// A case against the scripted update server: its port, and the engine's environment reset to a
// direct run of the first stage with the run statistics made; both put back at the end.
class SiteCase : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = wltest::FixturePort(L"zel_update");
        ASSERT_NE(port_, 0);
        saved_ = ZELUP::Environment();
        ZELUP::Environment().proxy = ZELUP::KPROXY_SETTING{};
        ZELUP::Environment().failureStage = 0;
        ZELUP::Environment().updateMethod = 0;
        ZELUP::Environment().autorun = 0;
        ZELUP::RunStatistics::Create();
    }
    void TearDown() override {
        ZELUP::RunStatistics::Destroy();
        ZELUP::Environment() = saved_;
    }
    int port_ = 0;
    ZELUP::UpdateEnvironment saved_;
};

inline std::wstring TestData(const std::wstring& site) { return std::wstring(UPDATE_TESTDATA_DIR) + L"\\" + site + L"\\"; }

inline bool CopyTree(const std::wstring& from, const std::wstring& to) {
    CreateDirectoryW(to.c_str(), nullptr);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((from + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok = CopyTree(from + name + L"\\", to + name + L"\\") && ok;
        else
            ok = CopyFileW((from + name).c_str(), (to + name).c_str(), FALSE) && ok;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return ok;
}

inline std::string Narrow(const std::wstring& w) { return wltest::Utf8(w); }

// The request paths of the scripted update server's log, in order.
inline std::vector<std::string> RequestPaths(const std::wstring& log) {
    std::string text;
    wltest::ReadWholeFile(log, &text);
    std::vector<std::string> out;
    for (size_t at = text.find("\"path\": \""); at != std::string::npos; at = text.find("\"path\": \"", at + 1)) {
        size_t start = at + 9;
        out.push_back(text.substr(start, text.find('"', start) - start));
    }
    return out;
}

// The zlib (RFC 1950) form of `data`, as the server's "ET" 2 files and indexes are packed.
inline std::string ZlibPacked(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()),
             static_cast<uLong>(data.size()));
    out.resize(size);
    return out;
}

struct Server {
    std::wstring address;
    int odds;
};

class ProductFixture {
public:
    static constexpr int32_t kChannel = 1001;

    // `site`: the description whose product is copied; `servers`: the update-configuration
    // file's servers; `method`: the channel's "Method". False when a step failed.
    bool Make(const std::wstring& site, const std::vector<Server>& servers, int tryType = 0,
              const std::string& method = "") {
        if (folder_.Path(L"").empty()) return false;
        ZELUP::StateMap().Release(ZELUP::Products());
        ZELUP::Products().Reset();
        ZELUP::BuiltInProducts().Reset();
        ZELUP::Servers().ClearForTests();
        ZELUP::Servers().SetDrawForTests(nullptr);
        wltest::RemoveTree(folder_.Path(L"program"));
        wltest::RemoveTree(folder_.Path(L"work"));
        program = folder_.MakeFolder(L"program") + L"\\";
        work = folder_.MakeFolder(L"work") + L"\\";
        if (!CopyTree(TestData(site) + L"product\\", program)) return false;
        std::string kid =
            "[common]\r\nSvrCount=1\r\n[SvrType0]\r\nSvrType=1\r\nShowBar=1\r\nDescripName=Wareloom\r\n"
            "CheckFile=wareloom\r\nIndexName=wareloom\r\nMethod=" + method + "\r\nTryType=" +
            std::to_string(tryType) + "\r\n[update]\r\nc=" + std::to_string(servers.size()) + "\r\n";
        for (size_t i = 0; i < servers.size(); ++i) {
            std::string n = std::to_string(i);
            kid += "server" + n + "=" + Narrow(servers[i].address) + "\r\nsvrtype" + n + "=1\r\nodds" + n + "=" +
                   std::to_string(servers[i].odds) + "\r\n";
        }
        if (!wltest::WriteWholeFile(program + L"zelupdate.kid", kid)) return false;
        std::string cfg = "[Install]\r\nUpdateTmpDir=" + Narrow(work) + "\r\nProductCount=1\r\np0=Wareloom\r\n"
                          "[Wareloom]\r\nProductId=0x199\r\nProductName=Wareloom\r\nProgramPath=" + Narrow(program) +
                          "\r\nUpdateSvr=" + Narrow(program) + "zelupdate.kid\r\nProgramName=wareloom\r\n";
        cfgPath = folder_.Path(L"zelrun.ini");
        if (!wltest::WriteWholeFile(cfgPath, cfg)) return false;
        if (!ZELUP::Products().Load(false, cfgPath) || !ZELUP::Products().BuildChannels()) return false;
        if (!ZELUP::StateMap().CreateRecords(ZELUP::Products())) return false;
        ZELUP::StateMap().SetReady(true);
        ZELUP::Servers().Fill(L"", 0);
        updateFolder = ZELUP::Products().UpdateFolder();
        channelFolder = updateFolder + L"wareloom\\";
        ZELUP::RunProgress::Instance().ResetForTests();
        return true;
    }

    // The update folder and the channel's folder in it made, as a run makes them before it
    // applies; false when either is missing afterwards.
    bool MakeUpdateFolders() const {
        for (const std::wstring& f : {updateFolder, channelFolder})
            if (!CreateDirectoryW(f.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
        return true;
    }

    // The downloaded index tree of the description, as if fetched.
    bool PlaceIndexes(const std::wstring& site) { return CopyTree(TestData(site) + L"channel\\", channelFolder); }

    std::vector<std::string> Listed(int32_t channel) const {
        std::vector<std::string> out;
        for (const auto& [name, e] : ZELUP::StateMap().Record(channel).updateList) out.push_back(Narrow(name));
        return out;
    }

    ~ProductFixture() {
        ZELUP::StateMap().Release(ZELUP::Products());
        ZELUP::Products().Reset();
        ZELUP::Servers().ClearForTests();
        ZELUP::Servers().SetDrawForTests(nullptr);
    }

    std::wstring program, work, cfgPath, updateFolder, channelFolder;
    wltest::TempFolder folder_;
};

}  // namespace updatetest
