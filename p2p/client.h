// The process's P2P client: it logs in at the rendezvous (P2P) server, keeps the login
// alive, tells the server which files this machine holds, asks it who holds a block,
// opens sessions to those peers and serves the engine's shared files to the peers the
// server introduces.
//
// Threads: the main loop (the only reader of the main socket: hole requests and the
// server's "forgotten" notice), the heart-beat thread, the sharing thread (announces
// what the engine lists when the service starts) and one accept service per
// requesting machine; callers (download threads, peer services, the task's share
// thread through IShareAnnouncer) use the public operations. Locks, never nested in
// another order: serviceMutex_ ("P2P_SERVER") < acceptMutex_ < stateMutex_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/block_id.h"
#include "p2p/peer_record.h"
#include "p2p/session_context.h"
#include "p2p/shared_files.h"
#include "p2p/timed_socket.h"

class CP2PAcceptService;
class CP2PSessionOnUDP;

struct P2PClientSettings {
  static constexpr uint16_t kDefaultServerPort = 6060;
  std::string serverHost;
  uint16_t serverPort = kDefaultServerPort;
  // The local IPv4 address every socket binds to; empty: the system picks. Also the
  // local address told to peers when set.
  std::string bindIp;
  uint32_t heartBeatMs = 3000;
  // An accept service ends after this long without a datagram from its peer.
  uint32_t acceptIdleMs = 180000;
  // Accept services (one per requesting machine) running at once.
  size_t maxAcceptServices = 16;
};

class CP2PClient : public IShareAnnouncer {
 public:
  // The process's client, created on first use from live.conf ("P2P SERVER") or the
  // override, serving `shared` (which lives as long as the process); null (logged)
  // when the server address is unusable. It lives until the process ends
  // (ShutdownInstance ends its threads).
  static CP2PClient* CreateP2PClientInstance(ISharedFiles& shared);
  // "host:port" used instead of live.conf by CreateP2PClientInstance; also the bind
  // address (empty: none). Call before the first CreateP2PClientInstance.
  static void SetInstanceOverride(const std::string& serverHostPort, const std::string& bindIp);
  // Ends the process client's threads (before the process exits).
  static void ShutdownInstance();

  // `shared` outlives the client.
  CP2PClient(P2PClientSettings settings, ISharedFiles& shared);
  ~CP2PClient() override;
  CP2PClient(const CP2PClient&) = delete;
  CP2PClient& operator=(const CP2PClient&) = delete;

  // Logs in, starts the threads and installs the client as the engine's share
  // announcer; true at once when started. False (logged) when the server cannot be
  // reached or answers wrongly.
  bool StartService();
  // Ends every thread (bounded by the socket time-outs) and every accept service, and
  // withdraws the client from the announcer slot.
  void Shutdown();
  bool Started() const { return started_.load(); }

  // Who holds the block: every peer the server names except this client itself.
  bool QueryResource(const std::string& fileKey, BlockId blockId, std::vector<PeerRecord>& peers);
  // Announces the file's blocks (no ids: all of it). False (logged) when the service
  // is not started or the server did not answer.
  bool ShareResource(const std::string& fileKey, const std::vector<BlockId>& ids);
  // IShareAnnouncer: the engine's announcements go to the server.
  bool Announce(const std::string& fileKey, const std::vector<BlockId>& ids) override {
    return ShareResource(fileKey, ids);
  }
  // A hole punched and a connection made to `peer`; null (logged) on failure. Once
  // `stop` is set (when given), the punch and the connect end at once, failed; the
  // session keeps the flag for its reads.
  std::unique_ptr<CP2PSessionOnUDP> GetSession(const PeerRecord& peer,
                                               const std::atomic<bool>* stop = nullptr);
  // "ip:port", the public address from the server or the local one.
  std::string GetAddress(bool publicAddress);
  std::string PublicIp() const;
  // Accept services running now.
  size_t AcceptServiceCount();

 private:
  // serviceMutex_ held.
  bool StartServiceLocked();
  bool Login();
  // One request to the server on `socket`: up to kServerTries tries, each waiting
  // `waitMs`, for an answer of type `expected` from the server. False when none came.
  bool Exchange(p2p::CTimedSocket& socket, int waitMs, const std::string& request,
                p2p::MessageType expected, std::string& answer);
  void StopHelpers();
  void StopAcceptServices();
  void MainLoop();
  void HeartBeatLoop();
  void SharingLoop();
  void OnMakeHole(const PeerRecord& requester);
  // Forgets the accept services and logs in again; false when the login failed.
  bool Relogin();
  // Sleeps up to `ms`; false when the helpers are to end.
  bool HelperPause(uint32_t ms);
  bool HelpersStopping() const { return helpersStop_.load() || shutdown_.load(); }
  platform::UdpEndpoint ServerEndpoint() const;
  std::string LocalIp() const;
  // What sessions and accept services are made with, as the state is now.
  P2PSessionContext SessionContext() const;

  const P2PClientSettings settings_;
  ISharedFiles& shared_;
  platform::Ipv4Address bindAddress_ = 0;

  std::mutex serviceMutex_;  // "P2P_SERVER"
  std::atomic<bool> started_{false};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> helpersStop_{false};
  std::atomic<bool> announcerInstalled_{false};
  p2p::CTimedSocket mainSocket_;  // opened once, kept across re-logins
  std::thread mainLoopThread_;
  std::thread heartBeatThread_;
  std::thread sharingThread_;
  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;

  mutable std::mutex stateMutex_;
  platform::UdpEndpoint server_;
  std::string publicIp_;
  uint16_t publicPort_ = 0;
  std::string localIp_;
  uint16_t localPort_ = 0;
  std::string token_;

  std::mutex acceptMutex_;
  // Keyed by the requesting machine (its public and local IP), so that the sessions
  // one machine opens one after another share one accept service.
  std::map<std::string, std::unique_ptr<CP2PAcceptService>> acceptServices_;
};
