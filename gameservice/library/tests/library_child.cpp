// A second process for the library tests. Exit code 0 when its part held.
//   child update BASE LIB SUFFIX ID    opens the game list in the updating mode on a clock
//                                      that runs 100 times fast; waits for the item ID
//   child desktop-save BASE SUFFIX PATH   saves a desktop library of one entry to PATH
#include <windows.h>

#include <string>

#include "desktop_lib.h"
#include "grydgamelib.h"
#include "service_env.h"

namespace {

class FastClock final : public gryd::Clock {
public:
    DWORD Ticks() override { return now_; }
    void Sleep(DWORD ms) override {
        ::Sleep(ms / 100 ? ms / 100 : 1);
        InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&now_), static_cast<LONG>(ms));
    }

private:
    volatile DWORD now_ = 1000;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"update" && argc == 6) {
        FastClock clock;
        gryd::SetServiceClock(&clock);
        gryd::SetBaseFolderOverride(argv[2]);
        gryd::SetLibraryFolderOverride(argv[3]);
        gryd::SetKernelObjectSuffix(argv[4]);
        auto* list = new gryd::CGrydGameList();
        list->AddRef();
        int result = 1;
        if (list->Open(nullptr) == S_OK) {
            for (int i = 0; i < 400 && result != 0; ++i) {
                GrydAppInfo* info = nullptr;
                if (list->getAppInfo(argv[5], &info) == S_OK) {
                    list->freeAppInfo(info);
                    result = 0;
                } else {
                    ::Sleep(50);
                }
            }
        }
        list->Release();
        gryd::SetServiceClock(nullptr);
        return result;
    }
    if (mode == L"desktop-save" && argc == 5) {
        gryd::SetBaseFolderOverride(argv[2]);
        gryd::SetKernelObjectSuffix(argv[3]);
        {
            gryd::DesktopLib lib;  // saves when it goes
            lib.Load(L"Wareloom", argv[4]);
            lib.AddApp(L"ABC", L"Game_desk.lnk");
        }
        return GetFileAttributesW(argv[4]) != INVALID_FILE_ATTRIBUTES ? 0 : 1;
    }
    return 101;
}
