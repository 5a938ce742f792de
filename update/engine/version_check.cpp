/*
 * Drives a version-check object loaded from a DLL and carries its answers into the update
 * environment and the product list. Load creates the object and its HTTP request, applies the
 * proxy and hands over the server list, and sets ready_ only when the object accepts them. Without
 * a usable component the queries leave the callers' defaults standing, so a run can continue.
 * CheckVersion chooses the mode that RunPreDownload later passes on, so it has to come first.
 */
#include "zellivx/version_check.h"

#include <cwchar>
#include <vector>

#include "zel/paths.h"
#include "zel/system.h"
#include "zellivx/environment.h"
#include "zellivx/http_request.h"
#include "zellivx/products.h"
#include "zellivx/session_log.h"
#include "zellivx/state_map.h"

namespace ZELUP {

namespace {
std::wstring Trimmed(const std::wstring& text) {
    const wchar_t* blanks = L" \t\n\r\v";
    size_t start = text.find_first_not_of(blanks);
    // Text made of blanks alone ends here; substr would throw if given npos as its start.
    if (start == std::wstring::npos) return std::wstring();
    size_t end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

// A text the component wrote into a buffer of ours, cut at the buffer's end whatever it wrote.
std::wstring BufferText(const wchar_t* buffer) { return std::wstring(buffer, wcsnlen(buffer, kVersionCheckTextCapacity)); }
}  // namespace

VersionCheckComponent& VersionCheckComponent::Instance() {
    static VersionCheckComponent* component = new VersionCheckComponent();
    return *component;
}

int VersionCheckComponent::Load() {
    // The mode is cleared even when the component is already loaded; CheckVersion sets it again.
    mode_ = 0;
    if (ready_) return 1;
    // Object and request are kept when Initialize fails, so the next Load tries again without
    // loading the DLL a second time.
    if (!object_) {
        std::wstring folder = folder_;
        if (folder.empty()) Zel::GetProcessFolder(&folder);
        Zel::EnsureTrailingBackslash(&folder);
        void* object = nullptr;
        HMODULE module = nullptr;
        if (FAILED(Zel::LoadClassObject((folder + L"zelupcs3.dll").c_str(), &module, kIidVersionCheck, &object)) ||
            !object)
            return 0;
        module_ = module;
        object_ = static_cast<IVersionCheck*>(object);
    }
    if (!request_) request_ = new (std::nothrow) LOGICAL::KHttpRequestImpl();
    const KPROXY_SETTING& proxy = Environment().proxy;
    if (request_ && proxy.use) {
        int32_t type = 1, port = 0;
        std::wstring host;
        if (proxy.method == 1) {
            LOGICAL::ReadBrowserProxy(&type, &host, &port);
        } else {
            type = static_cast<int32_t>(proxy.mode);
            // At most 81 units are read, even if the stored host has no terminator.
            host.assign(proxy.host, wcsnlen(proxy.host, 81));
            port = static_cast<int32_t>(proxy.port);
        }
        LOGICAL::SetProxyWithCredentials(request_, type, host, port, proxy);
    }
    std::wstring list;
    std::vector<ProductRecord> valid;
    Products().ValidProducts(&valid);
    for (const auto& p : valid)
        if (!p.UpdateSvr.empty()) list += p.UpdateSvr + L" ";
    if (object_->Initialize(list.c_str(), static_cast<LOGICAL::IHttpRequest2*>(request_)) == 0) {
        ready_ = 1;
        object_->SetInstallText(L"", 0, 0, 0);
    }
    return ready_;
}

int VersionCheckComponent::Unload() {
    // The object is shut down before the request it was given in Load is destroyed. Its module
    // comes last, because the object's code lives there.
    if (object_) object_->Uninitialize(StateMap().HasUpdates(0) ? 1 : 0);
    if (request_) static_cast<LOGICAL::IHttpRequest2*>(request_)->Destroy(1);
    request_ = nullptr;
    if (object_ || module_) Zel::UnloadClassObject(object_, module_);
    object_ = nullptr;
    module_ = nullptr;
    ready_ = mode_ = 0;
    runFlag_ = 0;
    allowed_ = 1;
    return 1;
}

int VersionCheckComponent::Query(int key, int32_t* value) {
    if (!Usable()) return 0;
    // The answer goes into a local first, so on failure the caller's value is untouched.
    // CheckVersion relies on this by filling in its defaults before it asks.
    int32_t answer = 0;
    if (object_->Query(key, &answer) != 0) return 0;
    *value = answer;
    return 1;
}

int VersionCheckComponent::CheckVersion(int* enabled, int* allowed) {
    UpdateEnvironment& env = Environment();
    // Autorun gives mode 8 for signature merging only and 1 otherwise; without autorun the same
    // choice gives 9 or 3.
    mode_ = env.autorun ? (env.signatureMergeOnly ? 8 : 1) : (env.signatureMergeOnly ? 9 : 3);
    // With all three flags set the check runs although skipVersionCheck is on, and BeginCheck is
    // told that it was forced.
    const int forced = env.continueFlag && env.skipVersionCheck && env.selfCs3 ? 1 : 0;
    if (!env.skipVersionCheck || forced) {
        int32_t eight = 0;
        Query(8, &eight);
        SessionLog::LogTextFormat(1321, eight, DatSettings().tryCount);
        if (Usable()) object_->BeginCheck(env.autorun, forced, mode_);
        int32_t one = 1, three = 1, six = DatSettings().tryCount;
        Query(1, &one);
        Query(3, &three);
        Query(6, &six);
        SessionLog::LogTextFormat(1322, one, three, six);
    }
    // These values stand when the component gives no answer: updates enabled, no product text,
    // pre-download not skipped, patch downloads off and the rollout threshold unchanged.
    int32_t one = 1, two = 0, three = 1, four = 0, five = 100, thirteen = 0;
    Query(1, &one);
    Query(2, &two);
    Query(3, &three);
    Query(4, &four);
    Query(5, &five);
    Query(13, &thirteen);
    *enabled = one;
    *allowed = 1;
    // The default of 100 lies outside the accepted range, so no answer and an answer of 100 both
    // keep the earlier threshold.
    if (five >= 1 && five <= 99) env.rolloutThreshold = five;
    env.patchDownload = four;  // without a ready component patch downloads are off
    env.componentValue13 = thirteen;
    if (three == 0) {
        env.skipPreDownload = 1;
        env.testMode = 1;
    }
    if (*enabled && two && Usable()) {
        // The buffer has one unit more than the size the component is told, and starts out zeroed.
        wchar_t buffer[kVersionCheckTextCapacity + 1] = {};
        int32_t size = kVersionCheckTextCapacity;
        int32_t rc = object_->GetProductText(buffer, &size);
        std::wstring text = BufferText(buffer);
        // Text with a non-negative result selects products by that text. Only a result of 1 with
        // empty text withdraws permission; a negative result, or 0 with empty text, changes
        // nothing.
        if (rc >= 0 && !text.empty()) {
            Products().SelectByWord(text);
        } else if (rc == 1 && text.empty()) {
            *allowed = 0;
            SessionLog::LogText(1222);
        }
    }
    return *enabled;
}

int VersionCheckComponent::RunPreDownload(int* answer, int omitIndex) {
    allowed_ = 1;
    std::wstring list;
    uint32_t total = 0;
    std::vector<ProductRecord> valid;
    Products().ValidProducts(&valid);
    ChannelStateMap& map = StateMap();
    for (const auto& p : valid) {
        bool hasChannel = false;
        uint32_t size = 0;
        for (const auto& [id, c] : Products().Channels()) {
            // Channels belong to a product through the sequence number. Id 0 and channels without
            // a state record do not count.
            if (id == 0 || c.sequence != p.sequence || !map.HasRecord(id)) continue;
            hasChannel = true;
            // Sizes of zero or less are left out, as a negative one would become a huge unsigned
            // number.
            if (map.Record(id).sizeToDownload > 0) size += static_cast<uint32_t>(map.Record(id).sizeToDownload);
        }
        if (!hasChannel) {
            list += L"tqebinpid ";
        } else if (size > 0) {
            // Suppose one product has channels of 300 and 200 bytes, a second has only empty
            // channels and a third has no channel record. The list then holds the first one's
            // server and the placeholder word, and the total is 500.
            total += size;
            list += p.UpdateSvr + L" ";
        }
    }
    int result = 1;
    // Placeholders alone do not start a pre-download, because the total must be above zero as
    // well.
    if (!list.empty() && total != 0 && object_) {
        runFlag_ = 1;
        if (object_->PreDownload(list.c_str(), static_cast<int32_t>(total), omitIndex, mode_) == 0) {
            // Once the component accepts, the result is its answer to query 11, or 0 if it gives
            // none. In the other cases the result stays 1.
            allowed_ = 0;
            int32_t eleven = 0;
            Query(11, &eleven);
            result = eleven;
        }
    }
    *answer = result;
    return result;
}

void VersionCheckComponent::Notify(int a, int b, int c) {
    if (!Usable()) return;
    // While the program-update gate is closed the component hears nothing of program updates.
    if (Environment().programUpdateGate == 0) a = b = 0;
    object_->Notify(a, b, c);
}

int VersionCheckComponent::GetNoticeText(int* number, std::wstring* text) {
    if (!Usable()) return 0;
    wchar_t buffer[kVersionCheckTextCapacity + 1] = {};
    int32_t size = kVersionCheckTextCapacity, n = 0;
    // On failure neither output is written. The notice is trimmed below, while GetReportText
    // returns its text as the component wrote it.
    if (object_->GetNoticeText(2, &n, buffer, &size) != 0) return 0;
    *number = n;
    *text = Trimmed(BufferText(buffer));
    return 1;
}

int VersionCheckComponent::GetReportText(std::wstring* text) {
    if (!Usable()) return 0;
    wchar_t buffer[kVersionCheckTextCapacity + 1] = {};
    int32_t size = kVersionCheckTextCapacity;
    if (object_->GetReportText(buffer, &size) != 0) return 0;
    *text = BufferText(buffer);
    return 1;
}

void VersionCheckComponent::DownloadEnded() {
    if (Usable()) object_->DownloadEnded();
}

void VersionCheckComponent::FinishRun() {
    // The flag is cleared even if the component is not usable, so it does not carry over into the
    // next run.
    runFlag_ = 0;
    if (Usable()) object_->RunFinished();
}

}  // namespace ZELUP
