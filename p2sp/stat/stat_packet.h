// The statistics packet: the peer core's 20-byte header (type 3, user 0, the record argument
// as sequence number), the 10-byte record header and the payload; bytes 6 to the end are
// scrambled. tests/servers/peerwire.py reads and writes the same layout.
#pragma once

#include <cstdint>

namespace tally {

constexpr uint16_t kServerPort = 8000;
constexpr uint16_t kRequestMarker = 128;
constexpr uint16_t kAckMarker = 129;
constexpr int kRecordHeaderSize = 10;

// Writes the whole packet (30 + length bytes, length at most 1,470) and gives its size.
int BuildPacket(int type, int argument, const uint8_t* payload, int length, uint8_t* packet);
// True for a statistics answer whose check holds and whose marker is 129; unscrambles in place.
bool IsAcknowledgement(uint8_t* datagram, int length);

}  // namespace tally
