/*
 * Takes one log object through its whole life by way of its interface: calls before opening,
 * writes and text lookups while open, calls after closing, then the file read back from disk.
 * Provider stands behind the lookups, and its settable text size and call counter reveal how the
 * log grows its buffer. The steps build on each other, and the path is copied while the object
 * still exists.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_env.h"
#include "zellivx/zeluplog.h"

namespace {
using namespace ZELUP;

// Knows text 1 ("hello") and text 2 (needs `need` characters); counts its calls.
class Provider : public ITextProvider {
public:
    int STDMETHODCALLTYPE GetText(wchar_t* buffer, int capacity, int id) override {
        ++calls;
        std::wstring text = id == 1 ? L"hello" : id == 2 ? std::wstring(need, L'n') : L"";
        // The terminator must fit too: "hello" needs a capacity of 6. Unknown IDs and short
        // buffers both answer 1.
        if (text.empty() || static_cast<int>(text.size()) + 1 > capacity) return 1;
        wcscpy(buffer, text.c_str());
        return 0;
    }
    int calls = 0;
    size_t need = 10;
};

TEST(ZelUpLog, OpenWriteAndTextLookups) {
    Provider provider;
    auto* log = new Zel::ZelUpLogImpl;
    IZelUpLog* object = log;
    // A new object starts with no references, so this first AddRef answers 1.
    EXPECT_EQ(object->AddRef(), 1u);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(object->QueryInterface(kIidZelUpLog, &other), S_OK);
    // Gives back the reference that the successful QueryInterface took.
    EXPECT_EQ(object->Release(), 1u);

    EXPECT_EQ(object->Write(L"before open"), E_FAIL);
    EXPECT_EQ(object->LoadText(1), E_FAIL) << "no provider yet";
    EXPECT_EQ(object->Open(&provider, L"wareloom_test_host"), E_NOTIMPL) << "even when the file opened";
    ASSERT_NE(log->Log(), nullptr);
    ASSERT_TRUE(log->Log()->IsOpen());
    std::wstring path = log->Log()->Path();
    EXPECT_EQ(path.substr(path.size() - 28), L"wareloom_test_host_debug.log");
    EXPECT_EQ(object->Write(L"a line"), S_OK);
    EXPECT_EQ(object->Write(L""), E_FAIL);
    // E_NOTIMPL is the answer for a text that was found; a missing one gives E_FAIL.
    EXPECT_EQ(object->LoadText(1), E_NOTIMPL);
    EXPECT_EQ(object->LoadText(9), E_FAIL);
    EXPECT_EQ(object->WriteText(1), S_OK);
    EXPECT_EQ(object->Unused6(nullptr), E_NOTIMPL);

    // Capacity grows by 260 a call, for nine calls at most. 259 characters and a terminator fill
    // the first buffer, 260 need a second call, 2339 just fit the ninth (2340), and 2340 fit none.
    const struct {
        size_t need;
        HRESULT result;
        int calls;
    } sizes[] = {{259, S_OK, 1}, {260, S_OK, 2}, {2339, S_OK, 9}, {2340, E_FAIL, 9}};
    for (const auto& s : sizes) {
        provider.need = s.need;
        provider.calls = 0;
        EXPECT_EQ(object->WriteText(2), s.result) << s.need;
        EXPECT_EQ(provider.calls, s.calls) << s.need;
    }
    EXPECT_EQ(object->Open(nullptr, nullptr), E_NOTIMPL) << "an open object only changes its provider";
    EXPECT_EQ(object->LoadText(1), E_FAIL);
    EXPECT_EQ(object->Close(), S_OK);
    EXPECT_EQ(object->Write(L"closed"), E_FAIL);
    EXPECT_EQ(object->Release(), 0u);

    std::string text;
    ASSERT_TRUE(wltest::ReadWholeFile(path, &text));
    DeleteFileW(path.c_str());
    EXPECT_NE(text.find("\ta line\r\n"), std::string::npos);
    EXPECT_NE(text.find("\thello\r\n"), std::string::npos);
}

}  // namespace
