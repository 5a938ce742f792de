/*
 * Gives the skin tests their common ground: one skin load before the first test, elements built
 * from XML text, and a host window that keeps a list of the notifications it receives. LoadElement
 * builds an element and Place gives it its rectangle, so Place comes second. TestHost makes its
 * window under one parent window shared by the whole program; OnNotify then copies what each
 * notification says into notices, where Count and the tests read it. The replaced operator delete
 * applies to the whole test program, not just to this code.
 */
#include "skin_test_support.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "gdi.h"
#include "sk_resource.h"

// Freed memory is overwritten before it goes back to the heap, so a test that reads an
// element after its deletion meets garbage at once rather than the old values.
void operator delete(void* p) noexcept {
    if (!p) return;
    // _msize gives the size of the whole heap block, so the fill needs no size from the caller. It
    // accepts no null pointer, which is why null returns first.
    memset(p, 0xA5, _msize(p));
    free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace sktest {

namespace {
// The test program's own skin, loaded the way the store loads its skin.
class SkinEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SkLoadSkinResources(); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new SkinEnvironment);

// A parent for hosts, so that GetDlgCtrlID of a host is meaningful.
HWND MakeParent() {
    static HWND parent = nullptr;
    if (parent) return parent;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"wareloom.skin.testparent";
    RegisterClassW(&wc);
    parent = CreateWindowExW(0, wc.lpszClassName, L"skin tests", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                             nullptr, wc.hInstance, nullptr);
    return parent;
}
}  // namespace

std::unique_ptr<CSkWindow> LoadElement(const char* xml, HWND host) {
    TiXmlDocument doc;
    doc.Parse(xml, nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error() || !doc.RootElement()) return nullptr;
    std::unique_ptr<CSkWindow> e(CSkPanel::CreateChildByTag(doc.RootElement()->Value()));
    if (!e) return nullptr;
    e->SetContainer(host);
    // doc dies on return while the element lives on, so nothing the element keeps may point into
    // the XML.
    e->Load(doc.RootElement());
    return e;
}

void Place(CSkWindow* e, int x, int y, int cx, int cy) {
    WINDOWPOS wp = {};
    wp.x = x;
    wp.y = y;
    wp.cx = cx;
    wp.cy = cy;
    e->SkSendMessage(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
}

SIZE TextExtent(const wchar_t* text, HFONT font) {
    wlwin::MemDC dc;
    wlwin::SelectScope sel(dc.Get(), font);
    RECT r = {0, 0, 0, 0};
    DrawTextW(dc.Get(), text, -1, &r, DT_SINGLELINE | DT_CALCRECT);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

HWND TestHost::CreateHost(int ctrlId) {
    parent_ = MakeParent();
    RECT rc = {0, 0, 600, 400};
    return Create(parent_, &rc, L"host", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, static_cast<UINT_PTR>(ctrlId));
}

TestHost::~TestHost() {
    if (m_hWnd) DestroyWindow();
}

size_t TestHost::Count(UINT code) const {
    size_t n = 0;
    for (const auto& x : notices) n += x.code == code;
    return n;
}

LRESULT TestHost::OnNotify(UINT, WPARAM, LPARAM lParam, BOOL&) {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    Notice n = {hdr->code, 0, {0, 0, 0, 0}, 0, 0};
    switch (hdr->code) {
    case SKN_INVALIDATE_RECT:
        n.id = static_cast<int>(hdr->idFrom);
        n.rc = reinterpret_cast<NMSKINVALIDATE*>(lParam)->rc;
        break;
    case SKN_REALWND_RESIZED: {
        auto* r = reinterpret_cast<NMSKREALWNDRESIZED*>(lParam);
        n.id = r->id;
        n.rc = r->rc;
        break;
    }
    case SKN_TAB_SELCHANGE: {
        auto* t = reinterpret_cast<NMSKTABSELCHANGE*>(lParam);
        n.id = t->ctrlId;
        n.newIndex = t->newIndex;
        n.oldIndex = t->oldIndex;
        // The answer goes back in the sender's own structure; the notice is recorded whether or
        // not the change is vetoed.
        if (vetoTabChange) t->cancel = TRUE;
        break;
    }
    default:
        break;
    }
    notices.push_back(n);
    return 0;
}

}  // namespace sktest
