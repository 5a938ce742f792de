/*
 * Picks one IPv4 adapter and derives the machine ids from its MAC and the system volume serial.
 * Both inputs come through the hooks behind ListAdapters and SystemVolumeSerial. The ids are still
 * built when no adapter qualifies, with a MAC of zeros.
 */
#include "p2s_adapter.h"

#include "p2s_env.h"
#include "p2s_text.h"

#include <cstring>

namespace p2s {

uint64_t MachineIdValue(const unsigned char mac[6], uint32_t serial) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | mac[i];
    // The serial's halves are added and the carry is dropped: 0x1234FFFF gives 0xFFFF + 0x1234 =
    // 0x11233, kept as 0x1233.
    return (v << 16) | (((serial & 0xFFFF) + (serial >> 16)) & 0xFFFF);
}

AdapterChoice ChooseAdapter() {
    AdapterChoice choice;
    std::vector<AdapterEntry> adapters;
    if (ListAdapters(&adapters)) {
        bool chosen = false;
        for (const AdapterEntry& a : adapters) {
            if (!IsUsableIpv4Text(a.address) || !IsUsableIpv4Text(a.gateway) || a.mac.size() != 6) continue;
            const uint32_t address = inet_addr(a.address.c_str());
            if (address == INADDR_NONE || address == 0) continue;
            const auto* b = reinterpret_cast<const unsigned char*>(&address);
            const bool isPublic = b[0] != 0 && Ipv4Class(b) == 2;
            // The first usable adapter is the fallback; a public one replaces it and ends the
            // walk.
            if (!chosen || isPublic) {
                chosen = true;
                choice.address = address;
                choice.addressText = a.address;
                choice.description = a.description.substr(0, 255);
                memcpy(choice.mac, a.mac.data(), 6);
            }
            if (isPublic) {
                choice.noPublicAdapter = false;
                break;
            }
        }
    }
    choice.volumeSerial = SystemVolumeSerial();
    memcpy(choice.machineId, choice.mac, 6);
    // Bytes 6 to 11 stay zero; the serial follows low byte first.
    for (int i = 0; i < 4; ++i) choice.machineId[12 + i] = static_cast<unsigned char>(choice.volumeSerial >> (8 * i));
    choice.pcid = DigestText(choice.machineId, 16);
    choice.pcidNew = MachineIdValue(choice.mac, choice.volumeSerial);
    return choice;
}

}  // namespace p2s
