// zellivx_host.exe SCENARIO JOURNAL: loads zellivx.dll from its own folder by full path, plays
// one scenario against it and journals every answer and callback (code, type, payload) to
// JOURNAL, one UTF-8 line each. A run is process-wide, so each case runs in a host of its own.
#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>

#include "zellivx/zellive.h"

namespace {
using namespace ZELUP;

// Opened by wmain before the first Line call, which uses it without a null check. The worker
// threads write to it too, but only while the thread that started them waits, so lines don't mix.
FILE* g_journal = nullptr;

// Formats one record, ends it with a newline and flushes it at once, so the lines written so far
// survive if the process dies in the middle of a scenario.
void Line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(g_journal, format, args);
    va_end(args);
    fputc('\n', g_journal);
    fflush(g_journal);
}

// Keeps ASCII and turns each other UTF-16 unit into one '?', so a surrogate pair gives two. A null
// pointer gives an empty string.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
    return out;
}

// The event's type decides which struct d->value is cast to, so d must not be null and its value
// must match its type. A type with no branch here is still journaled, with code, type and size but
// an empty value, and its pointer is not followed.
void Payload(const char* method, int code, UpdateEventData* d) {
    std::string value;
    if (d->type == 9) value = std::to_string(static_cast<EventNumber*>(d->value)->number);
    if (d->type == 8) value = Narrow(static_cast<EventText*>(d->value)->text);
    if (d->type == 11) {
        auto* r = static_cast<EventChannelReport*>(d->value);
        value = std::to_string(r->channel) + " " + Narrow(r->name) + " " + std::to_string(r->pendingSize);
    }
    if (d->type == 16) {
        auto* r = static_cast<EventSignatureReport*>(d->value);
        // A null version is written as "(null)", so that the journal tells it from an empty one.
        value = (r->version ? Narrow(r->version) : std::string("(null)")) + " " + std::to_string(r->newSignatures);
    }
    if (d->type == 10) {
        auto* p = static_cast<KPROXY_SETTING*>(d->value);
        // Looks at the four bytes right after the struct, so the sender's block must reach at
        // least that far. They are ORed together: the journal shows tail=0 only when all four are
        // zero, while bytes 0, 0, 2, 1 give tail=3.
        const unsigned char* tail = static_cast<const unsigned char*>(d->value) + sizeof(KPROXY_SETTING);
        value = Narrow(p->host) + ":" + std::to_string(p->port) +
                " tail=" + std::to_string(tail[0] | tail[1] | tail[2] | tail[3]);
    }
    if (d->type == 12) {
        // The prompt in UTF-8: its list marks are not ASCII.
        auto* r = static_cast<EventInUseRecord*>(d->value);
        std::string prompt;
        if (r->prompt && r->promptLength > 0) {
            // The first call, with no buffer, only returns the byte count; the second fills the
            // string. The length is passed explicitly, so no terminator is needed in the prompt or
            // counted in n.
            const int n = WideCharToMultiByte(CP_UTF8, 0, r->prompt, r->promptLength, nullptr, 0, nullptr, nullptr);
            prompt.resize(n > 0 ? n : 0);
            if (n > 0) WideCharToMultiByte(CP_UTF8, 0, r->prompt, r->promptLength, &prompt[0], n, nullptr, nullptr);
        }
        // A line break inside the prompt would split the record, and the journal holds one line
        // per event.
        for (char& c : prompt)
            if (c == '\n') c = '|';
        value = std::to_string(r->restart) + " " + std::to_string(r->show) + " " + prompt;
    }
    if (d->type == 14) {
        auto* r = static_cast<EventPassResult*>(d->value);
        value = std::to_string(r->restart) + " " + std::to_string(r->result);
    }
    Line("%s %d type=%d size=%d %s", method, code, d->type, d->size, value.c_str());
}

// Runs on its own thread and names the thread to stop by its ID, in the form "-exitthread 1234".
// The pair lives on the stack of OnDownloadError, which waits for this thread, so the pointer
// stays valid.
DWORD WINAPI StopWorker(void* p) {
    auto* args = static_cast<std::pair<IZellive*, DWORD>*>(p);
    std::wstring option = L"-exitthread " + std::to_wstring(args->second);
    args->first->SetOption(option.c_str());
    return 0;
}

// Journals the answer from this thread. OnUpdateEvent has already written its own line and is
// waiting, so "flash=" follows the code 43 event.
DWORD WINAPI FlashWorker(void* p) {
    Line("flash=%08lx", static_cast<unsigned long>(static_cast<IZellive*>(p)->FlashPrograms()));
    return 0;
}
// Journals each event through Payload before doing anything else. With zellive and stopAt at their
// defaults it only records; the "stop" and "update" scenarios set them to make it act from inside
// a callback.
class JournalCallback : public IKUpvaneCallBack {
public:
    int32_t STDMETHODCALLTYPE OnAnalyzeError(int32_t code, UpdateEventData* d) override {
        Payload("OnAnalyzeError", code, d);
        return 1;
    }
    int32_t STDMETHODCALLTYPE OnDownloadError(int32_t code, UpdateEventData* d) override {
        Payload("OnDownloadError", code, d);
        // "stop": the second file's start has another thread stop this one, as a caller's
        // cancel does.
        if (code == 3 && stopAt && ++starts == stopAt) {
            // The callback runs on the thread that is downloading, so this ID is the one whose
            // stop request the transfer checks.
            DWORD worker = GetCurrentThreadId();
            IZellive* z = zellive;
            std::pair<IZellive*, DWORD> args(z, worker);
            HANDLE t = CreateThread(nullptr, 0, &StopWorker, &args, 0, nullptr);
            // Waiting holds the download until the option has been passed, so the stop test that
            // DownloadOneFile makes right after its code 3 event can already see the request. It
            // also keeps args alive for the worker.
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        return 0;
    }
    // Borrowed, with no reference taken. While it is null, a code 43 event is journaled and
    // nothing is flashed.
    IZellive* zellive = nullptr;
    // Which code 3 event triggers the stop; 0 turns the stop off, and starts is then not counted
    // either.
    int stopAt = 0;
    // Counts code 3 events, not files: DownloadOneFile sends one for each try, so a file tried on
    // two servers counts twice.
    int starts = 0;
    int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t code, UpdateEventData* d) override {
        Payload("OnUpdateEvent", code, d);
        // The prompt to close programs: the caller flashes their windows from its own thread
        // (slot 14) while the pass waits.
        if (code == 43 && zellive) {
            // The callback returns only after the flash has finished, so the pass cannot move on
            // before its answer is journaled.
            HANDLE t = CreateThread(nullptr, 0, &FlashWorker, zellive, 0, nullptr);
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        return 1;
    }
    int32_t STDMETHODCALLTYPE OnNotify(int32_t code, UpdateEventData* d) override {
        Payload("OnNotify", code, d);
        return 1;
    }
    int32_t STDMETHODCALLTYPE OnSetting(int32_t code, UpdateEventData* d) override {
        Payload("OnSetting", code, d);
        return 1;
    }
};

// The engine's class factory function, set once in wmain; NewZellive and the "ids" scenario call
// through it.
DllGetClassObjectFn g_get = nullptr;

// Hands the caller one reference, which each scenario gives back with Release, or returns null
// when the engine refuses. g_get must be set first.
IZellive* NewZellive() {
    void* out = nullptr;
    return SUCCEEDED(g_get(GUID{}, kIidZellive, &out)) ? static_cast<IZellive*>(out) : nullptr;
}

const wchar_t kWords[] = L" -cfg zelrun.kid -Product Wareloom";

// Slot 4 called through the raw table, as a caller without our header would.
HRESULT RawQueryProduct(IZellive* z, const wchar_t* id, int32_t* out) {
    using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, const wchar_t*, int32_t*, int32_t);
    // A COM object starts with a pointer to its function table. Slots count from 0 and IUnknown
    // takes 0 to 2, so index 4 is the second method after them; the object itself goes in as the
    // first argument.
    void** table = *reinterpret_cast<void***>(z);
    return reinterpret_cast<Fn>(table[4])(z, id, out, 0);
}
}  // namespace

// Returns 2 for missing arguments or a journal that can't be opened, 3 when the engine doesn't
// load, and otherwise 0, whatever the engine answered. The results are in the journal, not in the
// exit code.
int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    g_journal = _wfopen(argv[2], L"w");
    if (!g_journal) return 2;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    // Cuts after the last backslash and keeps it, so the DLL name can be appended directly:
    // C:\t\host.exe becomes C:\t\.
    folder.resize(folder.rfind(L'\\') + 1);
    HMODULE engine = LoadLibraryW((folder + L"zellivx.dll").c_str());
    if (!engine) {
        Line("load failed %lu", GetLastError());
        return 3;
    }
    g_get = reinterpret_cast<DllGetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(engine, "DllGetClassObject")));
    std::wstring scenario = argv[1];
    JournalCallback callback;

    if (scenario == L"ids") {
        void* untouched = reinterpret_cast<void*>(0x1234);
        GUID unknown = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
        Line("unknown=%08lx untouched=%d", static_cast<unsigned long>(g_get(GUID{}, unknown, &untouched)),
             untouched == reinterpret_cast<void*>(0x1234));
        void *a = nullptr, *b = nullptr;
        HRESULT ha = g_get(kIidZelliveCfg, kIidServiceCallClient, &a);
        HRESULT hb = g_get(GUID{}, kIidServiceCallClient2, &b);
        // The first pointer in each object is its function table, so equal tables mean one
        // implementation behind both IDs, while "distinct" tells whether two objects were made.
        Line("clients=%08lx,%08lx sametype=%d distinct=%d", static_cast<unsigned long>(ha),
             static_cast<unsigned long>(hb), a && b && *static_cast<void**>(a) == *static_cast<void**>(b), a != b);
        static_cast<IUnknown*>(a)->Release();
        static_cast<IUnknown*>(b)->Release();
        void* cfg = nullptr;
        g_get(GUID{}, kIidZelliveCfg, &cfg);
        Line("cfg.apply=%08lx", static_cast<unsigned long>(static_cast<IZelliveCfg*>(cfg)->Apply()));
        Line("cfg.release=%lu", static_cast<unsigned long>(static_cast<IZelliveCfg*>(cfg)->Release()));
        IZellive* z1 = NewZellive();
        IZellive* z2 = NewZellive();
        Line("zellive distinct=%d addref=%lu", z1 != z2, static_cast<unsigned long>(z1->AddRef()));
        // Gives back the reference that the journaled AddRef took; the Release at the end of the
        // scenario matches NewZellive.
        z1->Release();
        int32_t pair[2] = {0, 0};
        z1->QueryProduct(kStoreProductId, pair, 0);
        Line("z1.init=%08lx", static_cast<unsigned long>(z1->Initialize(kWords)));
        // At this point z1 is initialized and z2 is not, so the line holds the answers for both
        // states.
        Line("z2.setcallback=%08lx z1.setcallback=%08lx", static_cast<unsigned long>(z2->SetCallBack(&callback)),
             static_cast<unsigned long>(z1->SetCallBack(&callback)));
        Line("z1.uninit=%08lx", static_cast<unsigned long>(z1->Uninitialize()));
        z2->Release();
        z1->Release();
    } else if (scenario == L"query") {
        IZellive* z = NewZellive();
        int32_t out[2] = {0, 7};
        struct Case {
            const char* name;
            const wchar_t* id;
        } cases[] = {
            {"first-unknown", L"{00000000-0000-0000-0000-000000000000}"},
            {"lower", L"{7a4b23c8-3c71-4fe0-97b2-613f8f94d0c9}"},
            {"trailing", L"{661923A0-C8AE-4a94-87E3-40B503822DFD}x"},
            {"unknown-after-known", L"{11111111-0000-0000-0000-000000000000}"},
            {"empty", L""},
            {"null", nullptr},
        };
        // The cases share one object and run in the order listed, which the row
        // "unknown-after-known" depends on.
        for (const auto& c : cases) {
            // Both numbers are reset so that no answer carries over from the case before. A 7
            // still in the second place shows that the call left it alone.
            out[0] = 0;
            out[1] = 7;
            HRESULT hr = RawQueryProduct(z, c.id, out);
            Line("%s hr=%08lx out=%d,%d", c.name, static_cast<unsigned long>(hr), out[0], out[1]);
        }
        Line("nullout hr=%08lx", static_cast<unsigned long>(RawQueryProduct(z, kStoreProductId, nullptr)));
        z->Release();
    } else if (scenario == L"slots") {
        IZellive* z = NewZellive();
        int32_t pair[2];
        z->QueryProduct(kStoreProductId, pair, 0);
        // Asked here before Initialize and again as "test0" after it, so the journal has both
        // answers.
        Line("test0.unconfigured=%08lx", static_cast<unsigned long>(z->TestConnection(0)));
        Line("init=%08lx", static_cast<unsigned long>(z->Initialize(kWords)));
        Line("slot18=%08lx slot19=%08lx test0=%08lx", static_cast<unsigned long>(z->Reserved18(1, 2)),
             static_cast<unsigned long>(z->Reserved19(3, 4)), static_cast<unsigned long>(z->TestConnection(0)));
        Line("test4.noproxy=%08lx copy.nothing=%08lx hasindex.null=%08lx",
             static_cast<unsigned long>(z->TestConnection(4)), static_cast<unsigned long>(z->CopyToFolder(L"C:\\")),
             static_cast<unsigned long>(z->HasIndexFile(nullptr)));
        Line("uninit=%08lx", static_cast<unsigned long>(z->Uninitialize()));
        // Repeats the shutdown on an object that is already shut down, to journal the answer to an
        // unmatched call.
        Line("uninit.again=%08lx", static_cast<unsigned long>(z->Uninitialize()));
        z->Release();
    } else if (scenario == L"second") {
        IZellive* a = NewZellive();
        IZellive* b = NewZellive();
        int32_t pair[2];
        a->QueryProduct(kStoreProductId, pair, 0);
        Line("a.init=%08lx", static_cast<unsigned long>(a->Initialize(kWords)));
        Line("a.init.again=%08lx", static_cast<unsigned long>(a->Initialize(kWords)));
        // b asks while a is still initialized and again after a has shut down, so the two lines
        // show what the first object's run does to the second.
        Line("b.init=%08lx", static_cast<unsigned long>(b->Initialize(kWords)));
        Line("a.uninit=%08lx", static_cast<unsigned long>(a->Uninitialize()));
        Line("b.init.after=%08lx", static_cast<unsigned long>(b->Initialize(kWords)));
        Line("b.uninit=%08lx", static_cast<unsigned long>(b->Uninitialize()));
        b->Release();
        a->Release();
    } else if (scenario == L"report") {
        IZellive* z = NewZellive();
        int32_t pair[2];
        z->QueryProduct(kStoreProductId, pair, 0);
        Line("init=%08lx", static_cast<unsigned long>(
                               z->Initialize(L"-RunOnTop -proxypass hidden -cfg zelrun.kid -Product Wareloom")));
        // The callback is set only after Initialize, so events from Initialize itself would not
        // reach the journal.
        z->SetCallBack(&callback);
        // Payload prints host and port for a type 10 event, so one carrying these settings reads
        // "px.example:8080" followed by the tail number.
        z->SetOption(L"-proxyhost px.example -proxyport 8080 -proxymethod 2 -proxypass hidden");
        Line("report=%08lx", static_cast<unsigned long>(z->ReportSettings()));
        Line("uninit=%08lx", static_cast<unsigned long>(z->Uninitialize()));
        z->Release();
    } else if (scenario == L"stop") {
        IZellive* z = NewZellive();
        int32_t pair[2];
        z->QueryProduct(kStoreProductId, pair, 0);
        Line("init=%08lx", static_cast<unsigned long>(z->Initialize(kWords)));
        // The callback's fields are filled before SetCallBack, so the first event already sees
        // them.
        callback.zellive = z;
        callback.stopAt = 2;
        z->SetCallBack(&callback);
        z->SetOption(L"-online");
        Line("check=%08lx", static_cast<unsigned long>(z->CheckUpdate()));
        Line("download=%08lx", static_cast<unsigned long>(z->DownloadFiles()));
        Line("uninit=%08lx", static_cast<unsigned long>(z->Uninitialize()));
        z->Release();
    } else if (scenario == L"check" || scenario == L"custom" || scenario == L"update") {
        // One online run as the upgrade program makes it, up to the download stage ("update":
        // the apply stage too).
        IZellive* z = NewZellive();
        int32_t pair[2];
        z->QueryProduct(kStoreProductId, pair, 0);
        // Called before Initialize and outside a pass, to compare with the flash made during the
        // code 43 event.
        if (scenario == L"update") Line("flash-early=%08lx", static_cast<unsigned long>(z->FlashPrograms()));
        Line("init=%08lx", static_cast<unsigned long>(z->Initialize(kWords)));
        z->SetCallBack(&callback);
        // Only "update" lets the callback flash programs; in "check" and "custom" a code 43 event
        // is just recorded.
        if (scenario == L"update") callback.zellive = z;
        z->SetOption(scenario == L"custom" ? L"-online -custom" : L"-online");
        // The stages run in this order and each answer is journaled but not tested, so a later
        // stage is called even when an earlier one failed.
        Line("check=%08lx", static_cast<unsigned long>(z->CheckUpdate()));
        Line("download=%08lx", static_cast<unsigned long>(z->DownloadFiles()));
        if (scenario == L"update") Line("update=%08lx", static_cast<unsigned long>(z->UpdateFiles()));
        Line("uninit=%08lx", static_cast<unsigned long>(z->Uninitialize()));
        z->Release();
    }
    // Marks that the scenario ran through; a journal without it comes from a host that ended
    // early. An unknown scenario name writes this line alone.
    Line("end");
    fclose(g_journal);
    return 0;
}
