// Demo of the XML configuration library: loads data\demo.dat (a PXBF stream of a UTF-16
// item list) and filters the items with the store's search pattern as the user types.
// "--search TEXT" types TEXT into the search box at start; "--close-after MS" closes the
// window by itself. The exit code is 1 when the file could not be read, otherwise 0 when
// the list showed "--expect N" rows at the end (every item without --expect), else 2.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "xmlcfg.h"

namespace {

// One row's data, copied out of the XML document, which is gone once LoadItems returns. An
// attribute that is absent leaves its string empty.
struct Item {
  std::wstring id, kind, name, desc;
};

constexpr int kIdSearch = 100;
constexpr int kIdList = 101;
constexpr UINT_PTR kCloseTimer = 1;

std::vector<Item> g_items;
// WM_CREATE fills these handles, and Refill uses all three.
HWND g_search, g_list, g_status;
HFONT g_font;
// Rows matched by the latest Refill; wWinMain reads it after the window is gone to choose the exit
// code.
size_t g_shown = 0;

// The data file is looked up beside the program, so the start directory does not matter.
// "C:\app\demo.exe" gives "C:\app"; a path without a backslash, also the empty one of a failed
// call, gives ".".
std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  size_t slash = s.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring(L".") : s.substr(0, slash);
}

// Items are appended only after opening, parsing and finding the catalog have all succeeded, so a
// false result leaves g_items untouched. An empty catalog still counts as loaded.
bool LoadItems(const std::wstring& path) {
  xmlcfg::PXBFFileInputStream in;
  if (!in.Open(path.c_str())) return false;
  xmlcfg::XmlDocument doc;
  if (!doc.Load(in)) return false;
  xmlcfg::XmlNode* catalog = doc.FindElement(L"catalog");
  if (!catalog) return false;
  for (int i = 0; i < catalog->childCount; ++i) {
    xmlcfg::XmlNode* node = catalog->GetChild(i);
    Item item;
    // Read only after a lookup that returned true, so a value left from the previous attribute
    // never slips into the next field.
    const wchar_t* v = nullptr;
    if (node->GetAttributeValue(L"id", &v)) item.id = v;
    if (node->GetAttributeValue(L"kind", &v)) item.kind = v;
    if (node->GetAttributeValue(L"name", &v)) item.name = v;
    if (node->GetAttributeValue(L"desc", &v)) item.desc = v;
    g_items.push_back(item);
  }
  return true;
}

const wchar_t* KindText(const std::wstring& kind) {
  if (kind == L"n") return L"ソフト";
  if (kind == L"f") return L"フラッシュ";
  if (kind == L"v") return L"ゲーム";
  return L"?";
}

// Rebuilds the whole list from g_items for the current search text, of which at most 255
// characters are read. An item stays when its name or its description matches.
void Refill() {
  wchar_t text[256] = {};
  GetWindowTextW(g_search, text, 256);
  std::wstring pattern;
  MakeSearchPattern(text, &pattern);
  CWildcard matcher(pattern.c_str(), 0);

  // Drawing is off while rows are added, so the list does not repaint for each one. Turning it on
  // again does not bring the new rows to the screen by itself, hence the InvalidateRect below.
  SendMessageW(g_list, WM_SETREDRAW, FALSE, 0);
  SendMessageW(g_list, LB_RESETCONTENT, 0, 0);
  g_shown = 0;
  for (const Item& item : g_items) {
    if (!matcher.Match(item.name.c_str()) && !matcher.Match(item.desc.c_str())) continue;
    std::wstring row = L"[" + std::wstring(KindText(item.kind)) + L"]  " + item.name + L"  —  " + item.desc;
    // The list box keeps its own copy of the string, so the local row may go out of scope.
    SendMessageW(g_list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
    ++g_shown;
  }
  SendMessageW(g_list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(g_list, nullptr, TRUE);

  wchar_t status[128];
  swprintf(status, 128, L"%u 件中 %u 件を表示　（検索パターン: %ls）", static_cast<unsigned>(g_items.size()),
           static_cast<unsigned>(g_shown), pattern.c_str());
  SetWindowTextW(g_status, status);
}

// Stacks the three controls with 12-pixel side margins and 8-pixel gaps. In a client area 480 high
// the list runs from 46 to 444 and the status line from 452 to 472.
void Layout(HWND wnd) {
  RECT rc;
  GetClientRect(wnd, &rc);
  int w = rc.right - 24;
  MoveWindow(g_search, 12, 12, w, 26, TRUE);
  MoveWindow(g_list, 12, 46, w, rc.bottom - 46 - 36, TRUE);
  MoveWindow(g_status, 12, rc.bottom - 28, w, 20, TRUE);
}

LRESULT CALLBACK WndProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      HINSTANCE inst = reinterpret_cast<CREATESTRUCTW*>(lp)->hInstance;
      // The controls start with no size; Layout places them when WM_SIZE arrives.
      g_search = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 0, 0,
                                 wnd, reinterpret_cast<HMENU>(kIdSearch), inst, nullptr);
      g_list = CreateWindowExW(WS_EX_CLIENTEDGE, L"LISTBOX", L"",
                               WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOINTEGRALHEIGHT, 0, 0, 0, 0, wnd,
                               reinterpret_cast<HMENU>(kIdList), inst, nullptr);
      g_status = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, wnd, nullptr, inst, nullptr);
      for (HWND h : {g_search, g_list, g_status}) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(g_font), TRUE);
      // Must come after all three controls exist, since it reads the search box and writes to the
      // list and the status line. The items have to be loaded before the window is created for the
      // same reason.
      Refill();
      return 0;
    }
    case WM_SIZE:
      Layout(wnd);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wp) == kIdSearch && HIWORD(wp) == EN_CHANGE) Refill();
      return 0;
    case WM_TIMER:
      // Destroying the window leads through WM_DESTROY to the quit message, the same way out as
      // when the user closes it.
      if (wp == kCloseTimer) DestroyWindow(wnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(wnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int show) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  UINT closeAfter = 0;
  int expect = -1;
  std::wstring search;
  // Each argument is compared with the option names and the one after it is taken as the value, so
  // an option at the very end is ignored and a repeated one keeps its last value. If argv is null
  // the loop is skipped.
  for (int i = 1; argv && i + 1 < argc; ++i) {
    if (wcscmp(argv[i], L"--close-after") == 0) closeAfter = static_cast<UINT>(_wtoi(argv[i + 1]));
    if (wcscmp(argv[i], L"--expect") == 0) expect = _wtoi(argv[i + 1]);
    if (wcscmp(argv[i], L"--search") == 0) search = argv[i + 1];
  }
  // The search text has been copied into a string by now, so nothing points into this block any
  // more.
  LocalFree(argv);

  std::wstring file = ProgramFolder() + L"\\data\\demo.dat";
  if (!LoadItems(file)) {
    MessageBoxW(nullptr, (L"項目一覧を読み込めません: " + file).c_str(), L"Wareloom", MB_ICONERROR);
    return 1;
  }

  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  // Created before the window because WM_CREATE hands it to the controls. The negative height asks
  // for 14-pixel characters rather than 14-pixel line cells.
  g_font = CreateFontW(-14, 0, 0, 0, FW_NORMAL, 0, 0, 0, SHIFTJIS_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, L"MS UI Gothic");

  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = L"WareloomXmlcfgDemo";
  RegisterClassExW(&wc);
  HWND wnd = CreateWindowExW(0, wc.lpszClassName, L"Wareloom — 項目一覧デモ", WS_OVERLAPPEDWINDOW, 40, 40, 720, 520,
                             nullptr, nullptr, inst, nullptr);
  // A start with the hidden state (0) is turned into a normal one, so the window appears anyway.
  ShowWindow(wnd, show ? show : SW_SHOWNORMAL);
  UpdateWindow(wnd);
  if (!search.empty()) SetWindowTextW(g_search, search.c_str());  // EN_CHANGE refills the list
  if (closeAfter) SetTimer(wnd, kCloseTimer, closeAfter, nullptr);

  MSG m;
  // Ends on the quit message (0) and also on an error (-1).
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  DeleteObject(g_font);
  std::printf("items=%u shown=%u\n", static_cast<unsigned>(g_items.size()), static_cast<unsigned>(g_shown));
  // A negative number means that no count was asked for, and every item must be shown. With
  // "--expect 5", five rows give 0 and any other count gives 2.
  size_t wanted = expect < 0 ? g_items.size() : static_cast<size_t>(expect);
  return g_shown == wanted ? 0 : 2;
}
