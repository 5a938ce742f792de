// Helper program of expat_loader_test: loads a small document the way the store does
// and reports the outcome through its exit code, so the test can place it (and
// libexpatw.dll) in folder layouts of its own making.
//
//   xmlcfg_loader_child [FOLDER]       load twice (short form, or with FOLDER), then an
//                                      event-style parse; all must agree
//   xmlcfg_loader_child --threads N    N threads make their first loads at once
#include "loader_child_codes.h"
#include "xml_document.h"
#include "xml_reader.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <vector>

namespace {

using namespace xmlcfg_loader_child;

constexpr char kDocument[] = "<?xml version=\"1.0\"?>\n<cfg><item id=\"7\"/></cfg>\n";

class DocumentStream : public xmlcfg::InputStream {
public:
    bool Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override {
        const std::size_t left = sizeof kDocument - 1 - offset_;
        const std::size_t n = left < capacity ? left : capacity;
        std::memcpy(buffer, kDocument + offset_, n);
        offset_ += n;
        if (count) {
            *count = static_cast<std::uint32_t>(n);
        }
        return n > 0;
    }

private:
    std::size_t offset_ = 0;
};

int LoadOnce(const wchar_t* folder) {
    xmlcfg::XmlDocument doc;
    DocumentStream stream;
    const bool loaded = folder ? doc.Load(stream, nullptr, 0, folder) : doc.Load(stream);
    if (!loaded) {
        return doc.GetRoot()->childCount == 0 ? kNotLoadedEmpty : kNotLoadedButFilled;
    }
    const xmlcfg::XmlNode* item = doc.FindElement(L"cfg.item");
    const wchar_t* id = nullptr;
    if (!item || !item->GetAttributeValue(L"id", &id) || std::wcscmp(id, L"7") != 0) {
        return kWrongContent;
    }
    return kLoaded;
}

struct ThreadSlot {
    HANDLE start;
    int result;
};

DWORD WINAPI LoadOnThread(void* parameter) {
    auto* slot = static_cast<ThreadSlot*>(parameter);
    WaitForSingleObject(slot->start, INFINITE);
    slot->result = LoadOnce(nullptr);
    return 0;
}

int RunThreads(int count) {
    if (count < 1 || count > MAXIMUM_WAIT_OBJECTS) {
        return kUsage;
    }
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<ThreadSlot> slots(static_cast<std::size_t>(count), ThreadSlot{start, -1});
    std::vector<HANDLE> threads;
    for (ThreadSlot& slot : slots) {
        HANDLE t = CreateThread(nullptr, 0, &LoadOnThread, &slot, 0, nullptr);
        if (!t) {
            return kThreadFailed;
        }
        threads.push_back(t);
    }
    SetEvent(start);  // release them together
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    int outcome = kLoaded;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        CloseHandle(threads[i]);
        if (slots[i].result != kLoaded) {
            outcome = kThreadFailed;
        }
    }
    CloseHandle(start);
    return outcome;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && std::wcscmp(argv[1], L"--threads") == 0) {
        return RunThreads(argc >= 3 ? _wtoi(argv[2]) : 8);
    }
    const wchar_t* folder = argc >= 2 ? argv[1] : nullptr;
    const int first = LoadOnce(folder);
    // A failed load is tried again; it must fail (or succeed) the same way.
    if (LoadOnce(folder) != first) {
        return kInconsistent;
    }
    DocumentStream stream;
    const bool parsed = folder ? xmlcfg::ParseStream(stream, nullptr, folder) : xmlcfg::ParseStream(stream, nullptr);
    if (parsed != (first == kLoaded)) {
        return kInconsistent;
    }
    return first;
}
