// shelvant.dll as a client sees it: registration with regsvr32, the classes created
// through COM, the catalogue loaded and queried through IShelvant.
#include "catalogue_test_support.h"
#include "engine_log.h"
#include "com_ptr.h"
#include "registry.h"
#include <gtest/gtest.h>

using namespace cattest;

namespace {

// /s keeps regsvr32 from showing a message box, which would hold up an unattended run until
// somebody closed it. The DLL path is quoted because it may contain spaces.
DWORD RunRegsvr32(const wchar_t* flags) {
    return RunProcess(std::wstring(L"regsvr32.exe /s ") + flags + L" \"" + SHELVANT_DLL + L"\"", 60000);
}

// Any failure to open counts as absent, denied access included. HKEY_CLASSES_ROOT is a merged view
// of the machine's and the user's classes, so a key in either place is found.
bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

std::wstring Value(const std::wstring& path, const wchar_t* name = nullptr) {
    wlcom::RegKey key;
    std::wstring value;
    if (key.Open(HKEY_CLASSES_ROOT, path.c_str()) != ERROR_SUCCESS || !key.GetString(name, value)) return L"<none>";
    return value;
}

struct ClassKeys {
    const wchar_t* clsid;
    const wchar_t* name;
};
// The ids are written out here and not taken from the CLSID_ constants, so a class id changed in
// the interface definition makes the registration test fail.
const ClassKeys kClasses[] = {
    {L"{5564F10F-299C-433D-BA8A-86348D383B43}", L"Shelvant"},
    {L"{D7094F15-4913-47C8-9400-D499B0F5B670}", L"SoftChecker"},
    {L"{80E1AFFD-BD9F-482F-A608-4DFE04CD3A84}", L"ShelvantSetting"},
    {L"{64A42976-EE78-4517-AAB0-563FF19640F2}", L"ErrorContainer"},
};
const wchar_t kAppId[] = L"{48BF7477-0A1F-409C-9B96-FDC524E55E5E}";
const wchar_t kLibId[] = L"{F5A4B8F0-6F61-4D71-8DB0-07C6B5E6F848}";

// Filled by the second thread and read by the test once its wait is over, so it needs no lock. It
// lives on the test's stack. The stream passes to the thread, which releases it while
// unmarshalling.
struct CrossApartmentCall {
    IStream* stream = nullptr;
    HRESULT unmarshal = E_FAIL;
    bool isProxy = false;
    unsigned long count = 0;
    std::wstring names;
};

// Runs in a multithreaded apartment: the Shelvant object lives in the test's apartment.
DWORD WINAPI CallFromOtherApartment(void* p) {
    auto* r = static_cast<CrossApartmentCall*>(p);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        // The inner block releases both proxies before CoUninitialize closes this thread's
        // apartment; a proxy must not outlive the apartment it was unmarshalled in.
        wlcom::ComPtr<IShelvant> remote;
        r->unmarshal = CoGetInterfaceAndReleaseStream(r->stream, IID_IShelvant, remote.OutVoid());
        if (SUCCEEDED(r->unmarshal)) {
            wlcom::ComPtr<IUnknown> proxyManager;
            // IClientSecurity is implemented by COM's proxy manager and not by an ordinary
            // in-process object, so getting it shows that remote is a proxy and not a direct
            // pointer.
            r->isProxy = SUCCEEDED(remote->QueryInterface(IID_IClientSecurity, proxyManager.OutVoid()));
            wlcom::Bstr names;
            // This call blocks until the test's thread dispatches messages, because the object
            // runs in that thread's apartment.
            remote->GetCategroy(names.Out(), &r->count);
            r->names = names.Text();
        }
    }
    CoUninitialize();
    return 0;
}

class ShelvantCom : public ::testing::Test {
protected:
    // Registration is done once for the whole suite and the cases share it, which is why the case
    // that unregisters the DLL has to register it again before it ends.
    static void SetUpTestSuite() { ASSERT_EQ(0u, RunRegsvr32(L"")); }
    static void TearDownTestSuite() { RunRegsvr32(L"/u"); }
    // Every case starts from no catalogue database (the DLL keeps it beside the host
    // program), so that a load through COM is a first load and not a reuse of the tables
    // an earlier run left.
    void SetUp() override {
        const std::wstring database = HostProgramFolder() + L"SoftData\\loomsdb";
        if (GetFileAttributesW(database.c_str()) != INVALID_FILE_ATTRIBUTES) {
            // Deleting fails while something still holds the file open without sharing deletion,
            // so a database left open by an earlier case stops this one here.
            ASSERT_TRUE(DeleteFileW(database.c_str()));
        }
        // CoInitialize enters a single-threaded apartment, which matches the classes' Apartment
        // model. The cases therefore get direct pointers, and the casts from IUnknown to
        // ISoftIterator below depend on that. SUCCEEDED also accepts S_FALSE, the answer when COM
        // is already initialised on this thread.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ShelvantCom, RegistrationWritesTheClassAppIdAndTypeLibraryKeys) {
    EXPECT_EQ(L"shelvant", Value(std::wstring(L"AppID\\") + kAppId));
    EXPECT_EQ(kAppId, Value(L"AppID\\shelvant.DLL", L"AppID"));
    for (const auto& c : kClasses) {
        const std::wstring key = std::wstring(L"CLSID\\") + c.clsid;
        // For the first class this gives "shelvant.Shelvant", with "shelvant.Shelvant.1" as the
        // versioned name. The checks follow the links both ways: from the class id to the two
        // names, and from each name back to the class id.
        const std::wstring progId = std::wstring(L"shelvant.") + c.name;
        EXPECT_EQ(std::wstring(c.name) + L" Class", Value(key)) << c.name;
        EXPECT_EQ(progId + L".1", Value(key + L"\\ProgID"));
        EXPECT_EQ(progId, Value(key + L"\\VersionIndependentProgID"));
        // Compared as text, so SHELVANT_DLL must be spelled exactly as the DLL records its own
        // path; a short name or a different case would fail.
        EXPECT_EQ(SHELVANT_DLL, Value(key + L"\\InprocServer32"));
        EXPECT_EQ(L"Apartment", Value(key + L"\\InprocServer32", L"ThreadingModel"));
        EXPECT_EQ(kAppId, Value(key, L"AppID"));
        EXPECT_EQ(kLibId, Value(key + L"\\TypeLib"));
        EXPECT_EQ(c.clsid, Value(progId + L".1\\CLSID"));
        EXPECT_EQ(c.clsid, Value(progId + L"\\CLSID"));
        EXPECT_EQ(progId + L".1", Value(progId + L"\\CurVer"));
        EXPECT_EQ(std::wstring(c.name) + L" Class", Value(progId));
    }
    EXPECT_TRUE(KeyExists(std::wstring(L"TypeLib\\") + kLibId + L"\\1.0"));
    // The proxies and stubs of the six interfaces.
    for (const wchar_t* iid : {L"{F580407A-1BF7-4B53-97E8-289D56773928}", L"{52C90FF0-D1F7-4FE9-AC6B-3BD76A6E5752}",
                               L"{DD13D68C-A703-47F4-BAFF-9694B23216E9}", L"{341FF337-B7F7-42D0-A0B8-2E4D4E5BC0BF}",
                               L"{DC2B6C0C-1DF1-4357-9881-745B4B88F054}", L"{CAA407D3-A14E-474B-BC82-C05570E35DBC}"})
        EXPECT_TRUE(KeyExists(std::wstring(L"Interface\\") + iid + L"\\ProxyStubClsid32")) << iid;
}

TEST_F(ShelvantCom, EveryClassIsCreatableThroughCom) {
    wlcom::ComPtr<IShelvant> shelvant;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_Shelvant, nullptr, CLSCTX_INPROC_SERVER, IID_IShelvant, shelvant.OutVoid()));
    wlcom::ComPtr<ISoftChecker> checker;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SoftChecker, nullptr, CLSCTX_INPROC_SERVER, IID_ISoftChecker, checker.OutVoid()));
    wlcom::ComPtr<IShelvantSetting> setting;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_ShelvantSetting, nullptr, CLSCTX_INPROC_SERVER, IID_IShelvantSetting, setting.OutVoid()));
    wlcom::ComPtr<IErrorContainer> errors;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_ErrorContainer, nullptr, CLSCTX_INPROC_SERVER, IID_IErrorContainer, errors.OutVoid()));
    wlcom::ComPtr<IUnknown> none;
    // The class exists but does not offer this interface. E_NOINTERFACE shows that the object was
    // reached and refused, which a missing registration would report with a different code.
    EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_Shelvant, nullptr, CLSCTX_INPROC_SERVER, IID_IErrorContainer, none.OutVoid()));
    EXPECT_EQ(E_POINTER, shelvant->SetCallBack(nullptr));
}

TEST_F(ShelvantCom, InitializeLoadsTheSampleCatalogueAndQueriesAnswer) {
    ProgramFolder program;
    program.CopyAllSample();
    wlcom::ComPtr<IShelvant> shelvant;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Shelvant, nullptr, CLSCTX_INPROC_SERVER, IID_IShelvant, shelvant.OutVoid()));
    wlcom::Bstr folder(program.root.Path().c_str());
    EXPECT_EQ(S_OK, shelvant->Initialize(folder.Get()));
    EXPECT_EQ(S_OK, shelvant->UpdateCache());
    wlcom::Bstr names;
    unsigned long count = 0;
    EXPECT_EQ(S_OK, shelvant->GetCategroy(names.Out(), &count));
    EXPECT_EQ(15u, count);
    // Position 0 means that the list begins with these three names in this order; a list holding
    // them further on would fail.
    EXPECT_EQ(0u, std::wstring(names.Text()).find(L"ゲーム,ユーティリティ,インターネット"));
    wlcom::Bstr games(L"ゲーム");
    EXPECT_EQ(S_OK, shelvant->GetSoftCount(games.Get(), &count));
    EXPECT_EQ(12u, count);
    // A raw pointer, because the rows are not released one by one: the chain is given back as a
    // whole through EndGet, with its first row as the token.
    IUnknown* first = nullptr;
    EXPECT_EQ(S_OK, shelvant->GetAllSoft(games.Get(), &first));
    unsigned rows = 0;
    for (auto* row = static_cast<ISoftIterator*>(first); row;) {
        ++rows;
        wlcom::Bstr type;
        row->GetType(type.Out());
        EXPECT_STREQ(L"ゲーム", type.Text());
        // Starting from null ends the loop at the last row even if GetNext stores nothing there.
        ISoftIterator* next = nullptr;
        row->GetNext(&next);
        row = next;
    }
    EXPECT_EQ(12u, rows);
    EXPECT_EQ(S_OK, shelvant->EndGet(reinterpret_cast<long*>(first)));
    // Ended chains and foreign tokens are left alone: nothing is freed twice.
    EXPECT_EQ(S_OK, shelvant->EndGet(reinterpret_cast<long*>(first)));
    // A readable address that did not come from the engine, unlike the stale one above.
    long notAChain[4] = {};
    EXPECT_EQ(S_OK, shelvant->EndGet(notAChain));
    EXPECT_EQ(S_OK, shelvant->EndGet(nullptr));
    wlcom::Bstr keyword(L"無料");
    // first may be overwritten here because its former chain has been ended.
    EXPECT_EQ(S_OK, shelvant->SearchSoft(keyword.Get(), &first));
    rows = 0;
    for (auto* row = static_cast<ISoftIterator*>(first); row;) {
        ++rows;
        ISoftIterator* next = nullptr;
        row->GetNext(&next);
        row = next;
    }
    EXPECT_EQ(100u, rows);
    shelvant->EndGet(reinterpret_cast<long*>(first));
    // The error table was set up from the host program's data folder: absent here.
    wlcom::ComPtr<IErrorContainer> errors;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ErrorContainer, nullptr, CLSCTX_INPROC_SERVER, IID_IErrorContainer, errors.OutVoid()));
    wlcom::Bstr message;
    EXPECT_EQ(E_FAIL, errors->GetErrorMsg(424242, message.Out()));
    // A failed lookup has to leave the caller's string unset, so that there is nothing to free.
    EXPECT_FALSE(message);
    EXPECT_EQ(S_OK, shelvant->UnInitialize());
    // Both tables were built by this load.
    const std::string log = ReadFileBytes(program.root.Path() + L"log\\shelvant.dll.log");
    // The whole log is printed when a line is missing, which shows how far the load came.
    EXPECT_NE(std::string::npos, log.find("_LoadTypeFile Begins.")) << log;
    EXPECT_NE(std::string::npos, log.find("_LoadSoftFile Begins.")) << log;
}

TEST_F(ShelvantCom, CallsFromAnotherApartmentGoThroughTheProxyStub) {
    wlcom::ComPtr<IShelvant> shelvant;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Shelvant, nullptr, CLSCTX_INPROC_SERVER, IID_IShelvant, shelvant.OutVoid()));
    ProgramFolder program;
    program.CopyAllSample();
    wlcom::Bstr folder(program.root.Path().c_str());
    ASSERT_EQ(S_OK, shelvant->Initialize(folder.Get()));
    IStream* stream = nullptr;
    // Marshalling has to happen on the thread that owns the object. The stream can be unmarshalled
    // once and is released by that call, so this test does not release it.
    ASSERT_EQ(S_OK, CoMarshalInterThreadInterfaceInStream(IID_IShelvant, shelvant.Get(), &stream));
    CrossApartmentCall result;
    result.stream = stream;
    HANDLE thread = CreateThread(nullptr, 0, CallFromOtherApartment, &result, 0, nullptr);
    ASSERT_TRUE(thread);
    // The object's apartment serves the calls while it waits.
    for (;;) {
        // COM delivers calls into a single-threaded apartment as window messages, so without this
        // loop the other thread's GetCategroy would not return. WAIT_OBJECT_0 + 1 means that
        // messages are waiting; the end of the thread, a timeout or an error leaves the loop. The
        // 30 seconds start again after each batch of messages. The queue is drained completely,
        // because messages already seen do not wake the next wait.
        const DWORD wait = MsgWaitForMultipleObjects(1, &thread, FALSE, 30000, QS_ALLINPUT);
        if (wait != WAIT_OBJECT_0 + 1) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    CloseHandle(thread);
    EXPECT_EQ(S_OK, result.unmarshal);
    EXPECT_TRUE(result.isProxy);
    EXPECT_EQ(15u, result.count);
    EXPECT_EQ(0u, result.names.find(L"ゲーム,"));
}

TEST_F(ShelvantCom, UnregistrationRemovesTheClassesAndLeavesTheParents) {
    ASSERT_EQ(0u, RunRegsvr32(L"/u"));
    for (const auto& c : kClasses) {
        EXPECT_FALSE(KeyExists(std::wstring(L"CLSID\\") + c.clsid)) << c.name;
        // The name with and without ".1" are separate keys, so both have to be gone.
        EXPECT_FALSE(KeyExists(std::wstring(L"shelvant.") + c.name));
        EXPECT_FALSE(KeyExists(std::wstring(L"shelvant.") + c.name + L".1"));
    }
    EXPECT_FALSE(KeyExists(std::wstring(L"TypeLib\\") + kLibId + L"\\1.0"));
    EXPECT_FALSE(KeyExists(L"Interface\\{F580407A-1BF7-4B53-97E8-289D56773928}"));
    // These parents are shared with the other COM classes on the machine; removing them would
    // break unrelated programs.
    EXPECT_TRUE(KeyExists(L"AppID"));
    EXPECT_TRUE(KeyExists(L"CLSID"));
    wlcom::ComPtr<IShelvant> shelvant;
    EXPECT_NE(S_OK, CoCreateInstance(CLSID_Shelvant, nullptr, CLSCTX_INPROC_SERVER, IID_IShelvant, shelvant.OutVoid()));
    ASSERT_EQ(0u, RunRegsvr32(L""));  // for the cases that follow in this run
}

}  // namespace
