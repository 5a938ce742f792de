// download.dll as the store binds it: by file name, DllGetClassObject, IZelDownloader.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "downloader.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);

struct ChurnCtx {
    IZelDownloader* c;
    LONG failures;
};

// Thread body for the concurrency test. Several threads share one ChurnCtx, so failures are
// counted with an interlocked increment; a failed creation skips the release, so each round adds
// at most one.
DWORD WINAPI Churn(void* p) {
    auto* x = static_cast<ChurnCtx*>(p);
    for (int i = 0; i < 200; ++i) {
        IDownloader* d = nullptr;
        if (x->c->CreateDownloader(&d) != S_OK)
            InterlockedIncrement(&x->failures);
        else if (x->c->ReleaseDownloader(d) != S_OK)
            InterlockedIncrement(&x->failures);
    }
    return 0;
}

class DownloadDll : public ::testing::Test {
protected:
    void SetUp() override {
        dll_ = LoadLibraryW(L"download.dll");
        ASSERT_NE(dll_, nullptr);
        get_ = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(dll_, "DllGetClassObject")));
        ASSERT_NE(get_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, where dll_ may be null. Objects made by a test
        // run code inside the DLL, so they must be gone before this point.
        if (dll_) FreeLibrary(dll_);
    }
    // The caller owns the returned reference and must Release it. EXPECT is used because ASSERT
    // can only return from a void function.
    IZelDownloader* Make() {
        void* p = nullptr;
        EXPECT_EQ(get_(CLSID_ZelDownloader, IID_IZelDownloader, &p), S_OK);
        return static_cast<IZelDownloader*>(p);
    }
    HMODULE dll_ = nullptr;
    GetClassObjectFn get_ = nullptr;
};

TEST_F(DownloadDll, ExportsByNameAndOrdinal) {
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dll_, MAKEINTRESOURCEA(1))), reinterpret_cast<void*>(get_));
    auto canUnload =
        reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(dll_, "DllCanUnloadNow")));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dll_, MAKEINTRESOURCEA(2))), reinterpret_cast<void*>(canUnload));
    // No object has been made yet, so the module must report that it may be unloaded.
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(DownloadDll, CannotUnloadWhileAComponentOrDownloaderLives) {
    auto canUnload =
        reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(dll_, "DllCanUnloadNow")));
    ASSERT_NE(canUnload, nullptr);
    IZelDownloader* c = Make();
    EXPECT_EQ(canUnload(), S_FALSE);
    IDownloader* d = nullptr;
    ASSERT_EQ(c->CreateDownloader(&d), S_OK);
    // The component goes first on purpose: its count reaches zero while d still lives, so the next
    // check shows that downloaders hold the module by themselves.
    EXPECT_EQ(c->Release(), 0u);
    EXPECT_EQ(canUnload(), S_FALSE) << "a downloader outlives its component";
    delete d;  // the deleting destructor is the DLL's own
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(DownloadDll, ClassObjectOnlyForTheDownloaderInterface) {
    void* p = reinterpret_cast<void*>(1);
    // The interface ID decides here: IUnknown is refused, while the next call succeeds with an
    // arbitrary class ID.
    EXPECT_EQ(get_(IID_IUnknown, IID_IUnknown, &p), E_NOINTERFACE);
    const GUID anyClass = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    ASSERT_EQ(get_(anyClass, IID_IZelDownloader, &p), S_OK);
    auto* a = static_cast<IZelDownloader*>(p);
    IZelDownloader* b = Make();
    EXPECT_NE(a, b) << "every call makes a new object";
    void* unk = nullptr;
    EXPECT_EQ(a->QueryInterface(IID_IUnknown, &unk), S_OK);
    EXPECT_EQ(unk, static_cast<IUnknown*>(a));
    // The successful QueryInterface added a reference, taking the count to two; this release
    // leaves one, and the one near the end of the test frees the object.
    EXPECT_EQ(a->Release(), 1u);
    const GUID other = {0xD845976D, 0xA870, 0x4BF2, {0x93, 0xC7, 0x48, 0x27, 0xCA, 0x57, 0x18, 0x24}};
    // A non-null start value makes the check below meaningful: a failed query has to clear the
    // output, not just leave it alone.
    unk = reinterpret_cast<void*>(1);
    EXPECT_EQ(a->QueryInterface(other, &unk), E_NOINTERFACE);
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(a->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(a->Initialize(), S_OK);
    EXPECT_EQ(a->SetOption(3), E_NOTIMPL);
    EXPECT_EQ(a->UnInitialize(), S_OK);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(b->Release(), 0u);
}

TEST_F(DownloadDll, ReleaseDownloaderOnlyForItsOwnOnce) {
    IZelDownloader* a = Make();
    IZelDownloader* b = Make();
    IDownloader* d = nullptr;
    EXPECT_EQ(a->CreateDownloader(nullptr), E_INVALIDARG);
    ASSERT_EQ(a->CreateDownloader(&d), S_OK);
    ASSERT_NE(d, nullptr);
    // static_cast checks nothing at run time, so this relies on CreateDownloader returning an
    // object that really is an IMultiDownloader.
    static_cast<IMultiDownloader*>(d)->SetConnectionCount(1);
    EXPECT_EQ(a->ReleaseDownloader(nullptr), E_INVALIDARG);
    // The refusal must leave d intact, because its real owner still releases it on the next line.
    EXPECT_EQ(b->ReleaseDownloader(d), E_FAIL) << "not created by this component";
    EXPECT_EQ(a->ReleaseDownloader(d), S_OK);
    // Only the pointer's value is passed here; the test must not use d itself after the successful
    // release.
    EXPECT_EQ(a->ReleaseDownloader(d), E_FAIL) << "already released";
    a->Release();
    b->Release();
}

TEST_F(DownloadDll, DownloadersComeAndGoFromManyThreadsAtOnce) {
    IZelDownloader* c = Make();
    // ctx lives on this stack frame and all threads point to it, so the test must not return
    // before they have ended.
    ChurnCtx ctx{c, 0};
    std::vector<HANDLE> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(CreateThread(nullptr, 0, Churn, &ctx, 0, nullptr));
    }
    // Eight threads with 200 rounds each make 1600 create and release pairs on one component. The
    // wait accepts at most 64 handles, which limits how far the thread count can be raised. Once
    // it has returned, failures can be read plainly.
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE h : threads) CloseHandle(h);
    EXPECT_EQ(ctx.failures, 0);
    EXPECT_EQ(c->Release(), 0u);
}

}  // namespace
