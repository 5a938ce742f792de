/*
 * Keeps the update servers of each channel and decides which address a channel uses. Fill reads
 * the valid products and passes each server to AddServer, which adapts the address for test runs
 * and stores it. ChooseServer then draws among a channel's servers by their odds and marks the
 * winner, CurrentServer reads that mark back, and NextServer moves on from it. The marks inside
 * entries_ are the state these three share, so the list must be filled before an address is asked
 * for.
 */
#include "zellivx/servers.h"

#include <windows.h>

#include <vector>

#include "zel/settings_text.h"
#include "zel/system.h"
#include "zellivx/products.h"

namespace ZELUP {

ServerList& Servers() {
    static ServerList* list = new ServerList();  // lives until the library unloads
    return *list;
}

namespace {
std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}
std::wstring ProfileText(const std::wstring& path, const wchar_t* key) {
    wchar_t buffer[261] = {};
    GetPrivateProfileStringW(L"update", key, L"", buffer, 261, path.c_str());
    return buffer;
}
}  // namespace

// draw_, when set, replaces the random number, which makes the choice in ChooseServer repeatable.
int ServerList::Draw() { return draw_ ? draw_() : Zel::Random100(); }

void ServerList::ForEach(const std::function<void(const ServerEntry&)>& visit) const {
    for (const auto& [id, e] : entries_) visit(e);
}

// Adds to what entries_ already holds; nothing is removed first. A product from the built-in set
// brings one server, the others bring the servers listed in the profile file named by UpdateSvr.
// Lines with an unusable address are skipped and the result is still 1.
int ServerList::Fill(const std::wstring& testFolder, int tryNumber) {
    std::vector<ProductRecord> products;
    Products().ValidProducts(&products);
    for (const ProductRecord& p : products) {
        if (p.fromProductSet) {
            ProductSetEntry set;
            if (!BuiltInProducts().Find(p.ProductName, &set)) continue;
            ServerEntry e;
            e.channel = p.sequence + static_cast<int32_t>(static_cast<uint32_t>(set.SvrType) % 1000);
            e.address = set.URL;
            AddServer(e, testFolder, tryNumber);
            continue;
        }
        const std::wstring& path = p.UpdateSvr;
        int count = static_cast<int>(GetPrivateProfileIntW(L"update", L"c", 0, path.c_str()));
        std::map<int32_t, int32_t> totals;
        for (int i = 0; i < count; ++i) {
            wchar_t key[32];
            swprintf(key, 32, L"svrtype%d", i);
            std::wstring typeText = ProfileText(path, key);
            // A server line without a type counts as type 404.
            uint32_t type = typeText.empty() ? 404u : static_cast<uint32_t>(wcstoul(typeText.c_str(), nullptr, 10));
            swprintf(key, 32, L"odds%d", i);
            int32_t odds = static_cast<int32_t>(GetPrivateProfileIntW(L"update", key, 100, path.c_str()));
            ServerEntry e;
            e.channel = static_cast<int32_t>(type % 1000) + (p.sequence % 65536);
            // Servers of one channel get adjoining bands on a running total kept per channel. Odds
            // of 30 and 70 give the bands 0 to 30 and 30 to 100, whatever other channels are
            // listed between them.
            e.lower = totals[e.channel];
            totals[e.channel] += odds;
            e.upper = totals[e.channel];
            swprintf(key, 32, L"server%d", i);
            std::wstring address = Lower(ProfileText(path, key));
            if (address.size() < 7 || address.compare(0, 7, L"http://") != 0) continue;
            address = Zel::TrimBlanks(address);
            if (address.empty() || address.back() != L'/') address.push_back(L'/');
            e.address = address;
            AddServer(e, testFolder, tryNumber);
        }
    }
    return 1;
}

// TryType is a bit set: 1 inserts the test folder, 2 appends the try number. A channel without a
// configuration is treated as 1.
int ServerList::AddServer(ServerEntry e, const std::wstring& testFolder, int tryNumber) {
    ChannelConfig config;
    int tryType = Products().GetChannel(e.channel, &config) ? config.TryType : 1;
    if ((tryType & 1) && !testFolder.empty()) {
        std::wstring folder = testFolder;
        if (folder.back() != L'/') folder.push_back(L'/');
        size_t last = e.address.rfind(L'/');
        size_t second = last == std::wstring::npos || last == 0 ? std::wstring::npos : e.address.rfind(L'/', last - 1);
        if (second != std::wstring::npos) e.address.insert(second + 1, folder);
    }
    if ((tryType & 2) && tryNumber != 0) e.address += std::to_wstring(tryNumber) + L"/";
    entries_.emplace(e.channel, e);  // behind the channel's existing entries
    return 1;
}

// A channel with a single server takes no draw. The loop runs on after a hit so that marks from an
// earlier choice are cleared.
int ServerList::ChooseServer(int32_t channel, std::wstring* address) {
    address->clear();
    auto range = entries_.equal_range(channel);
    size_t count = entries_.count(channel);
    if (count == 0) return 0;
    bool matched = false;
    if (count >= 2) {
        uint32_t d = static_cast<uint32_t>(Draw());
        for (auto it = range.first; it != range.second; ++it) {
            ServerEntry& e = it->second;
            e.mark = 0;
            // The lower bound is excluded and the upper included, so neighbouring bands never both
            // match: with odds 30 and 70 a draw of 30 takes the first server and 31 the second.
            if (!matched && static_cast<uint32_t>(e.lower) < d && d <= static_cast<uint32_t>(e.upper)) {
                e.mark = 1;
                *address = e.address;
                matched = true;
            }
        }
    }
    // Reached with one server, or when the draw lies in no band, such as 0, or 80 when the odds
    // add up to 50. The first server is used then.
    if (!matched) {
        range.first->second.mark = 1;
        *address = range.first->second.address;
    }
    return address->empty() ? 0 : 1;
}

// Makes no new choice. Without a mark the answer is the channel's first server.
int ServerList::CurrentServer(int32_t channel, std::wstring* address) {
    address->clear();
    auto range = entries_.equal_range(channel);
    if (range.first == range.second) return 0;
    *address = range.first->second.address;
    if (entries_.count(channel) >= 2)
        for (auto it = range.first; it != range.second; ++it)
            if (it->second.mark) {
                *address = it->second.address;
                break;
            }
    return address->empty() ? 0 : 1;
}

int ServerList::NextServer(int32_t channel, std::wstring* address) {
    address->clear();
    auto range = entries_.equal_range(channel);
    if (range.first == range.second) return 0;
    // With one server there is nothing to move on to, so its address is given again.
    if (entries_.count(channel) < 2) {
        *address = range.first->second.address;
        return address->empty() ? 0 : 1;
    }
    bool marked = false;
    for (auto it = range.first; it != range.second; ++it) {
        ServerEntry& e = it->second;
        if (e.mark) {
            e.mark = 0;
        } else {
            e.mark = 1;
            *address = e.address;
            marked = true;
        }
    }
    if (!marked) *address = range.first->second.address;
    return address->empty() ? 0 : 1;
}

}  // namespace ZELUP
