// plugwell's 38 exports. Each remembers the call context on entry, except the background
// family: there only BGImage_SetReturn and BGImage_SetBg store it (BGImage_Sound its stack
// top), and the others work from what those stored.
#include "plugin_stack.h"
#include "plugwell.h"

namespace {

// Carries the logic's 8-bit pops and pushes to the installer's stack through a stored call
// context. Each export builds one as a local for a single call, so it holds nothing between calls;
// what lasts is the context it refers to.
class ContextStack final : public plugwell::Stack {
public:
    // The context is held by reference, so it must outlive this object. Both contexts used below
    // are globals.
    explicit ContextStack(plugin::CallContext<PluginChar>& context) : context_(context) {}
    bool Pop(char* buffer, size_t capacity) override {
        // A throw ends as false, the same answer as an empty stack, so the logic cannot tell the
        // two apart.
        try {
            return plugin::PopText(context_, buffer, capacity);
        } catch (...) {
            return false;
        }
    }
    void Push(const char* text) override {
        // A text that fails to be pushed is dropped without notice, and the script then finds one
        // result fewer on its stack.
        try {
            plugin::PushText(context_, text);
        } catch (...) {}
    }
    int StringSize() const override { return context_.StringSize(); }

private:
    plugin::CallContext<PluginChar>& context_;
};

// Two contexts, because the plain exports overwrite g_call on every call. A CheckDiskSpace between
// BGImage_SetBg and BGImage_AddText leaves g_background as it was.
plugin::CallContext<PluginChar> g_call;
plugin::CallContext<PluginChar> g_background;

// No C++ exception may cross into the installer.
template <class F>
void Guarded(F&& f) noexcept {
    // When f throws halfway, texts already popped stay popped and the results not yet pushed are
    // missing; the export still returns normally.
    try {
        f();
    } catch (...) {}
}

// The installer's fifth argument, as its plug-in interface (version 1) lays it out.
constexpr int kPluginApiVersion1 = 0x00010000;
constexpr int kPluginApiVersionIndex = 7;  // in the installer's flags
enum InstallerMessage { kInstallerUnload = 0, kInstallerGuiUnload = 1 };
using InstallerCallback = UINT_PTR(__cdecl*)(int message);
// The installer fills this block, so the order and types of the fields are fixed. The two middle
// pointers are not called here but keep registerPluginCallback in fourth place.
struct ExtraParameters {
    int* flags;
    int(WINAPI* executeCodeSegment)(int, HWND);
    void(WINAPI* validateFilename)(PluginChar*);
    int(WINAPI* registerPluginCallback)(HMODULE, InstallerCallback);
};

// Either message triggers the release, so BackgroundRelease can run more than once. Other messages
// are ignored.
UINT_PTR __cdecl OnInstallerMessage(int message) {
    if (message == kInstallerUnload || message == kInstallerGuiUnload) plugwell::BackgroundRelease();
    return 0;
}

// A background export subclasses the installer's window or remembers state for the next
// call: with a callback registered, the installer keeps the library loaded between calls
// made without /NOUNLOAD, and says when it unloads it, so the subclass goes first.
void KeepLoaded(void* extra) noexcept {
    auto* parameters = static_cast<ExtraParameters*>(extra);
    // The order matters: the version is read only after both pointers prove non-null, and
    // registerPluginCallback only after the version shows that the field exists. A version of
    // 0x0000FFFF stops here, 0x00010000 goes on.
    if (!parameters || !parameters->flags || parameters->flags[kPluginApiVersionIndex] < kPluginApiVersion1 ||
        !parameters->registerPluginCallback)
        return;
    parameters->registerPluginCallback(plugwell::Module(), OnInstallerMessage);  // 1: already registered
}

}  // namespace

// The name serves twice, as the export and as the plugwell function it calls, so that function
// must take a Stack& and nothing else. The lambda needs no capture because g_call is a global.
#define PLAIN_EXPORT(name)                                \
    PLUGIN_EXPORT(name) {                                 \
        (void)parent, (void)extra;                        \
        g_call.Remember(stringSize, variables, stackTop); \
        Guarded([] {                                      \
            ContextStack stack(g_call);                   \
            plugwell::name(stack);                        \
        });                                               \
    }

// Exports that need the parent window, use g_background or call logic under another name are
// written out below instead.
PLAIN_EXPORT(CheckDiskSpace)
PLAIN_EXPORT(CheckFtpPath)
PLAIN_EXPORT(CheckOSBit)
PLAIN_EXPORT(CheckOSVersion)
PLAIN_EXPORT(DealWithChunnelID)
PLAIN_EXPORT(DelRegeditAllCurrentUserKey)
PLAIN_EXPORT(DeleteNwgdFile)
PLAIN_EXPORT(Detect)
PLAIN_EXPORT(GetAllStartProDir)
PLAIN_EXPORT(GetDirNoFileName)
PLAIN_EXPORT(GetFileText)
PLAIN_EXPORT(GetSetupFileName)
PLAIN_EXPORT(GetSystemDir)
PLAIN_EXPORT(GetSystemLangue)
PLAIN_EXPORT(IsWinNTPlatform)
PLAIN_EXPORT(LaunchApp)
PLAIN_EXPORT(MoveFolder)
PLAIN_EXPORT(MyCreaethread)
PLAIN_EXPORT(SearchFiles)
PLAIN_EXPORT(SetIconFileAttributes)
PLAIN_EXPORT(SetWallPaper)
PLAIN_EXPORT(TestNsis)
PLAIN_EXPORT(CallInstallShieldUninstall)
PLAIN_EXPORT(GetNeedVersionNumber)
PLAIN_EXPORT(CopyFilesToTempDir)
PLAIN_EXPORT(GetVXATempPathDirectory)
PLAIN_EXPORT(WriteRunOncePathInfo)

PLUGIN_EXPORT(CheckInstallPath) {
    (void)parent, (void)extra;
    g_call.Remember(stringSize, variables, stackTop);
    Guarded([] {
        ContextStack stack(g_call);
        // Written by hand because plugwell::CheckInstallPath takes a char*, not a Stack&.
        plugwell::CheckInstallPathExport(stack);
    });
}

PLUGIN_EXPORT(Splash_Show) {
    (void)extra;
    g_call.Remember(stringSize, variables, stackTop);
    Guarded([parent] {
        ContextStack stack(g_call);
        plugwell::Splash_Show(parent, stack);
    });
}

PLUGIN_EXPORT(PopWarningDlg) {
    (void)extra;
    g_call.Remember(stringSize, variables, stackTop);
    Guarded([parent] {
        ContextStack stack(g_call);
        plugwell::PopWarningDlg(parent, stack);
    });
}

PLUGIN_EXPORT(BGImage_SetReturn) {
    (void)parent;
    // Comes first in each background export, since g_background would be lost if the library were
    // unloaded before the next call.
    KeepLoaded(extra);
    g_background.Remember(stringSize, variables, stackTop);
    Guarded([] {
        ContextStack stack(g_background);
        plugwell::BGImage_SetReturn(stack);
    });
}

PLUGIN_EXPORT(BGImage_SetBg) {
    KeepLoaded(extra);
    g_background.Remember(stringSize, variables, stackTop);
    Guarded([parent] {
        ContextStack stack(g_background);
        plugwell::BGImage_SetBg(parent, stack);
    });
}

PLUGIN_EXPORT(BGImage_AddImage) {
    (void)parent, (void)stringSize, (void)variables, (void)stackTop;
    KeepLoaded(extra);
    Guarded([] {
        // Works on the context left by BGImage_SetReturn or BGImage_SetBg, so one of them has to
        // run earlier.
        ContextStack stack(g_background);
        plugwell::BGImage_AddImage(stack);
    });
}

PLUGIN_EXPORT(BGImage_AddText) {
    (void)parent, (void)stringSize, (void)variables, (void)stackTop;
    KeepLoaded(extra);
    Guarded([] {
        ContextStack stack(g_background);
        plugwell::BGImage_AddText(stack);
    });
}

PLUGIN_EXPORT(BGImage_Clear) {
    (void)parent, (void)stringSize, (void)variables, (void)stackTop;
    KeepLoaded(extra);
    Guarded([] { plugwell::BGImage_Clear(); });
}

PLUGIN_EXPORT(BGImage_Destroy) {
    (void)stringSize, (void)variables, (void)stackTop;
    KeepLoaded(extra);
    Guarded([parent] { plugwell::BGImage_Destroy(parent); });
}

PLUGIN_EXPORT(BGImage_Redraw) {
    (void)parent, (void)stringSize, (void)variables, (void)stackTop;
    KeepLoaded(extra);
    Guarded([] { plugwell::BGImage_Redraw(); });
}

PLUGIN_EXPORT(BGImage_Sound) {
    (void)parent, (void)stringSize, (void)variables;
    KeepLoaded(extra);
    // Only the stack top is renewed; the string size and variables stay as last stored.
    g_background.RememberStackTop(stackTop);
    Guarded([] {
        ContextStack stack(g_background);
        plugwell::BGImage_Sound(stack);
    });
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        // KeepLoaded later registers its callback under this handle, so it is stored at attach,
        // before any export can run.
        plugwell::SetModule(instance);
        plugwell::BackgroundAttach();
    } else if (reason == DLL_PROCESS_DETACH) {
        plugwell::BackgroundDetach();
    }
    // On process attach, FALSE would make loading the library fail.
    return TRUE;
}
