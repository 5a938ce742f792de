// STAND-IN for the update engine's outside version-check component zelupcs3.dll, for tests
// only (never shipped). DllGetClassObject hands out the version-check object.
//
// Answers: %WARELOOM_ZELUPCS3_INI% names an INI file:
//   [Query]    KEY=VALUE      Query(KEY) answers 0 with VALUE; a key not listed answers 1
//   [Answers]  Initialize=N   Initialize's result (default 0: ready)
//              PreDownload=N  PreDownload's result (default 1: go on)
//              ProductText=N  GetProductText's result (default 1)
//              Notice=N       GetNoticeText's result (default 1: no text)
//              NoticeNumber=N the number GetNoticeText gives
//              Report=N       GetReportText's result (default 1: no text)
//   [Texts]    Product=, Notice=, Report=   the texts given
// Without the variable every Query fails (the engine takes its defaults) and the results are the
// defaults above.
// Journal: every slot called appends one UTF-8 line "Name arg, arg, ..." to
// %WARELOOM_ZELUPCS3_JOURNAL%.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "standin_journal.h"
#include "zellivx/zelupcs3.h"

namespace {
using ZELUP::IVersionCheck;

// Counts the live VersionCheck objects: the constructor adds one, the destructor takes one away,
// and DllCanUnloadNow reads it.
LONG g_objects = 0;

using standin::Env;

// The arguments reach JournalLine as a va_list, so the compiler can't match them to the format:
// use %ls for wide strings and %d for 32-bit numbers. Callers replace null strings with "(null)"
// first.
void Journal(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    standin::JournalLine(L"WARELOOM_ZELUPCS3_JOURNAL", format, args);
    va_end(args);
}

// The fallback serves twice: when no INI file is named, and when the file lacks the key. Nothing
// is kept between calls, so an edit to the INI file shows in the next answer.
int Answer(const wchar_t* section, const wchar_t* key, int fallback) {
    std::wstring ini = Env(L"WARELOOM_ZELUPCS3_INI");
    if (ini.empty()) return fallback;
    return static_cast<int>(GetPrivateProfileIntW(section, key, fallback, ini.c_str()));
}

// Tells a missing key from a present one by passing the character 1 as the default: getting it
// back means the key isn't there. A key with an empty value, such as "5=", gives length 0 and also
// counts as not listed. A value cut at 63 characters does no harm, since only the length and first
// character are tested.
bool Listed(const wchar_t* section, const wchar_t* key) {
    std::wstring ini = Env(L"WARELOOM_ZELUPCS3_INI");
    if (ini.empty()) return false;
    wchar_t buffer[64];
    return GetPrivateProfileStringW(section, key, L"\x01", buffer, 64, ini.c_str()) > 0 && buffer[0] != 1;
}

// A missing key gives an empty string; a text longer than 1023 characters is cut to fit the
// buffer.
std::wstring Text(const wchar_t* key) {
    std::wstring ini = Env(L"WARELOOM_ZELUPCS3_INI");
    if (ini.empty()) return std::wstring();
    wchar_t buffer[1024] = {};
    GetPrivateProfileStringW(L"Texts", key, L"", buffer, 1024, ini.c_str());
    return buffer;
}

// The result and the text are independent: the text is copied even when the result is the default
// 1. On entry *size is the buffer's capacity in characters with the terminator, on return the
// length copied without it. With a null pointer or a size below 1, nothing is written and the
// result still comes back.
int32_t GiveText(const wchar_t* key, wchar_t* buffer, int32_t* size, int fallback, const wchar_t* answerKey) {
    int32_t result = Answer(L"Answers", answerKey, fallback);
    std::wstring text = Text(key);
    if (buffer && size && *size > 0) {
        // Room is kept for the terminator: "Hello" with *size 4 copies "Hel", puts the 0 at index
        // 3 and returns 3 in *size. The check above keeps *size - 1 from going negative and
        // turning into a huge size_t.
        size_t n = text.size() < static_cast<size_t>(*size - 1) ? text.size() : static_cast<size_t>(*size - 1);
        text.copy(buffer, n);
        buffer[n] = 0;
        *size = static_cast<int32_t>(n);
    }
    return result;
}

// Keeps no state but its reference count: calls are not checked for order, and answers come from
// the INI file each time.
class VersionCheck final : public IVersionCheck {
public:
    VersionCheck() { InterlockedIncrement(&g_objects); }
    ~VersionCheck() { InterlockedDecrement(&g_objects); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == ZELUP::kIidVersionCheck) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    // Only the last Release is journaled, so that line marks the object's end, not each call. The
    // count is returned from a local because refs_ is gone after the delete.
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            Journal(L"Release");
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    int32_t STDMETHODCALLTYPE Reserved3() override { return 0; }
    // The journal shows only whether a request was passed, not what it holds.
    int32_t STDMETHODCALLTYPE Initialize(const wchar_t* list, void* request) override {
        Journal(L"Initialize %ls, %ls", list ? list : L"(null)", request ? L"request" : L"(null)");
        return Answer(L"Answers", L"Initialize", 0);
    }
    int32_t STDMETHODCALLTYPE Uninitialize(int32_t selfUpdatePending) override {
        Journal(L"Uninitialize %d", selfUpdatePending);
        return 0;
    }
    int32_t STDMETHODCALLTYPE SetInstallText(const wchar_t* text, int32_t a, int32_t b, int32_t c) override {
        Journal(L"SetInstallText %ls, %d, %d, %d", text ? text : L"(null)", a, b, c);
        return 0;
    }
    int32_t STDMETHODCALLTYPE BeginCheck(int32_t autorun, int32_t forced, int32_t mode) override {
        Journal(L"BeginCheck %d, %d, %d", autorun, forced, mode);
        return 0;
    }
    int32_t STDMETHODCALLTYPE DownloadEnded() override {
        Journal(L"DownloadEnded");
        return 0;
    }
    int32_t STDMETHODCALLTYPE PreDownload(const wchar_t* list, int32_t total, int32_t omitIndex, int32_t mode) override {
        Journal(L"PreDownload %ls, %d, %d, %d", list ? list : L"(null)", total, omitIndex, mode);
        return Answer(L"Answers", L"PreDownload", 1);
    }
    int32_t STDMETHODCALLTYPE RunFinished() override {
        Journal(L"RunFinished");
        return 0;
    }
    // The key number becomes the INI key in decimal, so Query(12) reads "12" under [Query]. The
    // call is journaled whether or not the key is listed. On answer 1, *value is left untouched.
    int32_t STDMETHODCALLTYPE Query(int32_t key, int32_t* value) override {
        wchar_t name[16];
        _snwprintf(name, 16, L"%d", key);
        name[15] = 0;
        bool listed = Listed(L"Query", name);
        Journal(L"Query %d", key);
        if (!listed || !value) return 1;
        *value = Answer(L"Query", name, 0);
        return 0;
    }
    int32_t STDMETHODCALLTYPE GetProductText(wchar_t* buffer, int32_t* size) override {
        // Journaled before GiveText overwrites *size, so the line shows the caller's capacity; -1
        // means a null pointer.
        Journal(L"GetProductText %d", size ? *size : -1);
        return GiveText(L"Product", buffer, size, 1, L"ProductText");
    }
    int32_t STDMETHODCALLTYPE GetNoticeText(int32_t kind, int32_t* number, wchar_t* buffer, int32_t* size) override {
        Journal(L"GetNoticeText %d, %d", kind, size ? *size : -1);
        // The number is given whatever the result, and is 0 when the INI file has none.
        if (number) *number = Answer(L"Answers", L"NoticeNumber", 0);
        return GiveText(L"Notice", buffer, size, 1, L"Notice");
    }
    int32_t STDMETHODCALLTYPE Notify(int32_t a, int32_t b, int32_t c) override {
        Journal(L"Notify %d, %d, %d", a, b, c);
        return 0;
    }
    int32_t STDMETHODCALLTYPE GetReportText(wchar_t* buffer, int32_t* size) override {
        Journal(L"GetReportText %d", size ? *size : -1);
        return GiveText(L"Report", buffer, size, 1, L"Report");
    }

private:
    // Starts at 1: that reference belongs to whoever asked DllGetClassObject for the object.
    LONG refs_ = 1;
};

}  // namespace

// The interface id alone picks the object; the class id is ignored and no class factory is
// involved. The new object already carries the caller's reference, so there is no AddRef here.
extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != ZELUP::kIidVersionCheck) return E_NOINTERFACE;
    *out = static_cast<IVersionCheck*>(new VersionCheck());
    return S_OK;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }
