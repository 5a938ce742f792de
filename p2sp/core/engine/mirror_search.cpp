#include "mirror_search.h"

#include "download_task.h"
#include "source_table.h"
#include "url.h"

namespace p2s {

void StartMirrorThread(DownloadTask&) {}
void QueueMirrorQuery(DownloadTask&, const std::string&) {}
void StartPeerTask(DownloadTask&, const std::string&, uint64_t) {}

int ConsumeSearchResult(DownloadTask& t, int) {
    if (t.searchConsumed) return 0;
    t.searchConsumed = 1;
    int added = 0;
    bool first = true;
    for (std::string url : t.urlList) {
        if (first) {
            first = false;
            continue;
        }
        NormalizeUrl(&url);
        if (url.empty() || UrlKind(url) == kUrlShareLink) continue;
        bool known = false;
        for (int i = 0; i < t.sourceCount; ++i)
            if (t.sources[i].firstUrl == url) known = true;
        if (known) continue;
        if (AddSource(t, 0, url, t.referrer, "", "", -1, 0, 0) >= 0) added = 1;
    }
    t.searchState = 0;  // the search has ended
    return added;
}

}  // namespace p2s
