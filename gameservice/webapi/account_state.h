// The account's state as the transfers see it: they only reach the callback, to write
// their log lines through it.
#pragma once

namespace gryd {

// The account object's internal callback.
class CAccountCallback {
public:
    // A diagnostic line of a request (type 1 for the transport's lines).
    virtual void log(int type, const wchar_t* text) = 0;

protected:
    ~CAccountCallback() = default;
};

struct AccountState {
    CAccountCallback* callback = nullptr;
};

}  // namespace gryd
