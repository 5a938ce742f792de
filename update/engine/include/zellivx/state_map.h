// The per-channel update state between the index analysis and the apply stage, with a pool of
// spare index entries, and the per-product table of queued and done files. Process-wide; not
// locked after creation: the stages run on one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "zel/settings_text.h"
#include "zellivx/index_entry.h"
#include "zellivx/products.h"

namespace ZELUP {

struct UPDATE_DATA_CHANNEL {
    int32_t channel = 404;
    std::wstring name;
    int32_t needsUpdate = 0;
    int32_t notToUpdate = 0;
    int32_t totalSize = 0;
    int32_t sizeToDownload = 0;
    std::multimap<std::wstring, IndexEntry*, Zel::NoCaseLess> updateList;
    int32_t entryCount = 0;
    int32_t reboot = 0;
    int32_t nuaSeen = 0;
    int32_t downloadFailed = 0;
    int32_t fileTypes = 0;
};

class ChannelStateMap {
public:
    ~ChannelStateMap();
    int CreateRecords(const ProductList& products);
    UPDATE_DATA_CHANNEL& Record(int32_t channel);
    int AddEntry(IndexEntry* entry, int32_t channel);
    void RemoveEntry(IndexEntry* entry, int32_t channel);
    IndexEntry* TakeEntry();
    IndexEntry* CopyEntry(const IndexEntry* entry);
    int ReturnEntry(IndexEntry* entry);
    void ResetChannel(int32_t channel);
    void ResetProducts(const ProductList& products);
    void ResetAll(const ProductList& products);
    int Release(const ProductList& products);
    int32_t TotalEntries() const;
    void ChannelName(int32_t channel, std::wstring* out);
    int HasUpdates(int32_t channel);
    int WillUpdate(int32_t channel);
    int WillUpdateCleanly(int32_t channel);
    int FindEntry(int32_t channel, const std::wstring& name, IndexEntry* out);
    int PendingSizes(const ProductList& products, int32_t* programSize, int32_t* signatureSize);

    bool Ready() const { return ready_; }
    void SetReady(bool ready) { ready_ = ready; }
    size_t PoolSize() const { return pool_.size(); }
    bool HasRecord(int32_t channel) const { return records_.count(channel) != 0; }

private:
    bool ready_ = false;
    std::list<IndexEntry*> pool_;
    UPDATE_DATA_CHANNEL spare_;
    std::map<int32_t, UPDATE_DATA_CHANNEL*> records_;
};

ChannelStateMap& StateMap();

constexpr int kCounterSlots = 64;
struct UpdateCounters {
    int32_t productCount = 0;
    int32_t productIds[kCounterSlots];
    int32_t queued[kCounterSlots];
    int32_t done[kCounterSlots];

    UpdateCounters();
    int SetProductIds(const ProductList* products);
    int CountQueued(int32_t channel, int up);
    int CountDone(int32_t channel);
    void ResetCounts();
    int SummaryLine(const ProductRecord& product, std::wstring* out) const;
    void Summary(const ProductList& products, std::wstring* out) const;
};

// The process-wide table, made on the first request under the creation lock. A request after
// the table was freed (at process end) logs "Dead Reference Detected" and answers null.
UpdateCounters* Counters();
// Frees the table as the process end does (tests).
void FreeCountersForTests();
void ReviveCountersForTests();

}  // namespace ZELUP
