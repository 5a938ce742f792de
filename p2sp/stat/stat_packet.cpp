/*
 * Builds a statistics request around a payload and recognises the answer to it, leaving the check
 * and scrambling to peerwire.
 */
#include "stat_packet.h"

#include "peer_wire.h"

#include <cstring>

namespace tally {

int BuildPacket(int type, int argument, const uint8_t* payload, int length, uint8_t* packet) {
    uint8_t* record = packet + peerwire::kHeaderSize;
    peerwire::PutU16(record, kRequestMarker);
    peerwire::PutU16(record + 2, 0);
    peerwire::PutU16(record + 4, static_cast<uint16_t>(type));
    peerwire::PutU16(record + 6, static_cast<uint16_t>(argument));
    peerwire::PutU16(record + 8, static_cast<uint16_t>(length));
    memcpy(record + kRecordHeaderSize, payload, static_cast<size_t>(length));
    peerwire::HeaderFields fields;
    fields.type = peerwire::kStatistics;
    fields.userId = 0;
    fields.sequence = static_cast<uint32_t>(argument);
    // Must follow the writes above, since it scrambles the record in place. A payload of 100 bytes
    // passes 110 here and makes a packet of 130.
    peerwire::SealCommandPacket(packet, kRecordHeaderSize + length, fields);
    return peerwire::kHeaderSize + kRecordHeaderSize + length;
}

bool IsAcknowledgement(uint8_t* datagram, int length) {
    // 22 is the 20-byte header plus the two-byte marker, which can be read only after
    // unscrambling.
    if (length < 22 || datagram[0] != peerwire::kStatistics) return false;
    const uint32_t check = peerwire::GetU32(datagram + 2);
    if (!peerwire::UnscramblePacket(datagram + 6, static_cast<size_t>(length - 6), check)) return false;
    return peerwire::GetU16(datagram + 20) == kAckMarker;
}

}  // namespace tally
