// The sandbox client's version text and the version gates that the service's parts
// consult before they use a client feature.
#pragma once
#include <windows.h>

namespace gryd {

// "%d.%d.%d.0" of the client's version into 260 characters; 0 on failure.
int GetSandboxVersionText(wchar_t (&buffer)[260]);
// 1 when the client's version is at least `gate`.
int IsSandboxVersionAtLeast(const wchar_t* gate);
// The three gates, each computed on first use and kept for the process's life.
int SandboxHasAppPathProperty();        // "1.2.175.0"
int SandboxHasInitialBlocksProperty();  // "1.2.175.0"
int SandboxHasAppDataServerProperty();  // "1.2.191.0"

// Makes the next gate call ask the client again (tests change its version).
void ForgetSandboxGatesForTest();

}  // namespace gryd
