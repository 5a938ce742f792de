/*
 * Keeps, for each update channel, the list of pending entries with their sizes and flags, and
 * counts queued and finished entries per product. Entries are taken from a pool, filed under a
 * channel by AddEntry and handed back to the pool on reset, so one entry object can serve several
 * rounds. The stages read the totals and flags to decide whether to download or apply. Adding and
 * resetting entries also moves the shared counters, which can be gone at process end, so callers
 * test the pointer from Counters.
 */
#include "zellivx/state_map.h"

#include <new>

#include "zel/klocker.h"
#include "zellivx/session_log.h"

namespace ZELUP {

ChannelStateMap& StateMap() {
    static ChannelStateMap map;
    return map;
}

ChannelStateMap::~ChannelStateMap() {
    for (auto& [id, r] : records_) {
        for (auto& [name, e] : r->updateList) delete e;
        delete r;
    }
    for (auto& [name, e] : spare_.updateList) delete e;
    for (IndexEntry* e : pool_) delete e;
}

// Existing records are kept, so repeated calls only add new channels. When memory runs out it
// returns 0, and the records made so far stay.
int ChannelStateMap::CreateRecords(const ProductList& products) {
    std::vector<ChannelConfig> channels;
    products.EnabledChannels(&channels);
    for (const auto& c : channels) {
        if (records_.count(c.id)) continue;
        auto* r = new (std::nothrow) UPDATE_DATA_CHANNEL();
        if (!r) {
            SessionLog::DebugWrite(L"Failed to New UPDATE_DATA_CHANNEL!!!");
            return 0;
        }
        r->channel = c.id;
        r->name = c.DescripName;
        records_[c.id] = r;
    }
    return 1;
}

// Never fails: an unknown channel gets the shared spare record, so writes for different unknown
// channels end up together. TotalEntries does not count them.
UPDATE_DATA_CHANNEL& ChannelStateMap::Record(int32_t channel) {
    auto it = records_.find(channel);
    return it == records_.end() ? spare_ : *it->second;
}

int ChannelStateMap::AddEntry(IndexEntry* entry, int32_t channel) {
    if (!entry) return 0;
    UPDATE_DATA_CHANNEL& r = Record(channel);
    r.updateList.emplace(entry->FN, entry);
    ++r.entryCount;
    // The flags only accumulate: one entry that needs an update or a reboot marks the whole
    // channel until ResetChannel clears it.
    r.needsUpdate |= entry->needsUpdate != 0;
    r.reboot |= entry->Rb != 0;
    if (entry->NUA > 0) r.nuaSeen = 1;
    if (entry->SFS > 0) {
        r.totalSize += entry->SFS;
        // State 3 counts towards the total but not the download. An entry of 500 in state 3 plus
        // one of 300 in another state gives 800 in total and 300 to download.
        if (entry->downloadState != 3) r.sizeToDownload += entry->SFS;
    }
    r.fileTypes |= entry->FT;
    if (UpdateCounters* counters = Counters()) counters->CountQueued(entry->channel, 1);
    return 1;
}

void ChannelStateMap::RemoveEntry(IndexEntry* entry, int32_t channel) {
    if (!entry) return;
    UPDATE_DATA_CHANNEL& r = Record(channel);
    if (UpdateCounters* counters = Counters()) counters->CountQueued(entry->channel, 0);
    if (entry->SFS > 0) {
        r.totalSize -= entry->SFS;
        // Sizes are held at zero: taking 500 from 300 leaves 0, not a negative size.
        if (r.totalSize < 0) r.totalSize = 0;
        if (entry->downloadState != 3) r.sizeToDownload -= entry->SFS;
        if (r.sizeToDownload < 0) r.sizeToDownload = 0;
    }
    ReturnEntry(entry);
}

// A reused entry is reset first so no old field leaks into the new one. The result is null when
// the pool is empty and memory has run out.
IndexEntry* ChannelStateMap::TakeEntry() {
    if (!pool_.empty()) {
        IndexEntry* e = pool_.front();
        pool_.pop_front();
        e->Reset();
        return e;
    }
    return new (std::nothrow) IndexEntry();
}

IndexEntry* ChannelStateMap::CopyEntry(const IndexEntry* entry) {
    if (!entry) return nullptr;
    IndexEntry* e = TakeEntry();
    if (e) *e = *entry;
    return e;
}

// The pool takes the entry over and frees it later, so the caller must not delete it or return it
// twice.
int ChannelStateMap::ReturnEntry(IndexEntry* entry) {
    if (entry) pool_.push_back(entry);
    return 1;
}

// The record itself stays with its channel id and name. Its list must be cleared after the loop
// because the pool now owns those entries.
void ChannelStateMap::ResetChannel(int32_t channel) {
    UPDATE_DATA_CHANNEL& r = Record(channel);
    r.needsUpdate = r.notToUpdate = 0;
    r.totalSize = r.sizeToDownload = 0;
    r.reboot = r.nuaSeen = r.downloadFailed = r.fileTypes = 0;
    if (!r.updateList.empty()) {
        for (auto& [name, e] : r.updateList) {
            if (UpdateCounters* counters = Counters()) counters->CountQueued(e->channel, 0);
            ReturnEntry(e);
        }
        r.updateList.clear();
        r.entryCount = 0;
    }
}

// Leaves channel 0 alone, which is how a self-update survives when product work is dropped;
// ResetAll clears it too.
void ChannelStateMap::ResetProducts(const ProductList& products) {
    for (const auto& [id, c] : products.Channels())
        if (c.enabled && id != 0) ResetChannel(id);
}

void ChannelStateMap::ResetAll(const ProductList& products) {
    for (const auto& [id, c] : products.Channels())
        if (c.enabled) ResetChannel(id);
}

int ChannelStateMap::Release(const ProductList& products) {
    if (!ready_) return 0;
    // Moves the entries of enabled channels into the pool and lowers their counts. The loop below
    // then finds only entries of other channels, so each entry is deleted once.
    ResetAll(products);
    for (auto& [id, r] : records_) {
        for (auto& [name, e] : r->updateList) delete e;
        delete r;
    }
    records_.clear();
    // The spare record stands in for every unknown identifier: what was put there must not
    // answer for a channel of the next run.
    for (auto& [name, e] : spare_.updateList) delete e;
    spare_ = UPDATE_DATA_CHANNEL();
    for (IndexEntry* e : pool_) delete e;
    pool_.clear();
    ready_ = false;
    return 1;
}

int32_t ChannelStateMap::TotalEntries() const {
    int32_t total = 0;
    for (const auto& [id, r] : records_) total += r->entryCount;
    return total;
}

void ChannelStateMap::ChannelName(int32_t channel, std::wstring* out) { *out = Record(channel).name; }

// Entries alone are not enough: a channel whose entries all lack the needsUpdate flag answers 0.
int ChannelStateMap::HasUpdates(int32_t channel) {
    UPDATE_DATA_CHANNEL& r = Record(channel);
    return r.entryCount > 0 ? (r.needsUpdate ? 1 : 0) : 0;
}

int ChannelStateMap::WillUpdate(int32_t channel) { return HasUpdates(channel) && !Record(channel).notToUpdate; }

int ChannelStateMap::WillUpdateCleanly(int32_t channel) {
    return WillUpdate(channel) && !Record(channel).downloadFailed;
}

// Hands out a copy, so changes to it do not reach the map. On a miss the output is left untouched.
int ChannelStateMap::FindEntry(int32_t channel, const std::wstring& name, IndexEntry* out) {
    UPDATE_DATA_CHANNEL& r = Record(channel);
    auto it = r.updateList.find(name);
    if (it == r.updateList.end()) return 0;
    *out = *it->second;
    return 1;
}

// Returns 0 when both sums are zero, even if channels have updates, for instance when all their
// entries are already in state 3.
int ChannelStateMap::PendingSizes(const ProductList& products, int32_t* programSize, int32_t* signatureSize) {
    *programSize = *signatureSize = 0;
    for (const auto& [id, c] : products.Channels()) {
        if (!c.enabled || !HasUpdates(id) || Record(id).notToUpdate) continue;
        (c.signature ? *signatureSize : *programSize) += Record(id).sizeToDownload;
    }
    return (*programSize || *signatureSize) ? 1 : 0;
}

// ---- counters ----

UpdateCounters::UpdateCounters() {
    for (int i = 0; i < kCounterSlots; ++i) {
        // 404 marks a slot without a product, and SummaryLine gives no line for it.
        productIds[i] = 404;
        queued[i] = done[i] = 0;
    }
}

int UpdateCounters::SetProductIds(const ProductList* products) {
    if (!products) return 0;
    for (const auto& p : products->Products()) {
        int slot = p.sequence / 1000;
        if (!p.valid || slot < 0 || slot >= kCounterSlots) continue;
        productIds[slot] = p.ProductId;
        ++productCount;
    }
    return 1;
}

// Channels share a slot by thousands, so 3012 and 3400 both count in slot 3. An up value of 1 adds
// one; any other value subtracts one.
int UpdateCounters::CountQueued(int32_t channel, int up) {
    int slot = channel / 1000;
    if (slot < 0 || slot >= kCounterSlots) return 0;
    queued[slot] += up == 1 ? 1 : -1;
    return 1;
}

int UpdateCounters::CountDone(int32_t channel) {
    int slot = channel / 1000;
    if (slot < 0 || slot >= kCounterSlots) return 0;
    ++done[slot];
    return 1;
}

void UpdateCounters::ResetCounts() {
    for (int i = 0; i < kCounterSlots; ++i) queued[i] = done[i] = 0;
}

int UpdateCounters::SummaryLine(const ProductRecord& product, std::wstring* out) const {
    int slot = product.sequence / 1000;
    if (slot < 0 || slot > 63 || productIds[slot] == 404) return 0;
    // With 5 queued and 3 done, the last text reports 2 remaining; equal numbers give the finished
    // text.
    int q = queued[slot], d = done[slot];
    if (q == 0) return SessionLog::GetTextFormat(out, 1202, product.Description.c_str());
    if (q == d) return SessionLog::GetTextFormat(out, 1203, product.Description.c_str(), d);
    return SessionLog::GetTextFormat(out, 1204, product.Description.c_str(), L"", q - d);
}

void UpdateCounters::Summary(const ProductList& products, std::wstring* out) const {
    out->clear();
    std::vector<ProductRecord> valid;
    products.ValidProducts(&valid);
    for (const auto& p : valid) {
        std::wstring line;
        if (SummaryLine(p, &line)) *out += line + L"\n";
    }
}

namespace {
// Plain globals: still readable while other statics are being destroyed at process end.
UpdateCounters* g_counters = nullptr;
bool g_countersDead = false;

// Runs during static destruction and raises the dead flag, so a later Counters call returns null
// instead of building a new object.
struct CountersReaper {
    ~CountersReaper() {
        delete g_counters;
        g_counters = nullptr;
        g_countersDead = true;
    }
} g_reaper;
}  // namespace

UpdateCounters* Counters() {
    if (g_countersDead) {
        SessionLog::DebugWrite(L"Dead Reference Detected");
        return nullptr;
    }
    if (g_counters) return g_counters;
    static Zel::KLocker* lock = new Zel::KLocker();  // the creation lock; never freed
    Zel::KLockGuard guard(*lock);
    // Tested again under the lock, since another thread may have created the object while this one
    // waited. Without memory the result is null.
    if (!g_counters) g_counters = new (std::nothrow) UpdateCounters();
    return g_counters;
}

// Leaves the same state as the reaper, so tests can exercise the null path; after
// ReviveCountersForTests the next Counters call builds a fresh object.
void FreeCountersForTests() {
    delete g_counters;
    g_counters = nullptr;
    g_countersDead = true;
}

void ReviveCountersForTests() { g_countersDead = false; }

}  // namespace ZELUP
