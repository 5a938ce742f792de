// Skin notifications (WM_NOTIFY codes) and the records that follow their NMHDR.
#pragma once

#include <windows.h>

enum SkNotifyCode : UINT {
    SKN_CLICK = 1,
    SKN_REALWND_RESIZED = 2,
    SKN_MOUSEHOVER = 3,
    SKN_MOUSELEAVE = 4,
    SKN_TAB_SELCHANGE = 5,
    SKN_INVALIDATE_RECT = 1000,
};

// Control id of the view window inside a skinned dialog.
constexpr int SK_VIEW_CONTROL_ID = 1000;

struct NMSKCLICK {
    NMHDR hdr;
    int id;
    const char* tag;
};

struct NMSKREALWNDRESIZED {
    NMHDR hdr;
    int id;
    RECT rc;
};

struct NMSKTABSELCHANGE {
    NMHDR hdr;
    int ctrlId;
    int newIndex;
    int oldIndex;
    BOOL cancel;  // the receiver sets it to keep the old page
};

struct NMSKINVALIDATE {
    NMHDR hdr;
    DWORD handle;
    RECT rc;
};
