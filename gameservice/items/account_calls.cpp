#include "account_calls.h"

namespace gryd {

IAppAccountCalls* AccountCallsOf(IUnknown* account) {
    if (!account) return nullptr;
    IAppAccountCalls* calls = nullptr;
    if (FAILED(account->QueryInterface(IID_IAppAccountCalls, reinterpret_cast<void**>(&calls)))) return nullptr;
    return calls;
}

}  // namespace gryd
