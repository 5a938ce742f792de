/*
 * Forwards a download's peer task calls to the peer core through a replaceable table of functions,
 * the real one by default. Each call on a task first looks at its handle, where 0 means no peer
 * task, so starting or deleting without one does nothing.
 */
#include "peer_task.h"

#include "download_task.h"
#include "url_text.h"

namespace p2s {

namespace {

const PeerCoreCalls kRealPeerCore = {create_p2p_task,         start_p2p_task, delete_p2p_task, p2p_get_handle_natstat,
                                     get_p2phandle_peerinfo, p2p_add_share};
const PeerCoreCalls* g_peerCore = &kRealPeerCore;

}  // namespace

const PeerCoreCalls& PeerCore() { return *g_peerCore; }

void SetPeerCoreForTests(const PeerCoreCalls* calls) { g_peerCore = calls ? calls : &kRealPeerCore; }

void StartPeerTaskNow(DownloadTask& t) {
    if (t.peerTask) PeerCore().start(t.peerTask);
}

void DeletePeerTask(DownloadTask& t) {
    if (!t.peerTask) return;
    int listed = 0, connected = 0;
    // The counters are read while the handle still names a peer task, so this must come before the
    // removal and the clearing below.
    PeerCore().natstat(t.peerTask, &listed, &connected);
    t.natListed = listed;
    t.natConnected = connected;
    PeerCore().remove(t.peerTask);
    t.peerTask = 0;
}

unsigned PeerTaskPeers(const DownloadTask& t, P2P_PEER_INFO* buffer, unsigned count) {
    if (!t.peerTask) return 0;
    unsigned n = buffer ? count : 0;
    PeerCore().peerinfo(t.peerTask, buffer, &n);
    return buffer ? count : n;
}

void AddToShareList(const std::wstring& path, uint64_t size, const std::string& fileId) {
    if (size == 0 || fileId.size() != 32) return;
    uint8_t hash[16];
    HexToBytes(fileId, hash, sizeof hash);
    PeerCore().addShare(path.c_str(), size, hash);
}

}  // namespace p2s
