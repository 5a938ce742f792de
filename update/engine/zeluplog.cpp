/*
 * Writes lines to a debug log, taken as given or fetched by id from the host's text provider. Open
 * stores the provider and creates the log if there is none, so a second Open swaps the provider
 * but keeps the log. Close drops both, after which writing returns E_FAIL.
 */
#include "zellivx/zeluplog.h"

#include <string>
#include <vector>

namespace ZELUP {
namespace Zel {

HRESULT ZelUpLogImpl::Open(ITextProvider* provider, const wchar_t* logName) {
    provider_ = provider;
    if (!log_) {
        log_ = new DebugLogFile;
        std::wstring name;
        if (logName && *logName) name = std::wstring(logName) + L"_debug.log";
        log_->Open(name.empty() ? nullptr : name.c_str());
    }
    return E_NOTIMPL;  // hosts expect this answer, also when the file opened
}

HRESULT ZelUpLogImpl::Close() {
    provider_ = nullptr;
    if (log_) {
        log_->Close();
        delete log_;
        log_ = nullptr;
    }
    return S_OK;
}

int ZelUpLogImpl::LookUp(int id, std::wstring* text) {
    if (!provider_) return 0;
    std::vector<wchar_t> buffer;
    // A nonzero answer from GetText leads to another try with 260 more characters, up to 2340:
    // nine tries. The extra element holds the terminator.
    for (int capacity = 260; capacity <= 2340; capacity += 260) {
        buffer.assign(capacity + 1, L'\0');
        if (provider_->GetText(buffer.data(), capacity, id) == 0) {
            buffer[capacity] = 0;
            *text = buffer.data();
            return 1;
        }
    }
    return 0;
}

HRESULT ZelUpLogImpl::LoadText(int id) {
    std::wstring text;
    return LookUp(id, &text) ? E_NOTIMPL : E_FAIL;
}

HRESULT ZelUpLogImpl::Write(const wchar_t* text) { return log_ && log_->WriteLine(text) ? S_OK : E_FAIL; }

HRESULT ZelUpLogImpl::WriteText(int id) {
    std::wstring text;
    if (!LookUp(id, &text)) return E_FAIL;
    return Write(text.c_str());
}

}  // namespace Zel
}  // namespace ZELUP
