/*
 * Runs the index stage against a local web server and against a scripted request object, and
 * checks which index files are asked for, in what order and from which server, and which files and
 * error values remain. In the server tests a fault file steers the answers and the request log
 * shows what was fetched. In the scripted tests ScriptedRequest replaces the HTTP object and
 * Recorder answers the callbacks, so retry and proxy handling can be driven by chosen codes. The
 * environment and the run statistics outlive a stage, so values that are compared are reset before
 * the run that should set them.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <deque>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "update_fixture.h"
#include "zellivx/environment.h"
#include "zellivx/index_stage.h"
#include "zellivx/run_statistics.h"
#include "zellivx/state_map.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;
using Names = std::vector<std::string>;
// The VersionTypes value under this key decides which OEM child the stage follows: 5 leads to
// oem/0x00000005/index.dat.
constexpr wchar_t kOemKey[] = L"Software\\Quorvane\\Antivirus";

Names Paths(const std::wstring& log) { return updatetest::RequestPaths(log); }

// Collects the progress numbers and download events of a run. The test scripts the answers to
// download events in advance; once they are used up the answer is 0, which asks for no further
// try.
class Recorder : public IKAnalyzeCallBack, public IKDownloadCallBack {
public:
    int32_t STDMETHODCALLTYPE OnAnalyzeError(int32_t code, UpdateEventData* d) override {
        // The type has to be tested before the cast, since the value is read as an EventNumber
        // only for type 9.
        if (code == 2 && d->type == 9) progress.push_back(static_cast<int>(static_cast<EventNumber*>(d->value)->number));
        return 0;
    }
    int32_t STDMETHODCALLTYPE OnDownloadError(int32_t code, UpdateEventData*) override {
        downloadEvents.push_back(code);
        if (answers.empty()) return 0;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<int> progress;
    std::vector<int> downloadEvents;
    std::deque<int> answers;
};

// Answers scripted codes; a 0 writes a valid zlib index of no children.
class ScriptedRequest final : public IHttpRequest2 {
public:
    // When the codes run out, each further download answers 404, so a fetch too many ends as a
    // failure and still shows in urls.
    explicit ScriptedRequest(std::deque<int32_t> codes) : codes_(std::move(codes)) {}
    int32_t STDMETHODCALLTYPE DownloadUrl(const wchar_t* url, Zel::IKWrite* out, IHttpCallBack*) override {
        urls.push_back(url);
        int32_t code = codes_.empty() ? 404 : codes_.front();
        if (!codes_.empty()) codes_.pop_front();
        if (code == 0) {
            const char text[] = "[info]\r\nc=0\r\n";
            // compress takes the buffer's capacity in size and returns the packed length there, so
            // size is what gets written. The text goes in without its closing zero, 13 bytes,
            // which fit the 128 even if they do not shrink.
            Bytef packed[128];
            uLongf size = sizeof(packed);
            compress(packed, &size, reinterpret_cast<const Bytef*>(text), sizeof(text) - 1);
            DWORD written = 0;
            out->Write(packed, size, &written);
        }
        return code;
    }
    void STDMETHODCALLTYPE AddHeader(const wchar_t*) override {}
    // The object deletes itself on request, so it must come from new and be handed to the
    // downloader.
    void STDMETHODCALLTYPE Destroy(int deleteFlag) override {
        if (deleteFlag) delete this;
    }
    // Appends through the proxies pointer, which is null until a test sets it; a test that turns
    // the proxy on has to set it first.
    int32_t STDMETHODCALLTYPE SetRequestProxy(int32_t, const wchar_t* host, int32_t port, const wchar_t*,
                                              const wchar_t*) override {
        *proxies += std::string(wltest::Utf8(host)) + ":" + std::to_string(port) + ";";
        return 1;
    }
    int32_t STDMETHODCALLTYPE Reserved4() override { return 0; }
    int32_t STDMETHODCALLTYPE Reserved5() override { return 1; }
    int32_t STDMETHODCALLTYPE Reserved6() override { return 1; }
    int32_t STDMETHODCALLTYPE GetServerIP(wchar_t* out, const wchar_t*) override {
        wcscpy(out, L"10.0.0.1");
        return 1;
    }
    std::vector<std::wstring> urls;
    std::string* proxies = nullptr;

private:
    std::deque<int32_t> codes_;
};

class IndexDownloadTest : public updatetest::SiteCase {
protected:
    void SetUp() override {
        updatetest::SiteCase::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before going on.
        ASSERT_FALSE(HasFatalFailure());
        Environment().lastIndexError = Environment().lastFileError = 0;
        enginetest::SetDword(HKEY_LOCAL_MACHINE, kOemKey, L"VersionTypes", 5);
        // The fault file and the log lie in the shared fixture folder, not in a folder of this
        // test, so what an earlier test left there is replaced first.
        Faults(L"tree", "{}");
        wltest::WriteWholeFile(Log(), "");
    }
    void TearDown() override {
        Faults(L"tree", "{}");
        enginetest::DeleteKey(HKEY_LOCAL_MACHINE, kOemKey);
        updatetest::SiteCase::TearDown();
    }
    // The site is the first part of the path, so one port can play several servers and the log
    // still tells them apart, as /tree/ and /tree_b/.
    std::wstring Server(const std::wstring& site) const {
        return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/" + site + L"/";
    }
    // Replaces the site's whole fault file. The JSON maps a file name to its fault, for example
    // wareloom.dat to status 500; an empty object lets the site answer normally.
    void Faults(const std::wstring& site, const std::string& json) {
        wltest::WriteWholeFile(wltest::FixtureFile(L"zel_update", (L"sites\\" + site + L".faults.json").c_str()), json);
    }
    std::wstring Log() const { return wltest::FixtureFile(L"zel_update", L"requests.log"); }

    updatetest::ProductFixture product_;
};

TEST_F(IndexDownloadTest, FirstRunFetchesTheTreeDepthFirstAndASecondOnlyTheRoot) {
    ASSERT_TRUE(product_.Make(L"tree", {{Server(L"tree"), 100}}));
    Recorder recorder;
    {
        // The stage ends with this block, so the second run cannot draw on anything held in the
        // stage object itself.
        KIndexStage stage(&Environment());
        stage.SetCallbacks(&recorder, &recorder);
        EXPECT_EQ(stage.DownloadIndexes(), 1);
        EXPECT_TRUE(stage.Attempted());
        EXPECT_TRUE(stage.Succeeded());
    }
    EXPECT_EQ(Paths(Log()), (Names{"/tree/wareloom.dat", "/tree/app/index.dat", "/tree/oem/index.dat",
                                   "/tree/oem/0x00000005/index.dat", "/tree/lang/index.dat", "/tree/lang/chs/index.dat"}))
        << "only the OEM folder of this machine and its language";
    EXPECT_EQ(recorder.progress, std::vector<int>{7}) << "band 2 over one product";
    EXPECT_TRUE(Zel::IsExistingFile(product_.channelFolder + L"lang\\chs\\index.txt"));
    EXPECT_FALSE(Zel::IsExistingFile(product_.channelFolder + L"wareloom.dat")) << "the packed form is removed";
    EXPECT_EQ(Environment().failureStage, 0);

    // Empties the log so that the next comparison shows the second run alone.
    wltest::WriteWholeFile(Log(), "");
    KIndexStage again(&Environment());
    again.SetCallbacks(&recorder, &recorder);
    again.DownloadIndexes();
    EXPECT_EQ(Paths(Log()), Names{"/tree/wareloom.dat"}) << "unchanged digests: only the root";
    // Only the root was fetched this time, so the entries of the children must come from the files
    // the first run left in the channel folder.
    ASSERT_EQ(again.AnalyzeAll(), 1);
    EXPECT_EQ(product_.Listed(updatetest::ProductFixture::kChannel), (Names{"app.txt", "chs.txt", "oem5.txt"}))
        << "the children below the root were still walked";
}

TEST_F(IndexDownloadTest, AFailedTreeIsTriedOnceOnTheNextServer) {
    struct Case {
        const char* name;
        std::string faults;
        int32_t error;
    } cases[] = {
        {"500", "{\"wareloom.dat\": {\"status\": 500}}", 500},
        {"damaged", "{\"wareloom.dat\": {\"wrong\": true}}", kIndexUnpackFailed},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(product_.Make(L"tree", {{Server(L"tree"), 50}, {Server(L"tree_b"), 50}}));
        // Fixes the draw between the two equally weighted servers, so that the faulty one comes
        // first in each run.
        Servers().SetDrawForTests([] { return 1; });
        Faults(L"tree", c.faults);
        wltest::WriteWholeFile(Log(), "");
        // Without this reset the second case could pass or fail on the value left by the first.
        RunStatistics::Set(L"UP_IndexErrCode", 0);
        KIndexStage stage(&Environment());
        stage.DownloadIndexes();
        Names paths = Paths(Log());
        // Also keeps front() and back() below from being called on an empty list.
        ASSERT_GE(paths.size(), 3u) << c.name;
        EXPECT_EQ(paths.front(), "/tree/wareloom.dat") << c.name;
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/tree_b/wareloom.dat"), 1) << c.name;
        EXPECT_EQ(paths.back(), "/tree_b/lang/chs/index.dat") << c.name;
        EXPECT_TRUE(stage.Succeeded()) << c.name;
        // The error of the first server stays recorded although the second one delivered the whole
        // tree.
        EXPECT_EQ(Environment().lastIndexError, c.error) << c.name;
        EXPECT_EQ(RunStatistics::Get(L"UP_IndexErrCode"), c.error) << c.name;
    }
}

TEST_F(IndexDownloadTest, AChildWithoutItsDigestIsDeletedAndFails) {
    ASSERT_TRUE(product_.Make(L"wrongdigest", {{Server(L"wrongdigest"), 100}}));
    KIndexStage stage(&Environment());
    stage.DownloadIndexes();
    // There is only one server, so the second try goes to it again and starts from the root, which
    // gives the same two requests twice.
    EXPECT_EQ(Paths(Log()), (Names{"/wrongdigest/wareloom.dat", "/wrongdigest/app/index.dat", "/wrongdigest/wareloom.dat",
                                   "/wrongdigest/app/index.dat"}));
    EXPECT_FALSE(Zel::IsExistingFile(product_.channelFolder + L"app\\index.txt"));
    EXPECT_EQ(Environment().lastIndexError, kIndexDigestMismatch);
    EXPECT_EQ(Environment().failureStage, 4) << "attempted, none succeeded";
    // A refused child is no error for the analysis: it still returns 1 and lists nothing.
    ASSERT_EQ(stage.AnalyzeAll(), 1);
    EXPECT_TRUE(product_.Listed(updatetest::ProductFixture::kChannel).empty());
}

TEST_F(IndexDownloadTest, ScriptedCodesOfTheTransfer) {
    std::string proxies;
    {
        // 23: the callback decides whether to try again.
        ASSERT_TRUE(product_.Make(L"tree", {{L"http://scripted/", 100}}));
        Recorder recorder;
        // Two codes 23 and two answers of 1 make three fetches, the last of which succeeds with
        // code 0.
        recorder.answers = {1, 1};
        // The downloader takes over the object, so this pointer may be used only while the stage
        // is alive.
        auto* request = new ScriptedRequest({23, 23, 0});
        request->proxies = &proxies;
        KIndexStage stage(&Environment());
        stage.SetCallbacks(&recorder, &recorder);
        stage.Downloader().file.AdoptRequestForTests(request);
        stage.DownloadIndexes();
        EXPECT_EQ(request->urls.size(), 3u);
        EXPECT_EQ(recorder.downloadEvents, (std::vector<int>{30, 30}));
        EXPECT_TRUE(stage.Succeeded());
    }
    {
        // 75: event 14 and the proxy again, no repeat of the fetch; then the retry.
        ASSERT_TRUE(product_.Make(L"tree", {{L"http://scripted/", 100}}));
        Environment().proxy.use = 1;
        Environment().proxy.method = 2;
        Environment().proxy.mode = 1;
        wcscpy(Environment().proxy.host, L"px.example");
        Environment().proxy.port = 8080;
        Recorder recorder;
        auto* request = new ScriptedRequest({75, 75});
        request->proxies = &proxies;
        KIndexStage stage(&Environment());
        stage.SetCallbacks(&recorder, &recorder);
        stage.Downloader().file.AdoptRequestForTests(request);
        stage.DownloadIndexes();
        EXPECT_EQ(request->urls.size(), 2u);
        EXPECT_EQ(recorder.downloadEvents, (std::vector<int>{14, 14}));
        // The string is shared with the block above, so it also shows that the run without a proxy
        // set none.
        EXPECT_EQ(proxies, "px.example:8080;px.example:8080;");
        EXPECT_EQ(Environment().failureStage, 4);
        // The proxy setting is global; left on, it would lead the next requests to a proxies
        // pointer that was never set.
        Environment().proxy = KPROXY_SETTING{};
    }
    for (int32_t code : {12029, 12002, 12007, 404}) {
        ASSERT_TRUE(product_.Make(L"tree", {{L"http://scripted/", 100}}));
        Environment().failureStage = 0;
        RunStatistics::Set(L"UP_IndexErrCode", 0);
        KIndexStage stage(&Environment());
        // The code is given twice because a failed tree is tried once more. No callbacks are set,
        // so the stage has to manage without them.
        stage.Downloader().file.AdoptRequestForTests(new ScriptedRequest({code, code}));
        stage.DownloadIndexes();
        EXPECT_EQ(Environment().failureStage, 4) << code;
        EXPECT_EQ(Environment().lastIndexError, code);
        EXPECT_EQ(Environment().lastFileError, code) << "the engine's last error";
        // Of these codes only 404 reaches the statistic; the others leave it at 0 although
        // lastIndexError holds them.
        EXPECT_EQ(RunStatistics::Get(L"UP_IndexErrCode"), code == 404 ? 404 : 0) << code;
    }
}

// With no server nothing counts as attempted, so the stage stays 0; the 4 seen in the tests above
// is for attempts that all failed.
TEST_F(IndexDownloadTest, NoServerIsNoAttempt) {
    ASSERT_TRUE(product_.Make(L"tree", {}));
    KIndexStage stage(&Environment());
    stage.DownloadIndexes();
    EXPECT_FALSE(stage.Attempted());
    EXPECT_EQ(Environment().failureStage, 0);
}

}  // namespace
