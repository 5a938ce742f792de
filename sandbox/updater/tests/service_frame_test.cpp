// The service frame in process: the argument walk, the control codes, the Ctrl+C prompt.
#include <gtest/gtest.h>

#include "update_service.h"

using namespace zavoupd;

namespace {

// Drives the service frame without a service manager or a console. A double replaces the frame's
// outside calls: it records reported errors and printed text and supplies the key press. Its
// requestStop counts the call and then runs the real one, so a test can check both that a stop was
// asked for and, through waitForStop(0), that it took effect. Tests that send control codes or
// console events call init with a context first. The argument walk and the class factory are
// tested directly.
class FrameDouble : public KNTServiceImpl {
public:
    int run(int, wchar_t**) override { return 0; }
    int requestStop() override {
        ++stops;
        return KNTServiceImpl::requestStop();
    }
    std::vector<std::wstring> events;
    std::string printed;
    int key = 'n';
    int stops = 0;

protected:
    void reportError(const wchar_t* text) override { events.push_back(text); }
    void print(const char* text) override { printed += text; }
    int readKey() override { return key; }
};

}  // namespace

// Modes match without regard to case and the last one given wins: -service then -Install gives
// Install. No mode means Console, and an unknown word, such as install without its dash, asks for
// usage.
TEST(ServiceFrame, ArgumentWalk) {
    struct Row {
        std::vector<const wchar_t*> args;
        RunMode mode;
        bool noConsole, usage;
    } rows[] = {
        {{}, RunMode::Console, false, false},
        {{L"-noconsole"}, RunMode::Console, true, false},
        {{L"-install"}, RunMode::Install, false, false},
        {{L"-INSTALL", L"-noconsole"}, RunMode::Install, true, false},
        {{L"-install", L"-uninstall"}, RunMode::Uninstall, false, false},
        {{L"-uninstall", L"-service"}, RunMode::Service, false, false},
        {{L"-service", L"-Install"}, RunMode::Install, false, false},
        {{L"-noconsole", L"-service"}, RunMode::Service, true, false},
        {{L"-install", L"/help"}, RunMode::Install, false, true},
        {{L"install"}, RunMode::Console, false, true},
    };
    for (const Row& r : rows) {
        std::vector<wchar_t*> argv{const_cast<wchar_t*>(L"zavoupd.exe")};
        for (const wchar_t* a : r.args) argv.push_back(const_cast<wchar_t*>(a));
        const CommandLineChoice c = parseArguments(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(r.args.empty() ? std::string("(none)") : std::string(r.args[0], r.args[0] + wcslen(r.args[0])));
        EXPECT_EQ(c.usage, r.usage);
        // With usage set, mode and noConsole are not compared, so a row's values for them carry no
        // weight.
        if (!r.usage) {
            EXPECT_EQ(c.mode, r.mode);
            EXPECT_EQ(c.noConsole, r.noConsole);
        }
    }
}

TEST(ServiceFrame, ControlCodes) {
    ServiceContext context;
    FrameDouble frame;
    frame.init(&context);
    // Pause, continue, interrogate and shutdown (2 to 5) pass silently: no stop and no error,
    // unlike 0 and 6 below.
    for (DWORD code = 2; code <= 5; ++code) frame.controlHandler(code);
    EXPECT_EQ(frame.stops, 0);
    EXPECT_TRUE(frame.events.empty());
    EXPECT_FALSE(frame.waitForStop(0));
    frame.controlHandler(0);
    frame.controlHandler(6);
    EXPECT_EQ(frame.events, (std::vector<std::wstring>{L"Bad service request", L"Bad service request"}));
    EXPECT_FALSE(frame.waitForStop(0));
    frame.controlHandler(SERVICE_CONTROL_STOP);
    EXPECT_EQ(frame.stops, 1);
    EXPECT_TRUE(frame.waitForStop(0));
}

TEST(ServiceFrame, CtrlCPrompt) {
    ServiceContext context;
    FrameDouble frame;
    frame.init(&context);
    frame.key = 'x';
    // TRUE even when the stop is refused: it tells Windows the event was handled, so the default
    // handler does not end the process.
    EXPECT_TRUE(frame.consoleCtrlHandler(CTRL_C_EVENT));
    EXPECT_EQ(frame.printed, "Are you sure to stop the service? Press Y to confirm: x\n");
    EXPECT_FALSE(frame.waitForStop(0));
    frame.printed.clear();
    frame.key = 'Y';
    EXPECT_TRUE(frame.consoleCtrlHandler(CTRL_C_EVENT));
    EXPECT_EQ(frame.printed, "Are you sure to stop the service? Press Y to confirm: Y\nService is stopping...\n");
    EXPECT_TRUE(frame.waitForStop(0));
    EXPECT_FALSE(frame.consoleCtrlHandler(CTRL_BREAK_EVENT));
    EXPECT_FALSE(frame.consoleCtrlHandler(CTRL_CLOSE_EVENT));
}

TEST(ServiceFrame, FakeClassFactory) {
    KFakeClassFactory factory;
    // Non-null to begin with, so the null check below proves that the failed CreateInstance
    // cleared it.
    void* out = &factory;
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory.QueryInterface(IID_IClassFactory, &out), S_OK);
    EXPECT_EQ(out, static_cast<IClassFactory*>(&factory));
    EXPECT_EQ(factory.QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(factory.LockServer(TRUE), S_OK);
    EXPECT_EQ(factory.AddRef(), 2u);
    // Release gives the same 2 as AddRef, so the result is not a running count.
    EXPECT_EQ(factory.Release(), 2u);
}
