// Shared pieces of the skin tests: the test program's skin loaded once, layouts from text,
// a host window that records what elements tell it, and text measuring.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "sk_container.h"
#include "window.h"

namespace sktest {

// A `dlg` (or other container) loaded from XML text whose root is the element itself.
std::unique_ptr<CSkWindow> LoadElement(const char* xml, HWND host = nullptr);
template <typename T>
T* As(const std::unique_ptr<CSkWindow>& p) {
    return static_cast<T*>(p.get());
}

// Places an element as a container would: top-left (x, y), available size (cx, cy).
void Place(CSkWindow* e, int x, int y, int cx, int cy);

// Size of the text in the font as DrawText measures one line.
SIZE TextExtent(const wchar_t* text, HFONT font);

// A plain window that hosts element trees and records their notifications.
class TestHost : public wlwin::CWindowImpl<TestHost> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.skin.testhost"; }
    HWND CreateHost(int ctrlId = 77);
    ~TestHost() override;

    struct Notice {
        UINT code;
        int id;
        RECT rc;
        int newIndex, oldIndex;
    };
    std::vector<Notice> notices;
    bool vetoTabChange = false;
    size_t Count(UINT code) const;

    WL_BEGIN_MSG_MAP(TestHost)
        WL_MESSAGE_HANDLER(WM_NOTIFY, OnNotify)
    WL_END_MSG_MAP()

private:
    LRESULT OnNotify(UINT, WPARAM, LPARAM lParam, BOOL&);
    HWND parent_ = nullptr;
};

}  // namespace sktest
