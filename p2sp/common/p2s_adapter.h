// The network adapter the peer core speaks through, and the machine id built from it.
#pragma once

#include <cstdint>
#include <string>

namespace p2s {

struct AdapterChoice {
    unsigned char mac[6] = {};
    uint32_t address = 0;  // network order; 0 when no adapter was chosen
    std::string addressText;
    std::string description;
    bool noPublicAdapter = true;
    uint32_t volumeSerial = 0;
    unsigned char machineId[16] = {};
    std::string pcid;      // the machine id as 32 upper-case digits
    uint64_t pcidNew = 0;  // MAC in bits 63..16, folded volume serial in 15..0
};

// Walks the adapters (SystemHooks::adapters) and reads the volume serial (volumeSerial).
AdapterChoice ChooseAdapter();
uint64_t MachineIdValue(const unsigned char mac[6], uint32_t volumeSerial);

}  // namespace p2s
