// A host of gryd.dll as the catalogue engine is: loads the library from its own folder,
// initialises the service and looks an application up in the game library.
//   client update ID         no document: waits up to 20 s for ID to appear
//   client path DOCUMENT ID  the engine's mode: ID must be there at once
// Exit code 0 when found, else the failing step.
#include <windows.h>

#include <string>

#include "gryd_core.h"
#include "test_callback.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 100;
    const std::wstring mode = argv[1];
    const wchar_t* document = mode == L"path" && argc == 4 ? argv[2] : nullptr;
    const wchar_t* id = argv[argc - 1];
    GrydGetServiceFunc entry = nullptr;
    HMODULE module = grydtest::LoadGrydBesideProgram(&entry);
    if (!module) return 1;
    IGrydCore* core = nullptr;
    if (!entry || entry(IID_IGrydCore, reinterpret_cast<void**>(&core)) != S_OK) return 2;
    int result = 0;
    {
        grydtest::TestCallback callback;
        core->initGrydCore(&callback, L"Wareloom", document);
        IUnknown* lib = nullptr;
        IGrydGameLib* gameLib = nullptr;
        IGrydGameList* list = nullptr;
        if (core->getGameLib(&lib) != S_OK) {
            result = 3;
        } else if (lib->QueryInterface(IID_IGrydGameLib, reinterpret_cast<void**>(&gameLib)) != S_OK) {
            result = 4;
        } else if (gameLib->getGameList(reinterpret_cast<void**>(&list)) != S_OK) {
            result = 5;
        } else {
            result = 6;
            const int rounds = document ? 1 : 200;
            for (int i = 0; i < rounds && result != 0; ++i) {
                GrydAppInfo* info = nullptr;
                if (list->getAppInfo(id, &info) == S_OK) {
                    list->freeAppInfo(info);
                    result = 0;
                } else {
                    Sleep(100);
                }
            }
            if (document) Sleep(1500);  // long enough for an update that must not come
        }
        if (list) list->Release();
        if (gameLib) gameLib->Release();
        if (lib) lib->Release();
        core->uninitGrydCore();
        core->Release();
    }
    FreeLibrary(module);
    return result;
}
