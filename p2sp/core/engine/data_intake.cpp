/*
 * Takes the bytes that URL sources and peers deliver, hands them to the file store and keeps the
 * task's meters, hashes and block marks in step. URL data comes through TakeData with a peer key
 * of 0, or through a store buffer borrowed with LendIntake and given back with TakeLentData, and
 * is written as it arrives. Peer data is gathered in the task's BlockAssembly until a block is
 * whole, then written, hashed and marked done. Peers occupy slots of the task's source table,
 * which AddPeerSource fills and ReleasePeerSources marks for reuse.
 */
#include "data_intake.h"

#include "data_file_store.h"
#include "download_task.h"
#include "engine_settings.h"
#include "file_naming.h"
#include "p2s_env.h"
#include "part_check.h"
#include "p2s_sys.h"
#include "peer_task.h"
#include "source_table.h"
#include "transfer_stats.h"

#include <cstring>

namespace p2s {

void SetUpAssembly(BlockAssembly* map, int blockSize, uint64_t fileSize) {
    // Partly filled blocks were laid out for the old block and file sizes, so they are dropped
    // with them.
    map->entries.clear();
    map->blockSize = blockSize;
    map->fileSize = fileSize;
}

// Leaves blockStart at -1 until a piece completes its block. Then the block's bytes go to the
// caller and the entry leaves the map.
void AssembleBlock(BlockAssembly* map, uint64_t offset, const void* data, int length, std::vector<uint8_t>* block,
                   int64_t* blockStart) {
    *blockStart = -1;
    if (length <= 0 || map->blockSize <= 0) return;
    const uint64_t bs = static_cast<uint64_t>(map->blockSize);
    const uint64_t start = offset - offset % bs;
    uint64_t blockLength = bs;
    // The last block is shorter: with 1024-byte blocks and a file of 2500 bytes, the block at 2048
    // has 452.
    if (map->fileSize > start && map->fileSize - start < bs) blockLength = map->fileSize - start;
    const uint64_t d = offset - start;
    // A piece that crosses into the next block is dropped whole, not split.
    if (d + static_cast<uint64_t>(length) > blockLength) return;  // crosses the block's end
    auto it = map->entries.find(start);
    if (it == map->entries.end()) {
        AssemblyEntry entry;
        entry.bytes.assign(static_cast<size_t>(blockLength), 0);
        entry.ranges.Reset(blockLength);
        entry.start = start;
        entry.length = static_cast<uint32_t>(blockLength);
        it = map->entries.emplace(start, std::move(entry)).first;
    }
    AssemblyEntry& e = it->second;
    memcpy(e.bytes.data() + d, data, static_cast<size_t>(length));
    e.ranges.Add(d, d + static_cast<uint64_t>(length));
    if (e.ranges.TotalLength() == e.length) {
        // Swapping hands the buffer over without a copy. The start must be read before the erase,
        // which destroys the entry that e refers to.
        block->swap(e.bytes);
        *blockStart = static_cast<int64_t>(e.start);
        map->entries.erase(it);
    }
}

bool AllocateDataFile(DownloadTask& task, int peersPresent) { return AllocateDataFileLocked(task, peersPresent) != 0; }

// Returns the peer's slot, or -1 when the peer was dropped, its own slot is released, or there is
// no room.
int AddPeerSource(DownloadTask& task, uint32_t key, int lanMark) {
    if (IsDroppedPeer(task, key)) return -1;
    int released = -1, withKey = 0;
    // The whole table is searched before a released slot is reused, so a key found further on does
    // not get a second slot.
    for (int i = 0; i < task.sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = task.sources[i];
        if (s.peerKey == key) return s.peerReleased ? -1 : i;
        if (s.peerKey) ++withKey;
        if (s.peerReleased && released < 0) released = i;
    }
    if (released >= 0) {
        SourceRecord& s = task.sources[released];
        task.blocks.Lock();
        s.ClearPeerSide();
        task.blocks.Unlock();
        s.peerKey = key;
        s.peerReleased = 0;
        return released;
    }
    int limit = Engine().peerSourceAllowance;
    // Guards the unsigned subtraction. An unknown file size of 0 gives 0 remaining and so the
    // halved limit.
    const uint64_t remaining = task.fileSize > task.doneBytesCopy ? task.fileSize - task.doneBytesCopy : 0;
    // An allowance of 10 becomes 20 with more than 60 MiB to go and 5 with less than 4 MiB.
    if (remaining > 62914560)
        limit *= 2;
    else if (remaining < 4194304)
        limit /= 2;
    if (withKey >= limit) return -1;
    const int index = AddSource(task, 0, lanMark ? "lan" : "", "", "", "", -1, key, 0);
    if (index >= 0) task.peersPresent = 1;
    return index;
}

void ReleasePeerSources(DownloadTask& task) {
    // Deleting the peer task waits for a data callback in progress, so it comes before the slots
    // are marked.
    DeletePeerTask(task);
    for (int i = 0; i < task.sourceCount && i < kSourceSlots; ++i)
        if (task.sources[i].peerFlag) task.sources[i].peerReleased = 1;
}

// When these conditions refuse the loan, the preparation is left to TakeData, which allocates the
// file, registers the companion name and sets write-through.
uint8_t* LendIntake(DownloadTask& task, int64_t offset, int want, int* room) {
    *room = 0;
    // Only once the file and its store entry are as TakeData leaves them.
    if (task.reportOnly || offset < 0 || !task.fileAllocated || task.dataFilePath.empty() ||
        !task.companionName.empty() || task.playerMode)
        return nullptr;
    return Store().Lend(task.dataFilePath, static_cast<uint64_t>(offset), want, room);
}

int TakeLentData(DownloadTask& task, int64_t offset, const void* data, int length) {
    // A length of 0 or less skips the accounting but still reaches Return, so the borrowed block
    // goes back even when nothing was received.
    if (length > 0) {
        if (task.firstDataTime == 0) task.firstDataTime = NowSeconds();
        task.lastDataTick = TickMs();
        task.meterUrl.Add(length, false);
        // Hashed before the return: from then on the store may write and reuse the block.
        task.streamedHashes.Feed(static_cast<uint64_t>(offset), data, static_cast<size_t>(length));
    }
    return Store().Return(task.dataFilePath, static_cast<uint64_t>(offset), length);
}

// Returns the number of bytes written. For a peer, 0 can also mean that the piece is waiting in
// the assembly, and a completed block returns its whole size, which may exceed the length passed
// in.
int TakeData(DownloadTask& task, int64_t offset, const void* data, int length, uint32_t peerKey) {
    if (task.reportOnly) return 0;
    if (task.firstDataTime == 0) task.firstDataTime = NowSeconds();
    task.lastDataTick = TickMs();
    if (length <= 0 || offset < 0 || !data) return 0;
    // Peer data does not allocate the file here; a finished block waits for the allocation further
    // down.
    if (!task.fileAllocated && peerKey == 0) AllocateDataFile(task, 0);
    if (!task.companionName.empty() && !task.dataFilePath.empty()) {
        Store().RegisterFile(task.dataFilePath, task.saveDir + task.companionName);
        // Cleared so that the registration happens once; LendIntake also refuses until the name is
        // empty.
        task.companionName.clear();
    }
    if (peerKey == 0) {
        task.meterUrl.Add(length, false);
        if (task.dataFilePath.empty()) {
            task.droppedBytes += static_cast<uint64_t>(length);
            return 0;
        }
        if (task.playerMode && !task.writeThroughMade) {
            Store().SetWriteThrough(task.dataFilePath);
            task.writeThroughMade = 1;
        }
        const int written = Store().WriteCached(task.dataFilePath, static_cast<uint64_t>(offset), data, length);
        // After a short write only the bytes the store took are hashed.
        if (written > 0) task.streamedHashes.Feed(static_cast<uint64_t>(offset), data, static_cast<size_t>(written));
        return written;
    }

    if (!task.partHashes.empty() && task.partSize > 0 && !task.verifiedParts.empty()) {
        // With parts of 1000 bytes, offset 2500 lies in part 2. A piece that starts in a verified
        // part is ignored before it reaches the peer meters.
        const uint64_t part = static_cast<uint64_t>(offset) / task.partSize;
        if (part < task.verifiedParts.size() && task.verifiedParts[static_cast<size_t>(part)]) return 0;
    }
    task.meterPeer.Add(length, false);
    task.peerBytes += static_cast<uint64_t>(length);
    task.runPeerBytes += static_cast<uint64_t>(length);  // the view's peer bytes
    const int i = AddPeerSource(task, peerKey, 0);
    if (i < 0 || task.fileSize == 0) {
        task.droppedBytes += static_cast<uint64_t>(length);
        return 0;
    }
    SourceRecord& s = task.sources[i];
    s.totalBytes += static_cast<uint64_t>(length);
    s.stats.AddDownload(static_cast<uint32_t>(length));
    if (i < kSourceSlots) {
        task.blocks.Lock();
        // Slot i is known to the block map as i + 1, here and in MarkRangeDone.
        task.blocks.SetTick(i + 1, TickMs());
        task.blocks.Unlock();
    }
    task.meterAll.Add(length, false);
    if (static_cast<uint64_t>(offset) >= task.fileSize) {
        task.droppedBytes += static_cast<uint64_t>(length);
        return 0;
    }
    // In a file of 1000 bytes, 200 bytes at offset 900 are cut to 100. Uncut, the piece would
    // cross the end of the short last block and AssembleBlock would drop it.
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > task.fileSize)
        length = static_cast<int>(task.fileSize - static_cast<uint64_t>(offset));
    std::vector<uint8_t> block;
    int64_t start = -1;
    AssembleBlock(&task.assembly, static_cast<uint64_t>(offset), data, length, &block, &start);
    // The block still lacks bytes, or the piece was refused; there is nothing to write yet.
    if (start < 0) return 0;
    // A stopping task drops the block: the main thread may be deleting the peer task, which
    // waits for this callback.
    while (!task.fileAllocated)
        if (InterlockedCompareExchange(&task.stopFlag, 0, 0) || WaitEvent(task.stopEvent, 50)) return 0;
    if (task.playerMode && !task.writeThroughMade) {
        Store().SetWriteThrough(task.dataFilePath);
        task.writeThroughMade = 1;
    }
    // Written, then marked: a block the store refused stays to be fetched, and a save never
    // names one that is only in this callback's hands.
    const int written =
        Store().WriteCached(task.dataFilePath, static_cast<uint64_t>(start), block.data(), static_cast<int>(block.size()));
    // The assembly has already given the block up, so after a short write it must be fetched again
    // in full.
    if (written == static_cast<int>(block.size())) {
        task.streamedHashes.Feed(static_cast<uint64_t>(start), block.data(), block.size());
        // The end of the range is inclusive: a 452-byte block at 2048 marks 2048 to 2499.
        task.blocks.MarkRangeDone(static_cast<uint64_t>(start), static_cast<uint64_t>(start) + block.size() - 1, i + 1);
    }
    return written;
}

}  // namespace p2s
