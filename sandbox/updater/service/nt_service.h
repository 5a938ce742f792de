// The frame of a program that runs either as a Windows service or as a console program:
// the command line, install and removal under the service manager, the control and console
// handlers and the status reports. The service body is run() of a derived class.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

namespace zavoupd {

class KNTServiceImpl;

struct ServiceContext {
    KNTServiceImpl* instance = nullptr;
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    SERVICE_STATUS status = {};
    HANDLE eventSource = nullptr;
    bool runningAsService = true;
};

enum class RunMode { Console, Install, Uninstall, Service };

struct CommandLineChoice {
    RunMode mode = RunMode::Console;
    bool noConsole = false;
    bool usage = false;  // an argument that is none of ours
};
// argv[0] is the program. The last of -install, -uninstall, -service wins; any case.
CommandLineChoice parseArguments(int argc, wchar_t** argv);

class KNTServiceImpl {
public:
    KNTServiceImpl() = default;
    virtual ~KNTServiceImpl();
    KNTServiceImpl(const KNTServiceImpl&) = delete;
    KNTServiceImpl& operator=(const KNTServiceImpl&) = delete;

    virtual int init(ServiceContext* context);
    virtual const wchar_t* getServiceName() { return L"TestService"; }
    virtual const wchar_t* getDisplayName() { return L"TestServiceDisplayName"; }
    // A double-NUL-terminated list, or null.
    virtual const wchar_t* getDependencies() { return L"RpcSs\0"; }
    virtual int isAutoStart() { return 0; }
    virtual int isInteractive() { return 0; }
    virtual int onInstalled() { return 1; }
    virtual int onUninstalled() { return 1; }
    virtual bool waitForStop(DWORD ms);
    virtual int requestStop();
    virtual int run(int argc, wchar_t** argv) = 0;

    bool install();
    bool uninstall();
    // The service control dispatcher for "-service" as the first argument, else a console run.
    int dispatch(int argc, wchar_t** argv);
    void serviceMain(int argc, wchar_t** argv);
    void controlHandler(DWORD code);
    BOOL consoleCtrlHandler(DWORD event);
    // Sent only while running as a service.
    void setStatus(DWORD state, DWORD waitHint);
    ServiceContext* context() const { return context_; }

protected:
    // Seams: the event log, the console, the key read of the Ctrl+C prompt, the clock.
    virtual void reportError(const wchar_t* text);
    virtual void print(const char* text);
    virtual int readKey();
    virtual DWORD tickCount() { return GetTickCount(); }
    virtual void sleep(DWORD ms) { Sleep(ms); }

    ServiceContext* context_ = nullptr;
    HANDLE stopEvent_ = INVALID_HANDLE_VALUE;
};

// Path of the running module up to its last backslash; false on an empty or over-long path.
bool getModuleFolder(std::wstring* folder);

// The whole program: the argument walk, the instance guard and the chosen mode.
int serviceProgramMain(KNTServiceImpl& service, ServiceContext& context);

}  // namespace zavoupd
