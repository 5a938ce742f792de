/*
 * Turns the account object into its calling interface through QueryInterface; every failure
 * becomes null.
 */
#include "account_calls.h"

namespace gryd {

IGrydAccount* AccountCallsOf(IUnknown* account) {
    if (!account) return nullptr;
    IGrydAccount* calls = nullptr;
    if (FAILED(account->QueryInterface(IID_IGrydAccount, reinterpret_cast<void**>(&calls)))) return nullptr;
    return calls;
}

}  // namespace gryd
