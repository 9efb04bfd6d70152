// The process's P2P client: it logs in at the rendezvous (P2P) server, keeps the login
// alive, tells the server which files this machine holds, asks it who holds a block,
// opens sessions to those peers and serves the files of its shared-file map to the
// peers the server introduces.
//
// Threads: the main loop (the only reader of the main socket: hole requests and the
// server's "forgotten" notice), the heart-beat thread, the sharing thread (announces
// what the download folder holds when the service starts) and one accept thread per
// requesting machine; callers (download threads, peer services, the task's share
// thread) use the public operations. Locks, never nested in another order:
// serviceMutex_ ("P2P_SERVER") < acceptMutex_ < stateMutex_, mapMutex_
// ("AccessFilenameMap").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2sp/p2p_share.h"
#include "p2sp/peer_list.h"
#include "platform/udp_socket.h"

class CP2PSessionOnUDP;

struct P2PClientSettings {
  static constexpr uint16_t kDefaultServerPort = 6060;
  std::string serverHost;
  uint16_t serverPort = kDefaultServerPort;
  // The local IPv4 address every socket binds to; empty: the system picks. Also the
  // local address told to peers when set.
  std::string bindIp;
  // Where shared files live; empty: the engine's download folder.
  std::string downloadDir;
  // Announce what the download folder holds when the service starts.
  bool scanDownloadDir = true;
  uint32_t heartBeatMs = 3000;
  // An accept service ends after this long without a datagram from its peer.
  uint32_t acceptIdleMs = 180000;
  // Accept services (one per requesting machine) running at once.
  size_t maxAcceptServices = 16;
};

class CP2PClient : public IP2PShare {
 public:
  // The process's client, created on first use from live.conf ("P2P SERVER") or the
  // override; null (logged) when the server address is unusable. It is installed as
  // the engine's P2PShare and lives until the process ends (ShutdownInstance ends its
  // threads).
  static CP2PClient* CreateP2PClientInstance();
  // "host:port" used instead of live.conf by CreateP2PClientInstance; also the bind
  // address (empty: none). Call before the first CreateP2PClientInstance.
  static void SetInstanceOverride(const std::string& serverHostPort, const std::string& bindIp);
  // Ends the process client's threads (before the process exits).
  static void ShutdownInstance();

  explicit CP2PClient(P2PClientSettings settings);
  ~CP2PClient() override;
  CP2PClient(const CP2PClient&) = delete;
  CP2PClient& operator=(const CP2PClient&) = delete;

  // Logs in and starts the threads; true at once when started. False (logged) when
  // the server cannot be reached or answers wrongly.
  bool StartService();
  // Ends every thread (bounded by the socket time-outs) and every accept service.
  void Shutdown();
  bool Started() const { return started_.load(); }

  // Who holds the block: every peer the server names except this client itself.
  bool QueryResource(const std::string& fileKey, int blockId, std::vector<PeerRecord>& peers);
  // Announces the file (no ids: all of it); the ids are added to what the shared-file
  // map already lists for the key.
  bool ShareResource(const std::string& fileKey, const std::vector<int>& ids);
  // A hole punched and a connection made to `peer`; null (logged) on failure.
  std::unique_ptr<CP2PSessionOnUDP> GetSession(const PeerRecord& peer);
  // "ip:port", the public address from the server or the local one.
  std::string GetAddress(bool publicAddress);
  std::string PublicIp() const;

  // IP2PShare and the shared-file map.
  void SetFilename(const std::string& fileKey, const std::string& fileName) override;
  void SetFull(const std::string& fileKey, bool full) override;
  bool SharePartial(const std::string& fileName, const std::string& fileKey,
                    const std::vector<int>& blockIds) override;
  void SetWorkingReader(const std::string& fileKey, WorkingReader reader) override;
  std::string GetFilename(const std::string& fileKey) const;
  bool IsFull(const std::string& fileKey) const;
  std::vector<int> GetFinishedIds(const std::string& fileKey) const;
  void SetFinishedIds(const std::string& fileKey, const std::vector<int>& ids);
  bool IsShared(const std::string& fileKey) const;

  // For sessions.
  const P2PClientSettings& Settings() const { return settings_; }
  platform::UdpEndpoint ServerEndpoint() const;
  platform::Ipv4Address BindAddress() const { return bindAddress_; }
  std::string LocalIp() const;
  // Reads from the shared file of `fileKey` (only files of the map are ever opened):
  // bytes read, or -1.
  int64_t ReadSharedFile(const std::string& fileKey, int64_t offset, char* destination,
                         int64_t length);
  // Accept services running now.
  size_t AcceptServiceCount();

 private:
  struct SharedFile {
    std::string fileName;
    bool full = false;
    std::vector<int> finishedIds;
  };

  // serviceMutex_ held.
  bool StartServiceLocked();
  bool Login();
  // One request on `socket`: up to 3 tries for an answer named `expected` from the
  // server. False when none came.
  bool Exchange(platform::UdpSocket& socket, const std::string& request, int expected,
                std::string& answer);
  void StopHelpers();
  void MainLoop();
  void HeartBeatLoop();
  void SharingLoop();
  void OnMakeHole(const PeerRecord& requester);
  // Forgets the accept services and logs in again; false when the login failed.
  bool Relogin();
  // Sleeps up to `ms`; false when the helpers are to end.
  bool HelperPause(uint32_t ms);
  bool HelpersStopping() const { return helpersStop_.load() || shutdown_.load(); }
  std::string DownloadDir() const;

  const P2PClientSettings settings_;
  platform::Ipv4Address bindAddress_ = 0;

  std::mutex serviceMutex_;  // "P2P_SERVER"
  std::atomic<bool> started_{false};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> helpersStop_{false};
  platform::UdpSocket mainSocket_;  // opened once, kept across re-logins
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

  mutable std::mutex mapMutex_;  // "AccessFilenameMap"
  std::map<std::string, SharedFile> sharedFiles_;

  // Readers of files still downloading: read under the shared lock, so that a task
  // withdrawing its reader (taking it exclusively) waits for reads under way.
  std::shared_mutex readersMutex_;
  std::map<std::string, WorkingReader> workingReaders_;

  std::mutex acceptMutex_;
  // Keyed by the requesting machine (its public and local IP), so that the sessions
  // one machine opens one after another share one accept service.
  std::map<std::string, std::unique_ptr<CP2PSessionOnUDP>> acceptServices_;
};
