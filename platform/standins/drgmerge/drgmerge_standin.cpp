// STAND-IN for the update engine's outside signature-merge library DRGMerge.DLL, for tests only
// (never shipped). It exports both creators; its merge object reports the files a script names.
//
// Script: %WARELOOM_DRGMERGE_INI% names an INI file:
//   [Answers]  Create=N         CreateSignMergeInstance's result (default 0)
//              CreateObject=0   CreateSignMergeInstance gives no object (default 1)
//              Init=N, PrepareSignatures=N, Merge=N, RemoveGarbageFile=N   the slots' results
//                               (default 0)
//              NeedDuring=Init  report the needed files during Init (default: PrepareSignatures)
//   [Needed]   Count=N, File%d=path           reported through callback slot 0 (with i, 0)
//   [Produced] Count=N, File%d=path           reported through callback slot 1 during Merge
//              Text%d=bytes or From%d=file    written first at Write%d, else at File%d (a
//                                             relative path is taken below the signature folder
//                                             Init was given)
//   [Dropped]  Count=N, File%d=path           reported through callback slot 2 during Merge
// Without the variable nothing is needed, produced or dropped, and every slot answers 0.
// Journal: every slot called appends one UTF-8 line "Name arg, arg, ..." to
// %WARELOOM_DRGMERGE_JOURNAL%.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "standin_journal.h"
#include "zellivx/drgmerge.h"

namespace {
using ZELUP::ISignMerge;
using ZELUP::ISignMergeCallbackW;

using standin::Env;
using standin::ToUtf8;

void Journal(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    standin::JournalLine(L"WARELOOM_DRGMERGE_JOURNAL", format, args);
    va_end(args);
}

int Answer(const wchar_t* key, int fallback) {
    std::wstring ini = Env(L"WARELOOM_DRGMERGE_INI");
    if (ini.empty()) return fallback;
    return static_cast<int>(GetPrivateProfileIntW(L"Answers", key, fallback, ini.c_str()));
}

std::wstring Text(const wchar_t* section, const std::wstring& key) {
    std::wstring ini = Env(L"WARELOOM_DRGMERGE_INI");
    if (ini.empty()) return std::wstring();
    wchar_t buffer[2048] = {};
    GetPrivateProfileStringW(section, key.c_str(), L"", buffer, 2048, ini.c_str());
    return buffer;
}

std::vector<std::wstring> Listed(const wchar_t* section, const wchar_t* key = L"File") {
    std::vector<std::wstring> out;
    std::wstring ini = Env(L"WARELOOM_DRGMERGE_INI");
    if (ini.empty()) return out;
    int count = static_cast<int>(GetPrivateProfileIntW(section, L"Count", 0, ini.c_str()));
    for (int i = 1; i <= count && i < 1000; ++i) out.push_back(Text(section, key + std::to_wstring(i)));
    return out;
}

const wchar_t* Shown(const wchar_t* text) { return text ? text : L"(null)"; }

bool IsAbsolute(const std::wstring& path) {
    return path.size() > 2 && (path[1] == L':' || (path[0] == L'\\' && path[1] == L'\\'));
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
    return ok && written == bytes.size();
}

bool ReadBytes(const std::wstring& path, std::string* bytes) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD size = GetFileSize(f, nullptr), read = 0;
    bytes->assign(size, '\0');
    BOOL ok = size == 0 || ReadFile(f, &(*bytes)[0], size, &read, nullptr);
    CloseHandle(f);
    return ok && read == size;
}

class SignMerge final : public ISignMerge {
public:
    SignMerge() = default;
    void STDMETHODCALLTYPE Release() override {
        Journal(L"Release");
        delete this;
    }
    int32_t STDMETHODCALLTYPE Reserved1() override { return Unexpected(1); }
    int32_t STDMETHODCALLTYPE Init(ISignMergeCallbackW* callback, const wchar_t* programFolder, const wchar_t* workFolder,
                                   int32_t zero1, const wchar_t* signatureFolder, int32_t zero2) override {
        Journal(L"Init %ls, %ls, %d, %ls, %d", Shown(programFolder), Shown(workFolder), zero1, Shown(signatureFolder),
                zero2);
        callback_ = callback;
        signatureFolder_ = signatureFolder ? signatureFolder : L"";
        if (Text(L"Answers", L"NeedDuring") == L"Init") ReportNeeded();
        return Answer(L"Init", 0);
    }
    int32_t STDMETHODCALLTYPE End() override {
        Journal(L"End");
        return 0;
    }
    int32_t STDMETHODCALLTYPE PrepareSignatures() override {
        Journal(L"PrepareSignatures");
        if (Text(L"Answers", L"NeedDuring") != L"Init") ReportNeeded();
        return Answer(L"PrepareSignatures", 0);
    }
    int32_t STDMETHODCALLTYPE Merge() override {
        Journal(L"Merge");
        int32_t result = Answer(L"Merge", 0);
        if (result != 0 || !callback_) return result;
        std::vector<std::wstring> produced = Listed(L"Produced");
        for (size_t i = 0; i < produced.size(); ++i) {
            std::wstring n = std::to_wstring(i + 1);
            std::string bytes;
            std::wstring text = Text(L"Produced", L"Text" + n), from = Text(L"Produced", L"From" + n);
            bool have = !from.empty() ? ReadBytes(from, &bytes) : !text.empty();
            if (from.empty()) bytes = ToUtf8(text);
            std::wstring target = Text(L"Produced", L"Write" + n);
            if (target.empty()) target = produced[i];
            if (!IsAbsolute(target)) target = signatureFolder_ + target;
            if (have && !WriteBytes(target, bytes)) Journal(L"WriteFailed %ls", target.c_str());
            callback_->ProducedFile(produced[i].c_str(), static_cast<int32_t>(i), target.c_str());
        }
        for (const std::wstring& dropped : Listed(L"Dropped")) callback_->DroppedFile(dropped.c_str());
        return result;
    }
    int32_t STDMETHODCALLTYPE Reserved6() override { return Unexpected(6); }
    int32_t STDMETHODCALLTYPE Reserved7() override { return Unexpected(7); }
    int32_t STDMETHODCALLTYPE RemoveGarbageFileIn(const wchar_t* programFolder) override {
        Journal(L"RemoveGarbageFile %ls", Shown(programFolder));
        return Answer(L"RemoveGarbageFile", 0);
    }
    int32_t STDMETHODCALLTYPE Reserved9() override { return Unexpected(9); }
    int32_t STDMETHODCALLTYPE RemoveGarbageFile() override {
        Journal(L"RemoveGarbageFile");
        return Answer(L"RemoveGarbageFile", 0);
    }
    int32_t STDMETHODCALLTYPE SetThrottle(const ZELUP::SignMergeThrottle* throttle) override {
        if (!throttle)
            Journal(L"SetThrottle (null)");
        else
            Journal(L"SetThrottle %u, %u, %u", throttle->first, throttle->second, throttle->third);
        return 0;
    }

private:
    ~SignMerge() = default;
    int32_t Unexpected(int slot) {
        Journal(L"Slot%d", slot);
        return 0;
    }
    void ReportNeeded() {
        if (!callback_) return;
        std::vector<std::wstring> needed = Listed(L"Needed");
        for (size_t i = 0; i < needed.size(); ++i) callback_->NeedFile(needed[i].c_str(), static_cast<int32_t>(i), 0);
    }
    ISignMergeCallbackW* callback_ = nullptr;
    std::wstring signatureFolder_;
};

}  // namespace

extern "C" int32_t WINAPI CreateSignMergeInstance(int32_t kind, ISignMerge** object) {
    Journal(L"CreateSignMergeInstance %d", kind);
    if (!object) return -1;
    *object = nullptr;
    if (Answer(L"CreateObject", 1)) *object = new SignMerge();
    return Answer(L"Create", 0);
}

extern "C" int32_t WINAPI CreateWithRemoveSignMergeObj(ISignMerge** object) {
    Journal(L"CreateWithRemoveSignMergeObj");
    if (!object) return -1;
    *object = new SignMerge();
    return 0;
}
