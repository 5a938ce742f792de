// CheckZavoSvcDLL's exports: each remembers the call, pops at most one text and writes
// its result as a decimal text into $R0.
#include "plugin_stack.h"
#include "zavo_checks.h"

#include <cstdio>

namespace {

// Popped texts are cut to this size.
constexpr size_t kArgumentSize = 200;

// One context shared by every export. Each call overwrites it whole, so Enter has to run before
// PopArgument or SetResult, which would otherwise work on the stack and variables of an earlier
// call.
plugin::CallContext<PluginChar> g_call;

void Enter(int stringSize, PluginChar* variables, plugin::StackEntry<PluginChar>** stackTop) noexcept {
    g_call.Remember(stringSize, variables, stackTop);
}

// The first argument, or "" when the script pushed none.
void PopArgument(char (&buffer)[kArgumentSize]) noexcept {
    // Set first because PopText leaves the buffer as it is on an empty stack, and the checks would
    // then read an uninitialised array.
    buffer[0] = '\0';
    // With wide installer characters PopText builds strings and may throw. An exception leaving
    // this noexcept function would end the installer's process, so it becomes an empty argument
    // instead.
    try {
        plugin::PopText(g_call, buffer, kArgumentSize);
    } catch (...) {
        buffer[0] = '\0';
    }
}

void SetResult(int value) noexcept {
    // Sixteen characters hold the longest int, "-2147483648", which takes 11 and a NUL.
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    try {
        plugin::SetResultVariable(g_call, plugin::kResultVariable, text);
    } catch (...) {
    }
}

}  // namespace

PLUGIN_EXPORT(CheckCanInstall) {
    (void)parent, (void)extra;
    Enter(stringSize, variables, stackTop);
    SetResult(zavo::CheckCanInstall());
}

PLUGIN_EXPORT(CheckCanUninstall) {
    (void)parent, (void)extra;
    Enter(stringSize, variables, stackTop);
    SetResult(zavo::CheckCanUninstall());
}

PLUGIN_EXPORT(CheckZavoSvcNeedReboot) {
    (void)parent, (void)extra;
    Enter(stringSize, variables, stackTop);
    char version[kArgumentSize];
    PopArgument(version);
    SetResult(zavo::CheckZavoSvcNeedReboot(version));
}

PLUGIN_EXPORT(CheckZavoSvcVersion) {
    (void)parent, (void)extra;
    Enter(stringSize, variables, stackTop);
    char version[kArgumentSize];
    PopArgument(version);
    SetResult(zavo::CheckZavoSvcVersion(version));
}

PLUGIN_EXPORT(CheckOSVersion) {
    (void)parent, (void)extra;
    Enter(stringSize, variables, stackTop);
    SetResult(zavo::CheckOSVersion());
}

PLUGIN_EXPORT(CheckProcessorArch) {
    (void)parent, (void)extra;
    Enter(stringSize, variables, stackTop);
    SetResult(zavo::CheckProcessorArch());
}

PLUGIN_EXPORT(RepairZavoService) {
    (void)parent, (void)extra;
    Enter(stringSize, variables, stackTop);
    // An export that takes an argument pops exactly one entry, so the script must push one before
    // the call.
    char path[kArgumentSize];
    PopArgument(path);
    SetResult(zavo::RepairZavoService(path));
}
