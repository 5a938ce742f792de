// One file of a channel's update index: what the index gives and what the engine fills in.
// The same record travels from the analysis through the channel's update list to download and
// apply. The index reader that fills it comes with the index files.
#pragma once

#include <cstdint>
#include <string>

namespace ZELUP {

struct IndexEntry {
    int32_t channel = 404;  // first: the channel the entry belongs to
    int32_t UF = 1;
    int32_t NUA = 0;
    int32_t ET = 2;
    std::wstring FN;
    int32_t FS = 0;
    int32_t SFS = 0;
    int32_t CV = 3;
    std::wstring Ver;
    std::wstring C;
    std::wstring SFN;
    int32_t Rb = 0;
    int32_t UR = 0;
    int32_t SNR = 0;
    std::wstring RP;
    int32_t RNU = 0;
    int32_t UP = 0;
    uint32_t PVSHigh = 0, PVSLow = 0;
    std::wstring LP;
    int32_t AV = 65536;
    int32_t FT = 6;
    int32_t SDF = 0;
    uint32_t versionHigh = 0, versionLow = 0;
    std::wstring destinationPath;
    std::wstring downloadPath;
    std::wstring readyPath;
    std::wstring currentDigest;
    int32_t needsUpdate = 0;
    int32_t downloadState = 0;  // 3: the ready file is in the update folder

    void Reset() { *this = IndexEntry(); }
};

}  // namespace ZELUP
