// Part verification: each part whose blocks are all fetched is checked once against its
// MD5 from the file's part-hash list; a failed part goes back to the block table. The
// verified bitmap is what the task offers peers, as a record of verified runs.
#pragma once

#include <cstdint>

namespace p2s {

class DownloadTask;

// Checks at most one part (the first fetched one not yet verified). Main thread.
void VerifyNextPart(DownloadTask& task);

// Before a damaged part's blocks go back to the table: notes the source that fetched them
// (their owner values) when one source fetched the whole part. A source met alone in damaged
// parts twice is dropped - a URL source (with
// its connection copies) stopped with score -1.0, a peer source released - so that a lying
// mirror cannot keep a part failing for ever, and it is reported as failed.
void NoteDamagedPart(DownloadTask& task, uint64_t first, uint64_t last);
// Whether source i was dropped for damaged parts.
bool IsDroppedSource(const DownloadTask& task, int i);
// A peer found sending bad bytes (at the checked part, or by the peer core's word) is dropped
// for the rest of the task: each finish turn frees the peer slots, and a liar let in again
// would spoil the parts of the next turn too.
void DropLyingPeer(DownloadTask& task, uint32_t key);
bool IsDroppedPeer(DownloadTask& task, uint32_t key);

// Fills the finished-runs record: byte 0 = 2, 1 = 1, the part size at 3, 0 at 7, 4 at 11,
// at 13 the most runs the buffer holds (in) and the runs written (out), runs of two 16-bit
// part indexes (first, last) from 23.
void FillFinishedRuns(DownloadTask& task, uint8_t* buffer, uint8_t* leadingPercent, uint8_t* verifiedPercent);

}  // namespace p2s
