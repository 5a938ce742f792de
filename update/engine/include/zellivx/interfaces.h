// Interfaces of zellivx's objects that hosts call: the update log object and the
// service-call object (slot 3 of each is the destructor with a delete flag).
#pragma once

#include <windows.h>

namespace ZELUP {

// {22A450B4-07F1-4E42-B519-C63837328762}
constexpr GUID kIidZelUpLog = {0x22A450B4, 0x07F1, 0x4E42, {0xB5, 0x19, 0xC6, 0x38, 0x37, 0x32, 0x87, 0x62}};
// {3150D1EA-D8EF-41D7-A29D-6DC483AF6EF6}
constexpr GUID kIidZelUpSrvCall = {0x3150D1EA, 0xD8EF, 0x41D7, {0xA2, 0x9D, 0x6D, 0xC4, 0x83, 0xAF, 0x6E, 0xF6}};

// Implemented by the host: 0 when the text of `id` was written into the buffer.
class ITextProvider {
public:
    // This interface does not derive from IUnknown, so this method is slot 0 of its table. The
    // result is a plain int, not an HRESULT: a positive value also means that no text was written,
    // so test it against 0 and not with SUCCEEDED.
    virtual int STDMETHODCALLTYPE GetText(wchar_t* buffer, int capacity, int id) = 0;

protected:
    // Protected and non-virtual: code holding only this interface cannot delete the host's object,
    // and no second slot is added to the table.
    ~ITextProvider() = default;
};

// Declaration order is the binary contract with hosts: IUnknown fills slots 0 to 2, Destroy is 3,
// Open 4, and so on to WriteText at 9. Inserting, removing or reordering a method makes hosts
// built against the old order call the wrong one.
class IZelUpLog : public IUnknown {
public:
    static const GUID& Iid() { return kIidZelUpLog; }
    virtual void STDMETHODCALLTYPE Destroy(int deleteFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Open(ITextProvider* provider, const wchar_t* logName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // Holds slot 6; without it LoadText would move from 7 to 6 and the methods after it would
    // shift too.
    virtual HRESULT STDMETHODCALLTYPE Unused6(void* argument) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadText(int id) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(const wchar_t* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteText(int id) = 0;
};

// The system-level half of the service calls (one object answers both client ids).
class IServiceCallClient : public IUnknown {
public:
    // Slot 3 here, because this interface declares no Destroy.
    virtual HRESULT STDMETHODCALLTYPE Initialize(int reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE IsSystemUser(int* system) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSessionId(DWORD* session) = 0;
    virtual HRESULT STDMETHODCALLTYPE RunInCurrentSession(const wchar_t* commandLine, const wchar_t* parameters) = 0;
    virtual HRESULT STDMETHODCALLTYPE RunInSession(DWORD session, const wchar_t* commandLine,
                                                   const wchar_t* parameters) = 0;
    virtual HRESULT STDMETHODCALLTYPE SendServiceCall(DWORD session, const wchar_t* desktop, const wchar_t* commandLine,
                                                      const wchar_t* parameters) = 0;
    // From `application` on, the parameters follow the order of CreateProcessW. That function may
    // modify its command line in place, so pass a writable buffer here, not a literal.
    virtual HRESULT STDMETHODCALLTYPE CreateProcessAsDesktopUser(void* reserved, const wchar_t* application,
                                                                 wchar_t* commandLine, SECURITY_ATTRIBUTES* process,
                                                                 SECURITY_ATTRIBUTES* thread, BOOL inherit, DWORD flags,
                                                                 void* environment, const wchar_t* folder,
                                                                 STARTUPINFOW* startup, PROCESS_INFORMATION* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevertToSelf() = 0;
    virtual HRESULT STDMETHODCALLTYPE ImpersonateDesktopUser() = 0;
};

// Methods that share a name with IServiceCallClient sit in other slots: RunInCurrentSession is 6
// here and 7 there. A pointer to one interface must therefore never be cast to the other.
class IZelUpSrvCall : public IUnknown {
public:
    static const GUID& Iid() { return kIidZelUpSrvCall; }
    virtual void STDMETHODCALLTYPE Destroy(int deleteFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(IServiceCallClient* client) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE RunInCurrentSession(const wchar_t* commandLine, const wchar_t* parameters) = 0;
    virtual HRESULT STDMETHODCALLTYPE RunProgram(const wchar_t* program, const wchar_t* parameters) = 0;
    virtual HRESULT STDMETHODCALLTYPE RunElevated(const wchar_t* program, const wchar_t* parameters) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartUpdateService(const wchar_t* application, const wchar_t* command) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevertToSelf() = 0;
    virtual HRESULT STDMETHODCALLTYPE ImpersonateDesktopUser() = 0;
    virtual HRESULT STDMETHODCALLTYPE CloseCurrentUserKey() = 0;
    virtual HRESULT STDMETHODCALLTYPE IsHelperMissing(int* missing) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetServiceCallClient(IServiceCallClient** client) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsElevated(int* elevated) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsServiceAvailable(int* available) = 0;
};

}  // namespace ZELUP
