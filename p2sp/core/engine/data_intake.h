// Data intake of a task: every byte a source delivers enters through TakeData. URL-source
// data goes straight to the data file store; peer pieces are gathered per block and written
// once a block is whole.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "range_set.h"

namespace p2s {

class DownloadTask;

struct AssemblyEntry {
    std::vector<uint8_t> bytes;
    RangeSet ranges;  // offsets relative to the block start
    uint64_t start = 0;
    uint32_t length = 0;
};

struct BlockAssembly {
    int blockSize = 16384;
    uint64_t fileSize = 0;
    std::map<uint64_t, AssemblyEntry> entries;
};

void SetUpAssembly(BlockAssembly* map, int blockSize, uint64_t fileSize);
// Adds one piece; when it completes a block, *blockStart is that block's start and *block
// its bytes, else *blockStart is -1.
void AssembleBlock(BlockAssembly* map, uint64_t offset, const void* data, int length, std::vector<uint8_t>* block,
                   int64_t* blockStart);

int TakeData(DownloadTask& task, int64_t offset, const void* data, int length, uint32_t peerKey);
// A URL source's receive straight into the write cache: LendIntake gives room in it for bytes
// at `offset` (null: receive elsewhere and use TakeData), and TakeLentData takes the `length`
// bytes received there (0: none) as TakeData would. Every lend is taken back exactly once.
uint8_t* LendIntake(DownloadTask& task, int64_t offset, int want, int* room);
int TakeLentData(DownloadTask& task, int64_t offset, const void* data, int length);
int AddPeerSource(DownloadTask& task, uint32_t peerKey, int lanMark);
void ReleasePeerSources(DownloadTask& task);
// Names and creates the data file ("<save dir><file name>.vqtp") at the task's size when the
// task has none yet (file_naming.h).
bool AllocateDataFile(DownloadTask& task, int peersPresent);

}  // namespace p2s
