// The checks of the sandbox runtime's service set behind CheckZavoSvcDLL's exports. All
// texts are 8-bit (ANSI code page) and every system call is an A function.
#pragma once
#include <cstdint>

namespace zavo {

struct Version {
    std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
};

// "%d.%d.%d.%d": true when at least three numbers were read; a missing fourth is 0 and
// each number is cut to 16 bits.
bool ParseVersion(const char* text, Version* version) noexcept;
// "version" of HKLM\Software\Lorrow\zavo; false (all parts 0) when unreadable.
bool ReadRuntimeVersion(Version* version) noexcept;
// The major, minor and build parts of a file's version resource.
bool ReadFileVersionParts(const char* path, std::uint16_t parts[3]) noexcept;
// The files, services and COM keys of the runtime in "installdir" all agree with `version`.
bool InstalledSetIntact(const Version& version) noexcept;

int CheckCanInstall() noexcept;
int CheckCanUninstall() noexcept;
int CheckZavoSvcNeedReboot(const char* versionText) noexcept;
int CheckZavoSvcVersion(const char* versionText) noexcept;
int CheckOSVersion() noexcept;
int CheckProcessorArch() noexcept;
// Runs "<path>" /repair /nowait hidden and waits: its exit code, 0 when it cannot run.
int RepairZavoService(const char* path) noexcept;

}  // namespace zavo
