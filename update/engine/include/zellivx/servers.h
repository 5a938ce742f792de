// The update servers of every channel and their choice: a weighted draw per channel, the
// channel's current server, and the switch to another after a failed download.
// Process-wide; filled and read on the stage thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace ZELUP {

struct ServerEntry {
    int32_t lower = 100;
    int32_t upper = 100;
    int32_t mark = 0;
    int32_t channel = 404;
    std::wstring address;
};

class ServerList {
public:
    int Fill(const std::wstring& testFolder, int tryNumber);
    int AddServer(ServerEntry entry, const std::wstring& testFolder, int tryNumber);
    int ChooseServer(int32_t channel, std::wstring* address);
    int CurrentServer(int32_t channel, std::wstring* address);
    int NextServer(int32_t channel, std::wstring* address);

    size_t Count(int32_t channel) const { return entries_.count(channel); }
    void ForEach(const std::function<void(const ServerEntry&)>& visit) const;
    // Tests: a draw of their own in place of Random100 (null puts it back), and an empty list.
    void SetDrawForTests(std::function<int()> draw) { draw_ = std::move(draw); }
    void ClearForTests() { entries_.clear(); }

private:
    int Draw();
    std::multimap<int32_t, ServerEntry> entries_;
    std::function<int()> draw_;
};

ServerList& Servers();

}  // namespace ZELUP
