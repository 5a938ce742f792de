// The update log object behind IZelUpLog: a host gives it a text provider and a log name,
// then writes lines and numbered texts to its own debug log file.
#pragma once

#include "zel/debug_log.h"
#include "zellivx/co_object.h"
#include "zellivx/interfaces.h"

namespace ZELUP {
namespace Zel {

class ZelUpLogImpl final : public IZelCoObjectT<ZelUpLogImpl, IZelUpLog> {
public:
    ZelUpLogImpl() = default;
    ~ZelUpLogImpl() = default;  // frees the object only; its log stays as it is

    HRESULT STDMETHODCALLTYPE Open(ITextProvider* provider, const wchar_t* logName) override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE Unused6(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoadText(int id) override;
    HRESULT STDMETHODCALLTYPE Write(const wchar_t* text) override;
    HRESULT STDMETHODCALLTYPE WriteText(int id) override;

    DebugLogFile* Log() const { return log_; }

private:
    int LookUp(int id, std::wstring* text);

    DebugLogFile* log_ = nullptr;
    ITextProvider* provider_ = nullptr;  // held without a reference
};

}  // namespace Zel
}  // namespace ZELUP
