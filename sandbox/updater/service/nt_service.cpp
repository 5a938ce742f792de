/*
 * Runs one program under the service manager or on a console, and installs or removes it as a
 * service. serviceProgramMain reads the command line, publishes the context in g_context and calls
 * install, uninstall or dispatch. dispatch reaches serviceMain through the control dispatcher or
 * by a direct call, and serviceMain puts the derived class's run() between a start-pending and a
 * stopped report. Windows calls back through plain functions that carry no object, so these find
 * the service through g_context. A stop control and a confirmed Ctrl+C both end in requestStop,
 * which by default sets the event that waitForStop watches.
 */
#include "nt_service.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

namespace zavoupd {

namespace {

ServiceContext* g_context = nullptr;

void WINAPI serviceMainEntry(DWORD argc, LPWSTR* argv) {
    if (g_context && g_context->instance) g_context->instance->serviceMain(static_cast<int>(argc), argv);
}

void WINAPI controlEntry(DWORD code) {
    if (g_context && g_context->instance) g_context->instance->controlHandler(code);
}

// Windows calls this on a thread of its own, so the prompt runs beside run(). FALSE hands the
// event on to the next handler.
BOOL WINAPI consoleEntry(DWORD event) {
    return g_context && g_context->instance ? g_context->instance->consoleCtrlHandler(event) : FALSE;
}

void openConsole() {
    // Fails when the process already has a console, and the reopen then lands on that one. This
    // happens when the program starts without arguments, as serviceProgramMain then calls this
    // function twice.
    AllocConsole();
    freopen("CONOUT$", "wb", stdout);
}

class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle() {
        if (h_) CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }

private:
    SC_HANDLE h_;
};

}  // namespace

CommandLineChoice parseArguments(int argc, wchar_t** argv) {
    CommandLineChoice c;
    for (int i = 1; i < argc; ++i) {
        if (_wcsicmp(argv[i], L"-install") == 0) {
            c.mode = RunMode::Install;
        } else if (_wcsicmp(argv[i], L"-uninstall") == 0) {
            c.mode = RunMode::Uninstall;
        } else if (_wcsicmp(argv[i], L"-service") == 0) {
            c.mode = RunMode::Service;
        } else if (_wcsicmp(argv[i], L"-noconsole") == 0) {
            c.noConsole = true;
        } else {
            // Stops at the first unknown argument but keeps what was read: "-install x" gives
            // Install together with usage, so the caller has to test usage first.
            c.usage = true;
            return c;
        }
    }
    return c;
}

bool getModuleFolder(std::wstring* folder) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A return value equal to the buffer size means that the path was cut short.
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring p(path, n);
    const size_t slash = p.rfind(L'\\');
    if (slash == std::wstring::npos) return false;
    *folder = p.substr(0, slash);
    return true;
}

KNTServiceImpl::~KNTServiceImpl() {
    if (stopEvent_ != INVALID_HANDLE_VALUE && stopEvent_) CloseHandle(stopEvent_);
}

int KNTServiceImpl::init(ServiceContext* context) {
    context_ = context;
    // Manual reset: once set, the event stays set, so every later wait on it also sees the stop.
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // INVALID_HANDLE_VALUE is the mark for "no event", the same as the field's initial value, and
    // the destructor tests for it.
    if (!stopEvent_) stopEvent_ = INVALID_HANDLE_VALUE;
    return 1;
}

// False covers a timeout as well as a failed wait, so run() can use this as a sleep that a stop
// request cuts short.
bool KNTServiceImpl::waitForStop(DWORD ms) { return WaitForSingleObject(stopEvent_, ms) == WAIT_OBJECT_0; }

int KNTServiceImpl::requestStop() {
    SetEvent(stopEvent_);
    return 1;
}

void KNTServiceImpl::reportError(const wchar_t* text) {
    if (!context_ || !context_->eventSource) return;
    const wchar_t* strings[] = {text};
    ReportEventW(context_->eventSource, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
}

void KNTServiceImpl::print(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

int KNTServiceImpl::readKey() { return _getch(); }

void KNTServiceImpl::setStatus(DWORD state, DWORD waitHint) {
    if (!context_ || !context_->runningAsService || !context_->statusHandle) return;
    context_->status.dwCurrentState = state;
    context_->status.dwWaitHint = waitHint;
    SetServiceStatus(context_->statusHandle, &context_->status);
}

void KNTServiceImpl::controlHandler(DWORD code) {
    if (code == SERVICE_CONTROL_STOP) {
        // Returns without reporting a state; serviceMain reports SERVICE_STOPPED once run() has
        // returned.
        requestStop();
    } else if (code >= SERVICE_CONTROL_PAUSE && code <= SERVICE_CONTROL_SHUTDOWN) {
        // pause, continue, interrogate, shutdown: nothing to do
    } else {
        reportError(L"Bad service request");
    }
}

BOOL KNTServiceImpl::consoleCtrlHandler(DWORD event) {
    // Ctrl+Break, closing the window and logoff keep their default handling.
    if (event != CTRL_C_EVENT) return FALSE;
    print("Are you sure to stop the service? Press Y to confirm: ");
    const int key = readKey();
    char line[8];
    snprintf(line, sizeof line, "%c\n", key);
    print(line);
    if (key == 'Y' || key == 'y') {
        print("Service is stopping...\n");
        requestStop();
    }
    // TRUE also when the answer was no: with FALSE the default handler would end the process in
    // spite of the refusal.
    return TRUE;
}

void KNTServiceImpl::serviceMain(int argc, wchar_t** argv) {
    if (context_->runningAsService) {
        // The event source comes first so that a failed handler registration can still be logged.
        context_->eventSource = RegisterEventSourceW(nullptr, getServiceName());
        context_->statusHandle = RegisterServiceCtrlHandlerW(getServiceName(), controlEntry);
        if (!context_->statusHandle) {
            reportError(L"Handler not installed");
            return;
        }
        context_->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        context_->status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        context_->status.dwWin32ExitCode = 0;
        context_->status.dwCheckPoint = 0;
    }
    // serviceMain itself reports only start-pending and stopped; SERVICE_RUNNING has to come from
    // run() through setStatus.
    setStatus(SERVICE_START_PENDING, 5000);
    // Stored before the last report, because setStatus sends the whole structure and the exit code
    // goes with it. dispatch also returns this value.
    context_->status.dwWin32ExitCode = static_cast<DWORD>(run(argc, argv));
    setStatus(SERVICE_STOPPED, 0);
}

int KNTServiceImpl::dispatch(int argc, wchar_t** argv) {
    if (argc > 1 && wcscmp(argv[1], L"-service") == 0) {
        SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(getServiceName()), serviceMainEntry}, {nullptr, nullptr}};
        // Blocks until the service has stopped, so the exit code read below is the one that
        // serviceMain stored.
        if (!StartServiceCtrlDispatcherW(table)) {
            print("ERROR: StartServiceCtrlDispatcher failed\n");
            context_->status.dwWin32ExitCode = DWORD(-1);
        }
        return static_cast<int>(context_->status.dwWin32ExitCode);
    }
    // The flag starts out true. Clearing it before serviceMain skips the registration there and
    // turns setStatus into a no-op.
    context_->runningAsService = false;
    SetConsoleCtrlHandler(consoleEntry, TRUE);
    serviceMain(argc, argv);
    return static_cast<int>(context_->status.dwWin32ExitCode);
}

bool KNTServiceImpl::install() {
    std::wstring registered;
    {
        // The inner block closes both handles before uninstall() may run. A deleted service
        // lingers until its last handle is closed, and creating the same name would fail until
        // then.
        ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ScHandle service(manager.get() ? OpenServiceW(manager.get(), getServiceName(), SERVICE_QUERY_CONFIG) : nullptr);
        DWORD needed = 0;
        // The first call passes no buffer and is meant to fail; it yields the size for the second.
        if (service.get() && !QueryServiceConfigW(service.get(), nullptr, 0, &needed) &&
            GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            std::vector<BYTE> buffer(needed);
            auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
            if (QueryServiceConfigW(service.get(), config, needed, &needed) && config->lpBinaryPathName)
                registered = config->lpBinaryPathName;
        }
    }
    std::wstring folder;
    if (!registered.empty() && getModuleFolder(&folder)) {
        const wchar_t* path = registered.c_str();
        // install() registers the path in quotes, so the opening quote is skipped before the
        // folders are compared.
        if (*path == L'"') ++path;
        // Registered from another folder: that service goes first.
        if (_wcsnicmp(path, folder.c_str(), folder.size()) != 0) uninstall();
    }
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager.get()) {
        print("Install service failed : Can't open service manager\n");
        return false;
    }
    wchar_t modulePath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, modulePath, MAX_PATH);
    wchar_t commandLine[MAX_PATH];
    // The quotes keep a path with spaces in one piece, and -service directly follows the program
    // because dispatch looks for it in argv[1].
    if (_snwprintf(commandLine, MAX_PATH, L"\"%ls\" -service", modulePath) < 0) commandLine[MAX_PATH - 1] = 0;
    commandLine[MAX_PATH - 1] = 0;
    const DWORD type = SERVICE_WIN32_OWN_PROCESS | (isInteractive() ? SERVICE_INTERACTIVE_PROCESS : 0);
    ScHandle service(CreateServiceW(manager.get(), getServiceName(), getDisplayName(), SERVICE_ALL_ACCESS, type,
                                    isAutoStart() ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    commandLine, nullptr, nullptr, getDependencies(), nullptr, nullptr));
    // A service that already exists counts as installed, so a repeated -install still reaches
    // onInstalled().
    if (!service.get() && GetLastError() != ERROR_SERVICE_EXISTS) {
        print("Install service failed : Can't create service\n");
        return false;
    }
    return onInstalled() != 0;
}

bool KNTServiceImpl::uninstall() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager.get()) {
        print("Uninstall service failed : Can't open service manager\n");
        return false;
    }
    ScHandle service(OpenServiceW(manager.get(), getServiceName(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service.get()) {
        print("Uninstall service failed : Can't open service\n");
        return false;
    }
    SERVICE_STATUS status = {};
    const DWORD sent = tickCount();
    // A service that is not running or is already stopping is no obstacle; the loop below sees it
    // stopped or waits for it.
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_NOT_ACTIVE &&
            !(error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == SERVICE_STOP_PENDING))
            return false;
    }
    for (;;) {
        SERVICE_STATUS_PROCESS process = {};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                                  sizeof process, &needed))
            return false;
        if (process.dwCurrentState == SERVICE_STOPPED) break;
        // Unsigned subtraction holds across the wrap of the tick count: sent at 0xFFFFFF00 and
        // read at 0x100 gives 512 ms. After more than 60 seconds the service is left registered.
        if (tickCount() - sent > 60000) return false;
        sleep(process.dwWaitHint);
    }
    // This only marks the service for deletion; the entry goes when the last handle closes, so
    // onUninstalled() runs while this function still holds one.
    if (!DeleteService(service.get())) return false;
    return onUninstalled() != 0;
}

int serviceProgramMain(KNTServiceImpl& service, ServiceContext& context) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return -1;
    // The texts end in a bare line feed also on an inherited output.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc <= 1) openConsole();
    const CommandLineChoice choice = parseArguments(argc, argv);
    if (choice.usage) {
        openConsole();
        printf("Usage : zavoupd [-install] [-uninstall]\n\n");
        printf("Use -install option to install zavoupd as a Service.\n");
        printf("Use -uninstall option to uninstall zavoupd Service.\n");
        fflush(stdout);
        LocalFree(argv);
        return 0;
    }
    if (!choice.noConsole && choice.mode != RunMode::Service) openConsole();
    printf("Lorrow Runtime Update Service.\n\n");
    fflush(stdout);
    g_context = &context;
    // The instance is published only after init, so the callbacks, which test it, cannot reach a
    // service whose stop event has not been set up.
    service.init(&context);
    context.instance = &service;
    int code = 0;
    if (choice.mode == RunMode::Install) {
        printf(service.install() ? "Install complete.\n" : "Install failed!\n");
    } else if (choice.mode == RunMode::Uninstall) {
        printf(service.uninstall() ? "Uninstall complete.\n" : "Uninstall failed!\n");
    } else {
        // The event serves only as a name that marks a running instance. CreateEventW also
        // succeeds when the name exists, so the last error must be read before another call can
        // change it.
        HANDLE instance = CreateEventW(nullptr, TRUE, TRUE, L"ZAVOUpdateServiceInstance");
        if (!instance) {
            printf("ERROR: Can't create event\n");
            code = -1;
        } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
            printf("ERROR: another instance is running\n");
            CloseHandle(instance);
            code = -1;
        } else {
            code = service.dispatch(argc, argv);
            // Held for the whole run, because closing the last handle frees the name for another
            // instance.
            CloseHandle(instance);
        }
    }
    fflush(stdout);
    LocalFree(argv);
    return code;
}

}  // namespace zavoupd
