// The search field: an EDIT that shows a grey hint while empty, searches on Enter or once
// typing pauses, and hands wheel turns to the store instead of scrolling.
#pragma once

#include <windows.h>

#include <string>

#include "store_callbacks.h"
#include "window.h"

class CShelvantQueryEdit : public wlwin::CWindowBase {
public:
    enum : UINT_PTR { kChangeTimer = 1 };

    ~CShelvantQueryEdit() override;
    HWND Create(HWND parent, UINT id, HFONT font);
    void SetHint(const std::wstring& hint);
    void ShowHintIfEmpty();
    void SetCallback(IEditCallBack* cb) { callback_ = cb; }
    void SetChangeDelay(int ms) { delay_ = ms; }
    bool HintShown() const { return hintShown_; }
    const std::wstring& Hint() const { return hint_; }
    std::wstring Text() const;

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

private:
    std::wstring hint_;
    bool hintShown_ = true;
    IEditCallBack* callback_ = nullptr;
    int delay_ = -1;
};
