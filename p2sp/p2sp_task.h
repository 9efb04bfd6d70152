// The download of one upgrade package in blocks from several sources at once.
//
// Download threads take blocks from the progress object, pick a source for each from
// the sorted peer list (the download servers enter it at start; peers come through
// the peer services), read the block in units and reserve the bytes (a thread reads
// on from one block into the next in the same server answer where it can); one commit
// thread, the only writer of the working file, verifies each finished block by MD5,
// writes the bytes and records them in the breakpoint file; a share thread announces
// checked blocks to the P2P client as they come.
//
// Threads end cooperatively: Stop sets a flag that every thread checks between two
// reads and between two blocks, and waits for them. A thread is never ended by
// force, since it could hold a named lock then. Reads from servers carry a receive
// time-out, so a silent server delays a stop by at most that long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2sp/commit_queue.h"
#include "p2sp/peer_list.h"
#include "p2sp/peer_updating_srv.h"
#include "p2sp/task_progress.h"
#include "platform/event.h"

class INetSession;

// Read sizes for one block from one source.
struct ReadUnits {
  static constexpr int kServerUnit = 51200;
  static constexpr int kSameAddressReadUnit = 40960;
  static constexpr int kSameAddressWriteUnit = 524288;
  static constexpr int kPeerReadUnit = 1000;
  static constexpr int kPeerWriteUnit = 20480;

  int64_t readUnit = 0;
  int64_t writeUnit = 0;  // bytes gathered before they are reserved

  // Chooses by the kind of source; a block shared with another thread (Reference
  // above 1) is reserved in one piece, and after two failed checks it is fetched
  // whole from its start (then `block` is reset to nothing downloaded).
  static ReadUnits For(const PeerRecord& source, BlockRecord& block);
};

class CP2SPTask : public IPeerTaskHost {
 public:
  // Download threads per server URL, and the limit of extra threads for peers.
  static constexpr int kThreadsPerServer = 2;
  static constexpr int kMaxPeerThreads = 20;
  // Receive time-out of a server session: bounds how long a stalled server holds a
  // thread (and so a Stop).
  static constexpr int kServerReceiveTimeoutMs = 15000;
  // Connect time-out of a server session: a host that never completes the handshake
  // holds a thread (and so a Stop) this long at most, not the system's minutes.
  static constexpr int kServerConnectTimeoutS = 3;
  // A server dropped after a failure is put back after this pause (while the task
  // runs), so one stall does not end the download for good. While it keeps failing
  // the pause doubles up to kMaxServerRetryPauseMs; a block read from a server starts
  // it again at kServerRetryPauseMs.
  static constexpr uint32_t kServerRetryPauseMs = 3000;
  static constexpr uint32_t kMaxServerRetryPauseMs = 60000;
  // Reserved bytes waiting for the commit thread above which download threads wait
  // before reserving more: bounds the task's memory when sources outpace the writer.
  static constexpr int64_t kMaxPendingBytes = 16 * 1024 * 1024;
  // How often the block table is written while blocks are committed. Rewriting the
  // whole table (and syncing it) after every block made a 1 GiB download ten times
  // slower; a crash now costs at most this much progress, which is fetched again, and
  // the file itself is replaced whole, so it is never left half written.
  static constexpr uint32_t kBreakPointSaveIntervalMs = 1000;

  // Opens a session for one server URL with the task's request headers.
  using SessionFactory = std::function<std::unique_ptr<INetSession>(
      const std::string& url, const std::map<std::string, std::string>& headers)>;
  // The default server session: the socket session with `headers`,
  // kServerReceiveTimeoutMs and kServerConnectTimeoutS. `standardRange` adds the
  // standard Range header to the vendor's own, for servers (nginx) that know only it.
  static std::unique_ptr<INetSession> MakeServerSession(
      const std::string& url, const std::map<std::string, std::string>& headers,
      bool standardRange = false);

  // Creates the progress object for `fileName` (it loads the breakpoint file when
  // there is one) and the peer service. Without `peerServices` no peer is looked
  // for and the servers alone are used.
  CP2SPTask(const std::string& fileName, std::vector<std::string> serverUrls,
            std::unique_ptr<IPeerServices> peerServices = nullptr);
  // Stops and closes this task's files.
  ~CP2SPTask() override;
  CP2SPTask(const CP2SPTask&) = delete;
  CP2SPTask& operator=(const CP2SPTask&) = delete;

  // A header for every server request (a later value of the same name replaces the
  // earlier). Takes effect for sessions opened afterwards.
  void SetHeader(const std::string& name, const std::string& value);
  // Replaces the download server URLs (the controller learns them after the task
  // loaded its breakpoint). Call before Start.
  void SetServerUrls(std::vector<std::string> urls) { serverUrls_ = std::move(urls); }
  // Writes a new breakpoint file from the service's block description.
  bool CreateBreakPoint(const std::string& text);
  // Replaces how server sessions are made (the default is the socket session with
  // the request headers and kServerReceiveTimeoutMs). Call before Start.
  void SetSessionFactory(SessionFactory factory);
  // New runs of reads start at scattered blocks (see CBlockQueues::SetScatter), for
  // a client that shares with peers. Call before Start.
  void SetBlockScatter(uint32_t seed) { progress_->SetBlockScatter(seed); }

  // Prepares the block lists (which finishes the file at once when every block is
  // in already) and starts the threads. True at once when running; false when the
  // breakpoint file cannot be used (nothing is started then).
  bool Start();
  // Asks every thread to end and waits for them. Always true.
  bool Stop();
  // Waits until the commit thread has ended, that is the file is finished (see
  // TaskResult) or the task stopped, at most `timeoutMs`. True when it has ended.
  bool WaitCommitExit(uint32_t timeoutMs);

  // One more download thread for a newly accepted peer, up to kMaxPeerThreads;
  // nothing while the task is not running.
  void AddPeerThread() override;

  CP2SPTaskProgress& Progress() { return *progress_; }
  CPeerUpdatingSrv& PeerService() { return *peerService_; }
  // Bytes received from every source since Start.
  int64_t ReceivedBytes() const { return receivedBytes_.load(); }
  uint32_t StartTick() const { return startTick_.load(); }
  uint32_t StopTick() const { return stopTick_.load(); }
  bool Running() const { return running_.load() != 0; }
  int PeerThreadCount() const { return p2pThreadCount_.load(); }

 private:
  struct ThreadContext {
    int number = 0;
    CP2SPTask* task = nullptr;
    std::string name;
    BlockRecord* currentBlock = nullptr;
    const PeerRecord* currentPeer = nullptr;
    // The thread's last session to a peer, kept for the next block from the same
    // peer: a hole punched and a window measured are not thrown away per block.
    // The thread's own; dropped when a read through it fails.
    std::unique_ptr<INetSession> peerSession;
    PeerRecord peerSessionSource;
    std::chrono::steady_clock::time_point peerSessionUsed;
    // The thread's last server session with its answer still open: a server is asked
    // from a block's start to the end of the file, so the next block from the same
    // server is read on in that answer when it starts where the answer stands (no new
    // request, no new connection, no new TLS handshake or slow start). Dropped when a
    // read through it fails, stops or leaves a block half read, since where its answer
    // stands is then unknown.
    std::unique_ptr<INetSession> serverSession;
    std::string serverSessionUrl;
    int64_t serverStreamAt = -1;  // file offset the open answer delivers next
    // Whether the open answer delivers `pos` next.
    bool ServerAnswerAt(int64_t pos) const { return serverSession && serverStreamAt == pos; }
    // Forgets the open answer (its claims are the task's to end).
    void ForgetServerAnswer() {
      serverSession.reset();
      serverStreamAt = -1;
    }
    // The thread's mark on the blocks its answers will reach (never 0).
    int ClaimOwner() const { return number + 1; }
    // The block this thread last read to its end (none after a failure): its successor
    // is the thread's to continue with when nobody has taken it.
    BlockId lastRead;
    // Whether that block came from a peer: such a thread starts its next run close
    // behind the others (CBlockQueues::Select), a server thread where a run has room.
    bool lastFromPeer = false;
  };
  // A kept peer session is used again only this soon after its last read: the peer's
  // accept service ends after a silence of minutes.
  static constexpr std::chrono::seconds kKeepPeerSession{30};
  // How far past its block a peer session may be told to ask early: above what a
  // long, fast line holds in flight (100 Mbit/s over 80 ms is about 1 MB), within
  // what the session's window can hold.
  static constexpr int64_t kPeerReadAheadBytes = 4 * 1024 * 1024;
  // Whether one block was read from one source.
  // kSourceUnusable: the source can never serve this task (it ignores ranges).
  // kFasterPeer: a server read was left part way for a faster peer that holds the
  // block; what came is reserved, and the rest is read from the peer.
  enum class ReadOutcome { kDone, kSourceFailed, kSourceUnusable, kStopped, kFasterPeer };

  // threadsMutex_ held.
  void StartDownloadThreadLocked(const char* name);
  void DownloadThread(ThreadContext& context);
  void DownloadBlocks(ThreadContext& context);
  ReadOutcome DownloadBlockFromPeer(ThreadContext& context, BlockRecord& block,
                                    const PeerRecord& peer);
  ReadOutcome DownloadBlockFromServer(ThreadContext& context, BlockRecord& block,
                                      const PeerRecord& server);
  void LogSelected(const ThreadContext& context, const BlockRecord& block) const;
  // The chosen source is a server and a peer is known to hold `block`: trades it for a
  // free block no peer is known to hold. False (the block kept) when there is none.
  bool TradeForBlockNoPeerHolds(BlockRecord& block);
  // Takes a free block that some source with room holds (none: false).
  bool TakeBlockASourceHolds(BlockRecord& block);
  // A block being read that has not moved on for this long gets a second source in the
  // end game; a thread without a block looks again this often.
  static constexpr uint64_t kEndGameStallMs = 1000;
  static constexpr uint32_t kEndGameLookMs = 100;
  // Blocks a thread may take instead of one nobody can serve, before it waits.
  static constexpr int kMaxReselects = 4;
  // Where a peer session reading `block` may ask early up to (the block's end when
  // nothing after it qualifies).
  int64_t ReadAheadEnd(const BlockRecord& block, const PeerRecord& peer) const;
  // How far a server read of `block` may ask: the block and its share of the free
  // blocks after it that no peer holds and no other thread claims, at most
  // kServerRunBytes; they are claimed for this thread (CBlockQueues::ClaimRun). The answer then ends where this
  // thread's run meets another's, and its connection serves the next request.
  int64_t ServerRunEnd(const ThreadContext& context, const BlockRecord& block);
  // Long enough that the round trip of the next request is small beside the answer
  // over a slow, long line; short enough that the end of the download is not left to
  // a few long answers.
  static constexpr int64_t kServerRunBytes = 32 * 1024 * 1024;
  // The shortest claimed stretch another server thread splits (see RunReader): shorter
  // ones their reader finishes sooner than a second answer would come up to speed.
  static constexpr int64_t kMinSplitBytes = 4 * 1024 * 1024;
  // The thread as a reader of server runs: its claim mark, the server threads that
  // share the file, the most blocks one claim takes.
  RunReader ServerRuns(const ThreadContext& context) const;
  // Closes the thread's open server answer and ends its claims.
  void DropServerAnswer(ThreadContext& context);
  // Reads the block from `session` (null: the source failed to open). `streamAt`
  // (servers only) is where the session's open answer stands, -1 for none: a block
  // starting there is read on in it, any other opens anew. On return it is where the
  // answer stands after the block's last byte when the block was read to its end, else
  // -1 (the answer is of no further use).
  ReadOutcome ReadBlock(BlockRecord& block, const PeerRecord& peer, INetSession* session,
                        int64_t* streamAt = nullptr);
  std::unique_ptr<INetSession> OpenSession(const PeerRecord& peer);
  // Hands `data` (its first `length` bytes) to the commit thread; waits while the
  // queue is over its bound.
  void Reserve(const BlockRecord& block, std::unique_ptr<char[]> data, int64_t length, bool last,
               const PeerRecord& source, std::string digest = {});
  void CommitThread();
  void CommitPending(std::vector<BlockData>& pending);
  void CommitOne(BlockData& item, uint32_t threadId);
  // Blocks whose last bytes are reserved but not yet checked by the commit thread.
  // A thread handed such a block again waits for the check instead of fetching the
  // whole block once more (and counting itself on it once more). True when it waited.
  bool WaitWhileAwaitingCheck(BlockId blockId);
  void CheckDone(BlockId blockId);
  // No source is left for a block: with server URLs, waits the current retry pause
  // and puts the servers back that were dropped for a failure (never those dropped for
  // good). False when the thread should end instead; when every server was dropped for
  // good the task ends with kNoSourceLeft.
  bool PauseAndRestoreServers(BlockId blockId);
  void ShareThread();
  void ShareOnce();
  void WakeShareThread();
  void JoinThreads();

  std::unique_ptr<CP2SPTaskProgress> progress_;
  std::vector<std::string> serverUrls_;
  std::unique_ptr<CPeerUpdatingSrv> peerService_;
  // Reservations on their way to the commit thread ("BLOCK_QUEUE").
  CCommitQueue commitQueue_{kMaxPendingBytes};
  platform::Event commitExitEvent_{true, false};
  platform::Event stopEvent_{true, false};  // wakes the share thread's pause
  std::atomic<bool> commitExited_{false};
  std::atomic<bool> stopFlag_{true};  // cleared by Start
  std::atomic<int> running_{0};

  std::mutex headersMutex_;
  std::map<std::string, std::string> requestHeaders_;
  SessionFactory sessionFactory_;

  // Thread handles and their contexts; AddPeerThread may add while threads run.
  std::mutex threadsMutex_;
  std::vector<std::unique_ptr<ThreadContext>> threadContexts_;
  std::vector<std::thread> downloadThreads_;
  std::thread commitThread_;
  std::thread shareThread_;

  std::atomic<uint32_t> startTick_{0};
  std::atomic<uint32_t> stopTick_{0};
  std::atomic<int64_t> receivedBytes_{0};
  std::mutex preshareMutex_;            // "PRESHARE_FILE_BLOCK": preshareQueue_
  std::vector<BlockId> preshareQueue_;  // checked blocks not yet announced
  std::condition_variable shareWake_;   // a block checked, the commit thread gone, a stop
  std::atomic<int> p2pThreadCount_{0};

  std::atomic<uint32_t> serverRetryPauseMs_{kServerRetryPauseMs};
  std::mutex restoreMutex_;  // one thread at a time puts dropped servers back

  std::mutex checkMutex_;
  std::condition_variable checkDone_;
  std::map<BlockId, int> awaitingCheck_;  // block id -> last reservations not yet checked
};
