#include "zel/vxadata.h"

#include <cstring>

namespace ZELUP {
namespace Zel {

namespace {
const char kTag[kVxaTagSize] = {'V', 'X', 'A', 'D', 'A', 'T', 'A', 0, 0, 0};
constexpr size_t kTagLetters = 7;

// Readers of the family compare only the seven letters, in any case: files whose padding
// is not NUL, or whose tag was written in lower case, are still theirs.
bool TagMatches(const uint8_t* in) {
    for (size_t i = 0; i < kTagLetters; ++i) {
        uint8_t c = in[i];
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
        if (c != static_cast<uint8_t>(kTag[i])) return false;
    }
    return true;
}
}  // namespace

VxaHeader NewVxaHeader(uint32_t version) {
    VxaHeader h;
    h.version = version;
    return h;
}

void EncodeVxaHeader(const VxaHeader& h, uint8_t out[kVxaHeaderSize]) {
    std::memset(out, 0, kVxaHeaderSize);
    std::memcpy(out, kTag, kVxaTagSize);
    PutU32(out + 10, h.version);
    PutU32(out + 14, h.tableOffset);
    PutU32(out + 18, h.dataOffset);
    PutU32(out + 22, h.tableCapacity);
    PutU32(out + 26, h.entryCount);
    PutU32(out + 30, h.tableCrc);
    PutU32(out + 34, h.headerCrc);
}

bool DecodeVxaHeader(const uint8_t in[kVxaHeaderSize], VxaHeader* h) {
    if (!TagMatches(in)) return false;
    h->version = GetU32(in + 10);
    h->tableOffset = GetU32(in + 14);
    h->dataOffset = GetU32(in + 18);
    h->tableCapacity = GetU32(in + 22);
    h->entryCount = GetU32(in + 26);
    h->tableCrc = GetU32(in + 30);
    h->headerCrc = GetU32(in + 34);
    return true;
}

}  // namespace Zel
}  // namespace ZELUP
