// The run's progress as one percentage in five bands (0-3, 3-10 index download, 10-98
// analysis, 98-100, done) and the remaining download time. Process-wide, stage thread only.
#pragma once

#include <cstdint>

namespace ZELUP {

class RunProgress {
public:
    static RunProgress& Instance();
    int Advance(int band, int steps);
    uint32_t Remaining(uint32_t bytesJustDone);

    float accumulated = 0;
    uint32_t itemTotal = 0;
    uint32_t byteTotal = 0;
    uint32_t bytesDone = 0;
    uint32_t startTick = 0;
    uint32_t remainingSeconds = 0;

    void ResetForTests() { *this = RunProgress(); }
};

}  // namespace ZELUP
