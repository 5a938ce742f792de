// The machine identity: the MD5 of a seed kept in the registry and of hardware facts, as
// 32 upper-case hexadecimal digits. A report key; nothing is unlocked by it.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gryd {

struct AdapterFact {
    std::string description;
    std::uint8_t address[6];
};

// Where the hardware facts come from; tests script them. Each call may fail (empty).
class HardwareSource {
public:
    virtual ~HardwareSource() = default;
    // "SerialNumber" of every Win32_BaseBoard object, and "ProcessorId" of every
    // Win32_Processor, in the order WMI returns them.
    virtual std::vector<std::string> BoardSerials() = 0;
    virtual std::vector<std::string> ProcessorIds() = 0;
    virtual std::vector<AdapterFact> Adapters() = 0;
    // 512 bytes of the BIOS area at 0xFEC71; empty when physical memory cannot be read.
    virtual std::string BiosArea() = 0;
    // The 512-byte IDENTIFY block of the first drive that answers (0-3); empty when none.
    virtual std::string DiskIdentify() = 0;
};
HardwareSource& Hardware();
// Null restores the machine's own; either way the kept parts are forgotten.
void SetHardwareSource(HardwareSource* source);

// The key under HKEY_CLASSES_ROOT that holds the seed as its default value.
extern const wchar_t kIdentityKey[];

// The parts as the identity uses them (kept for the process after the first use).
std::string BoardSerialPart();
std::string ProcessorPart();
std::string AdapterPart();
std::string BiosPart();
std::string DiskPart();

// The identity as wide text (computed once per process); "-1" and 0 when it failed.
int GetMachineIdString(wchar_t* buffer);

}  // namespace gryd

// The export (ordinal 1): needs *length >= 50; writes 32 digits and a NUL, *length = 32, 1.
extern "C" int WINAPI GenUUID(char* buffer, int* length);
