#include "p2sp/p2sp_task.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/log4c.h"
#include "common/md5.h"
#include "common/named_thread.h"
#include "http/http_session_on_http_sock.h"
#include "netsession/net_session.h"
#include "p2p/shared_files.h"
#include "p2sp/shared_file_store.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

// The commit thread wakes on every reservation; the time-out only bounds how late it
// sees the stop flag or a file finished by another path.
constexpr uint32_t kCommitWaitMs = 100;
// Checked blocks are announced as they come, at most once per kShareGapMs: a peer
// that learns of a block a second late may have read it from a server meanwhile. The
// share thread also looks at least once per kShareIntervalMs.
constexpr uint32_t kShareIntervalMs = 3000;
constexpr uint32_t kShareGapMs = 500;

long long AsLL(int64_t value) {
  return static_cast<long long>(value);
}

std::unique_ptr<INetSession> DefaultServerSession(const std::string& url,
                                                  const std::map<std::string, std::string>& headers) {
  return CP2SPTask::MakeServerSession(url, headers);
}

}  // namespace

std::unique_ptr<INetSession> CP2SPTask::MakeServerSession(
    const std::string& url, const std::map<std::string, std::string>& headers, bool standardRange) {
  auto session = std::make_unique<CHttpSessionOnHttpSock>(url);
  for (const auto& [name, value] : headers) session->SetRequestHeader(name, value);
  if (standardRange) session->SetRangeHeaderEnabled(true);
  session->SetReceiveTimeout(kServerReceiveTimeoutMs);
  session->SetConnectTimeout(kServerConnectTimeoutS);
  return session;
}

ReadUnits ReadUnits::For(const PeerRecord& source, BlockRecord& block) {
  ReadUnits units;
  if (source.IsServer()) {
    units.readUnit = kServerUnit;
    units.writeUnit = kServerUnit;
  } else if (source.samePublicIp) {
    units.readUnit = kSameAddressReadUnit;
    units.writeUnit = kSameAddressWriteUnit;
  } else {
    units.readUnit = kPeerReadUnit;
    units.writeUnit = kPeerWriteUnit;
  }
  if (block.reference > 1) {
    const uint32_t threadId = platform::CurrentThreadId();
    if (block.verifyFailures > 1) {
      // Two threads keep failing the check together: fetch it whole from one source.
      units.writeUnit = block.blockSize;
      block.downloadedSize = 0;
      LogEvent(
          "[EVENT]: Thread(0x%x) block-%d reference is:%d,and verify failed for %d times,adjust "
          "write unit size as block size.",
          threadId, block.blockId.Value(), block.reference, block.verifyFailures);
    } else {
      units.writeUnit = block.blockSize - block.downloadedSize;
      LogEvent(
          "[EVENT]: Thread(0x%x) block-%d reference is:%d,adjust write unit size as %lld while "
          "init.",
          threadId, block.blockId.Value(), block.reference, AsLL(units.writeUnit));
    }
  }
  units.writeUnit = std::max<int64_t>(units.writeUnit, 1);
  units.readUnit = std::min(units.readUnit, units.writeUnit);
  return units;
}

CP2SPTask::CP2SPTask(const std::string& fileName, std::vector<std::string> serverUrls,
                     std::unique_ptr<IPeerServices> peerServices)
    : progress_(std::make_unique<CP2SPTaskProgress>(fileName)),
      serverUrls_(std::move(serverUrls)),
      sessionFactory_(DefaultServerSession) {
  peerService_ = std::make_unique<CPeerUpdatingSrv>(this, progress_.get(), std::move(peerServices));
  progress_->SetSaveInterval(kBreakPointSaveIntervalMs);
}

CP2SPTask::~CP2SPTask() {
  Stop();
  peerService_.reset();
  // The progress object records the downloaded total on its way out; the files are
  // closed after that.
  progress_.reset();
  CP2SPTaskProgress::FreeAllBusyFiles();
}

void CP2SPTask::SetHeader(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(headersMutex_);
  requestHeaders_[name] = value;
}

bool CP2SPTask::CreateBreakPoint(const std::string& text) {
  return progress_->CreateFileBreakPoint(text);
}

void CP2SPTask::SetSessionFactory(SessionFactory factory) {
  sessionFactory_ = factory ? std::move(factory) : SessionFactory(DefaultServerSession);
}

bool CP2SPTask::Start() {
  if (running_.load() == 1) return true;
  startTick_.store(platform::TickCount32());
  stopFlag_.store(false);
  stopEvent_.Reset();
  if (!progress_->PrepareQueues()) {
    LogEvent("[ERROR]: P2SP task can not start,the break point file is not usable!");
    return false;
  }
  peerService_->Start();
  // Peers read its committed blocks while it runs.
  CSharedFileStore::Instance().AddWorkingFile(*progress_);

  commitExited_.store(false);
  commitExitEvent_.Reset();
  commitQueue_.Open();
  if (!StartNamedThread("commit-block-data", [this] { CommitThread(); }, commitThread_)) {
    commitExited_.store(true);
    commitQueue_.Close();
    commitExitEvent_.Set();
  }
  StartNamedThread("share-block-data", [this] { ShareThread(); }, shareThread_);

  for (const std::string& url : serverUrls_) {
    // A restart keeps the servers ranked from the first start.
    if (!peerService_->SortedPeers().Contains(PeerRecord::FromUrl(url))) {
      peerService_->AddServer(url);
    }
  }
  {
    std::lock_guard<std::mutex> guard(threadsMutex_);
    for (size_t i = 0; i < serverUrls_.size() * kThreadsPerServer; ++i) {
      StartDownloadThreadLocked("p2s-downloading");
    }
  }
  running_.store(1);
  return true;
}

bool CP2SPTask::Stop() {
  LogEvent("[INFO]: P2SP task is stopping...");
  if (running_.load() == 1) {
    stopTick_.store(platform::TickCount32());
    {
      // Under the threads' lock, so AddPeerThread starts nothing after this.
      std::lock_guard<std::mutex> guard(threadsMutex_);
      stopFlag_.store(true);
    }
    stopEvent_.Set();
    WakeShareThread();
    commitQueue_.Close();
    peerService_->Stop();
    JoinThreads();
    CSharedFileStore::Instance().RemoveWorkingFile(*progress_);
    running_.store(0);
    LogEvent("[INFO]: P2SP task is stopped.");
  }
  return true;
}

void CP2SPTask::JoinThreads() {
  // Every thread sees the stop flag between two reads, and every read is bounded by
  // the session's receive time-out, so these joins end.
  std::vector<std::thread> downloads;
  {
    std::lock_guard<std::mutex> guard(threadsMutex_);
    downloads.swap(downloadThreads_);
  }
  for (std::thread& thread : downloads) {
    if (thread.joinable()) thread.join();
  }
  if (commitThread_.joinable()) commitThread_.join();
  if (shareThread_.joinable()) shareThread_.join();
  std::lock_guard<std::mutex> guard(threadsMutex_);
  threadContexts_.clear();
}

bool CP2SPTask::WaitCommitExit(uint32_t timeoutMs) {
  return commitExitEvent_.Wait(timeoutMs) == platform::WaitResult::kSignaled;
}

void CP2SPTask::AddPeerThread() {
  std::lock_guard<std::mutex> guard(threadsMutex_);
  if (stopFlag_.load() || p2pThreadCount_.load() >= kMaxPeerThreads) return;
  p2pThreadCount_.fetch_add(1);
  StartDownloadThreadLocked("p2p-downloading");
}

void CP2SPTask::StartDownloadThreadLocked(const char* name) {
  auto context = std::make_unique<ThreadContext>();
  context->task = this;
  // Log lines tell the threads apart by this number ("Thread-<n>").
  context->number = static_cast<int>(threadContexts_.size());
  context->name = name;
  ThreadContext* raw = context.get();
  std::thread thread;
  const bool started = StartNamedThread(
      name,
      [this, raw, name] {
        LogEvent("[INFO]: Thread-0x%x for %s is startup!", platform::CurrentThreadId(), name);
        DownloadThread(*raw);
      },
      thread);
  if (!started) return;
  downloadThreads_.push_back(std::move(thread));
  threadContexts_.push_back(std::move(context));
}

void CP2SPTask::DownloadThread(ThreadContext& context) {
  try {
    DownloadBlocks(context);
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Thread(0x%x) for downloading failed:%s", platform::CurrentThreadId(),
             e.what());
  } catch (...) {
    LogEvent("[EXCEPTION]: Thread(0x%x) for downloading failed!", platform::CurrentThreadId());
  }
  DropServerAnswer(context);
  context.currentBlock = nullptr;
  context.currentPeer = nullptr;
}

void CP2SPTask::DownloadBlocks(ThreadContext& context) {
  const uint32_t threadId = platform::CurrentThreadId();
  CSortedPeerList& peers = peerService_->SortedPeers();
  while (!stopFlag_.load()) {
    // Finished, or ended by a failure (a working file that cannot be written).
    if (progress_->IsFinished() || progress_->TaskResult() != CP2SPTaskProgress::kRunning) break;
    // A thread whose last block came from a server (or that has read nothing yet, with
    // servers to read from) reads runs.
    const RunReader runs = ServerRuns(context);
    const RunReader* reader = context.lastFromPeer || serverUrls_.empty() ? nullptr : &runs;
    // Every block is being read and every source delivers: a second request for one of
    // them would only share the line with the first.
    if (!progress_->WorkForAThread(kEndGameStallMs, reader)) {
      stopEvent_.Wait(kEndGameLookMs);
      continue;
    }
    BlockRecord block;
    const BlockId after = context.lastRead;
    context.lastRead = BlockId();
    if (!progress_->SelectBlock(block, after, context.lastFromPeer, reader)) {
      LogEvent("[INFO]: Thread-%d(0x%x) for downloading will exit because task is finished!",
               context.number, threadId);
      return;
    }
    LogSelected(context, block);
    if (block.reference > 1 && WaitWhileAwaitingCheck(block.blockId)) {
      // The block's last bytes were read and waited for their check. Checked good:
      // nothing is left to fetch. Rolled back: its bytes in the working file are
      // suspect, so it is fetched from its start.
      if (stopFlag_.load()) break;
      if (progress_->IsBlockFinished(block.blockId)) continue;
      block.downloadedSize = 0;
    }
    context.currentBlock = &block;
    int reselects = 0;
    while (!stopFlag_.load()) {
      PeerRecord peer;
      // The server whose open answer stands at this block is asked first: reading on
      // costs it no new request.
      const bool canReadOn = context.ServerAnswerAt(block.blockPos + block.downloadedSize);
      const PeerRecord readOnServer =
          canReadOn ? PeerRecord::FromUrl(context.serverSessionUrl) : PeerRecord{};
      if (!peers.SelectForBlock(block.blockId, peer, canReadOn ? &readOnServer : nullptr)) {
        progress_->ThrowBackBlock(block, false);
        // Another free block that a source with room holds is worth more than a wait
        // for this one: in a swarm the peers hold different blocks at different times.
        if (reselects < kMaxReselects && TakeBlockASourceHolds(block)) {
          ++reselects;
          LogSelected(context, block);
          continue;
        }
        if (PauseAndRestoreServers(block.blockId)) break;
        LogEvent(
            "[ERROR]: Thread-%d(0x%x) select source peer for block-%d failed,throw back and exit!",
            context.number, threadId, block.blockId.Value());
        context.currentBlock = nullptr;
        return;
      }
      // The servers' line is shared by every client of the package: a block a peer
      // already holds is worth less from a server than one nobody else has.
      if (peer.IsServer() && block.reference == 1 && reselects < kMaxReselects &&
          TradeForBlockNoPeerHolds(block)) {
        peers.Release(peer);
        ++reselects;
        LogSelected(context, block);
        continue;
      }
      const std::string where = peer.Describe();
      LogEvent("[INFO]: Thread-%d(0x%x) select source peer for block-%d ok!%s", context.number,
               threadId, block.blockId.Value(), where.c_str());
      context.currentPeer = &peer;
      const int64_t before = block.downloadedSize;
      const auto started = std::chrono::steady_clock::now();
      const ReadOutcome outcome = DownloadBlockFromPeer(context, block, peer);
      if (outcome == ReadOutcome::kDone) {
        // Sources are ranked by what they delivered, so a fast peer is asked first as
        // readily as a fast server.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
        const int64_t bytes = block.downloadedSize - before;
        if (micros > 0 && bytes > 0) peers.RecordThroughput(peer, bytes * 1000000 / micros);
      }
      peers.Release(peer);
      context.currentPeer = nullptr;
      if (outcome == ReadOutcome::kFasterPeer) continue;  // the block goes on from the peer
      if (outcome == ReadOutcome::kSourceUnusable && peer.IsServer()) {
        peerService_->DropServer(peer.url, "it does not serve ranges of the file");
        continue;
      }
      if (outcome != ReadOutcome::kSourceFailed) {
        if (outcome == ReadOutcome::kDone && peer.IsServer()) {
          serverRetryPauseMs_.store(kServerRetryPauseMs);
        }
        if (outcome == ReadOutcome::kDone && block.downloadedSize >= block.blockSize) {
          context.lastRead = block.blockId;
          context.lastFromPeer = !peer.IsServer();
        }
        break;
      }
      LogEvent("[EVENT]: Thread-%d(0x%x) remove '%s' from peer list!", context.number, threadId,
               where.c_str());
      peers.Remove(peer);
    }
    context.currentBlock = nullptr;
  }
  LogEvent("[INFO]: Thread-%d(0x%x) for downloading will exit as request!", context.number,
           threadId);
}

void CP2SPTask::LogSelected(const ThreadContext& context, const BlockRecord& block) const {
  LogEvent(
      "[INFO]: Thread-%d(0x%x) select block-%d to download!block_pos:%lld; block_size:%lld; "
      "downloaded_size:%lld",
      context.number, platform::CurrentThreadId(), block.blockId.Value(), AsLL(block.blockPos),
      AsLL(block.blockSize), AsLL(block.downloadedSize));
}

bool CP2SPTask::TradeForBlockNoPeerHolds(BlockRecord& block) {
  // A copy of what the peers hold: the block lists' lock is taken with no other lock
  // inside it.
  const BlockFlags held = peerService_->BlocksPeersHold();
  if (!held.Get(block.blockId)) return false;
  BlockRecord other;
  if (!progress_->SelectBlockWhere(other, [&held](BlockId id) { return !held.Get(id); })) {
    return false;
  }
  progress_->ThrowBackBlock(block, false);
  block = other;
  return true;
}

bool CP2SPTask::TakeBlockASourceHolds(BlockRecord& block) {
  // What the sources with room hold, marked first: the block lists' lock is taken
  // with no other lock inside it.
  BlockFlags held;
  peerService_->SortedPeers().MarkBlocks(held, &CSortedPeerList::HasRoom);
  return progress_->SelectBlockWhere(block, [&held](BlockId id) { return held.Get(id); });
}

std::unique_ptr<INetSession> CP2SPTask::OpenSession(const PeerRecord& peer) {
  if (peer.IsServer()) {
    std::map<std::string, std::string> headers;
    {
      std::lock_guard<std::mutex> guard(headersMutex_);
      headers = requestHeaders_;
    }
    std::unique_ptr<INetSession> session = sessionFactory_(peer.url, headers);
    // A stop must not wait for a stalled server's receive time-out.
    if (session) session->SetStopFlag(&stopFlag_);
    return session;
  }
  std::unique_ptr<INetSession> session = peerService_->OpenPeerSession(peer);
  if (session) {
    session->SetStopFlag(&stopFlag_);
    return session;
  }
  LogEvent("[ERROR]: Thread(0x%x) open P2P session to '%s' failed!", platform::CurrentThreadId(),
           peer.Describe().c_str());
  return nullptr;
}

CP2SPTask::ReadOutcome CP2SPTask::DownloadBlockFromPeer(ThreadContext& context,
                                                        BlockRecord& block,
                                                        const PeerRecord& peer) {
  if (peer.IsServer()) return DownloadBlockFromServer(context, block, peer);
  // An answer left open while the thread reads elsewhere keeps the server sending into
  // the buffers on the way, bytes nobody reads.
  DropServerAnswer(context);
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<INetSession> session;
  if (context.peerSession && context.peerSessionSource.SamePeer(peer) &&
      now - context.peerSessionUsed < kKeepPeerSession) {
    session = std::move(context.peerSession);
  } else {
    context.peerSession.reset();
    session = OpenSession(peer);
  }
  if (session) {
    const int64_t ahead = ReadAheadEnd(block, peer);
    if (ahead > block.blockPos + block.blockSize) session->AllowReadAhead(ahead);
  }
  const ReadOutcome outcome = ReadBlock(block, peer, session.get());
  if (outcome == ReadOutcome::kDone && session) {
    context.peerSession = std::move(session);
    context.peerSessionSource = peer;
    context.peerSessionUsed = std::chrono::steady_clock::now();
  }
  return outcome;
}

int64_t CP2SPTask::ReadAheadEnd(const BlockRecord& block, const PeerRecord& peer) const {
  // The blocks after this one that nobody has taken and the peer holds: this thread
  // is the likely one to read them next (a thread goes on with the block after its
  // last), so the session may ask for them early. A long line holds more than one
  // block in flight, so the hint reaches over several blocks; a block someone else
  // has taken, or the peer lacks, ends it.
  const int64_t blockSize = progress_->BlockSize();
  const int64_t fileSize = progress_->FileSize();
  int64_t end = block.blockPos + block.blockSize;
  BlockId next = block.blockId.Next();
  while (end < fileSize && end - (block.blockPos + block.blockSize) < kPeerReadAheadBytes &&
         progress_->IsBlockFree(next) && peer.Holds(next)) {
    end = std::min(end + blockSize, fileSize);
    next = next.Next();
  }
  return end;
}

int64_t CP2SPTask::ServerRunEnd(const ThreadContext& context, const BlockRecord& block) {
  const int64_t blockEnd = block.blockPos + block.blockSize;
  // A block shared in the end game is asked for alone.
  if (block.reference > 1) return blockEnd;
  const int64_t blockSize = progress_->BlockSize();
  if (blockSize <= 0) return blockEnd;
  // A copy of what the peers hold: the block lists' lock is taken with no other lock
  // inside it.
  const BlockFlags held = peerService_->BlocksPeersHold();
  const RunReader runs = ServerRuns(context);
  const BlockId last = progress_->ClaimRun(runs.owner, block.blockId, runs.maxBlocks, runs.claimers,
                                           [&held](BlockId id) { return !held.Get(id); });
  const int64_t end = blockEnd + static_cast<int64_t>(last.Value() - block.blockId.Value()) * blockSize;
  return std::min(end, progress_->FileSize());
}

RunReader CP2SPTask::ServerRuns(const ThreadContext& context) const {
  RunReader runs;
  runs.owner = context.ClaimOwner();
  runs.claimers = std::max(1, static_cast<int>(serverUrls_.size()) * kThreadsPerServer);
  const int64_t blockSize = progress_->BlockSize();
  runs.maxBlocks = blockSize > 0 ? static_cast<int>(kServerRunBytes / blockSize) : 0;
  runs.minSplitBlocks = blockSize > 0 ? static_cast<int>(std::max<int64_t>(2, kMinSplitBytes / blockSize)) : 2;
  return runs;
}

void CP2SPTask::DropServerAnswer(ThreadContext& context) {
  context.ForgetServerAnswer();
  progress_->ReleaseClaims(context.ClaimOwner());
}

CP2SPTask::ReadOutcome CP2SPTask::DownloadBlockFromServer(ThreadContext& context,
                                                          BlockRecord& block,
                                                          const PeerRecord& server) {
  std::unique_ptr<INetSession> session;
  int64_t streamAt = -1;
  if (context.serverSessionUrl == server.url &&
      context.ServerAnswerAt(block.blockPos + block.downloadedSize)) {
    streamAt = context.serverStreamAt;
    session = std::move(context.serverSession);
  } else {
    // A new session for anything else: it takes the request headers as they are now.
    // The claims stay: they are this block's run.
    context.ForgetServerAnswer();
    session = OpenSession(server);
  }
  if (session) session->AllowReadAhead(ServerRunEnd(context, block));
  const ReadOutcome outcome = ReadBlock(block, server, session.get(), &streamAt);
  if (session && streamAt >= 0) {
    context.serverSession = std::move(session);
    context.serverSessionUrl = server.url;
    context.serverStreamAt = streamAt;
  } else {
    // Where the answer stands is unknown: the blocks it was on its way to are free to
    // anyone again.
    progress_->ReleaseClaims(context.ClaimOwner());
  }
  return outcome;
}

CP2SPTask::ReadOutcome CP2SPTask::ReadBlock(BlockRecord& block, const PeerRecord& peer,
                                            INetSession* session, int64_t* streamAt) {
  const uint32_t threadId = platform::CurrentThreadId();
  // Where the open answer stands; from here on the caller keeps it only when the
  // block is read to its end.
  int64_t keptAt = -1;
  if (streamAt != nullptr) {
    keptAt = *streamAt;
    *streamAt = -1;
  }
  if (block.downloadedSize > block.blockSize) {
    LogEvent(
        "[EXCEPTION]: Thread(0x%x) block-%d downloaded size(%lld) is greater than block "
        "size(%lld),resolve.",
        threadId, block.blockId.Value(), AsLL(block.downloadedSize), AsLL(block.blockSize));
    block.downloadedSize = 0;
  }
  if (session == nullptr) return ReadOutcome::kSourceFailed;
  const ReadUnits units = ReadUnits::For(peer, block);
  // What is gathered before a reservation plus one read: a reservation is made as
  // soon as more than writeUnit bytes are in. Never zeroed: reads fill it.
  const int64_t bufferSize = units.writeUnit + units.readUnit;
  // The buffer of the reservation being gathered; a reservation takes it along to the
  // commit thread, and the next one gets a new buffer.
  auto newBuffer = [bufferSize] {
    return std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bufferSize));
  };
  std::unique_ptr<char[]> buffer = newBuffer();
  const std::string fileId = block.fileMD5;
  int64_t used = 0;
  // A block read from its first byte is hashed here, on the thread that received it,
  // so that the single commit thread does not have to.
  std::unique_ptr<CMD5> md5;
  if (block.downloadedSize == 0) md5 = std::make_unique<CMD5>();
  bool opened = false;  // a read of this block went through the session

  while (!stopFlag_.load() && progress_->TaskResult() == CP2SPTaskProgress::kRunning) {
    if (progress_->IsBlockFinished(block.blockId)) {
      LogEvent("[INFO]: Thread(0x%x) read a repeat block-%d,exit!", threadId,
               block.blockId.Value());
      return ReadOutcome::kDone;
    }
    const int64_t pos = block.blockPos + block.downloadedSize;
    if (pos < block.blockPos || pos >= block.blockPos + block.blockSize) {
      LogEvent(
          "[EXCEPTION]: Thread(0x%x) read position is invalid!read_pos:%lld, block_pos:%lld, "
          "block_size:%lld,exit!",
          threadId, AsLL(pos), AsLL(block.blockPos), AsLL(block.blockSize));
      return ReadOutcome::kSourceFailed;
    }
    // A peer session keeps a window of reads in flight up to the count it is given:
    // it is told the rest of the block, and hands back what has come in order.
    const int64_t left = block.blockSize - block.downloadedSize;
    const int64_t n = peer.IsServer() ? std::min(units.readUnit, left) : left;
    if (n < 0 || block.downloadedSize + n > block.blockSize) {
      LogEvent(
          "[EXCEPTION]: Thread(0x%x) read size is invalid(%lld),current downloaded size:%lld,exit!",
          threadId, AsLL(n), AsLL(block.downloadedSize));
      return ReadOutcome::kSourceFailed;
    }
    // A peer session finds its place by the offset itself. A server session reads on
    // in its open answer, which is right within a block and, for the first read, only
    // when the answer stands at the block's position; otherwise it asks anew there.
    const bool readOn = streamAt == nullptr || opened || keptAt == pos;
    NetRead read = session->Read(fileId, buffer.get() + used, static_cast<int>(bufferSize - used),
                                 pos, static_cast<int>(n), readOn);
    if (keptAt == pos && !read.HasData() && read.status != NetRead::Status::kSourceUnusable &&
        !stopFlag_.load()) {
      // The answer kept from the last block went stale while the thread was busy
      // elsewhere (the server closed it): that is no fault of the server, ask anew.
      read = session->Read(fileId, buffer.get() + used, static_cast<int>(bufferSize - used), pos,
                           static_cast<int>(n), false);
    }
    keptAt = -1;
    opened = true;
    int got = read.count;
    if (read.status == NetRead::Status::kData && got > n) {
      LogEvent(
          "[EXCEPTION]: Thread(0x%x) received unexpected size!read size:%lld,return "
          "size:%d,resolve!",
          threadId, AsLL(n), got);
      got = static_cast<int>(n);
    }
    if (read.status == NetRead::Status::kSourceUnusable) return ReadOutcome::kSourceUnusable;
    // The source ended before the block did, or failed: either way this block needs
    // another source.
    if (read.status != NetRead::Status::kData || got < 1) {
      // What arrived before the failure is kept; the next source goes on from there.
      if (used > 0) Reserve(block, std::move(buffer), used, false, peer);
      LogEvent("[ERROR]: Thread(0x%x) read block-%d failed(%lld:%d),exit!", threadId,
               block.blockId.Value(), AsLL(n),
               read.status == NetRead::Status::kFailed ? -1 : got);
      // A read cut short by the task's stop is no fault of the source.
      return stopFlag_.load() ? ReadOutcome::kStopped : ReadOutcome::kSourceFailed;
    }
    receivedBytes_.fetch_add(got);
    if (md5) md5->Update(buffer.get() + used, static_cast<size_t>(got));
    block.downloadedSize += got;
    used += got;
    if (block.downloadedSize >= block.blockSize) {
      Reserve(block, std::move(buffer), used, true, peer, md5 ? md5->HexDigest() : std::string());
      LogEvent("[INFO]: Thread(0x%x) read block-%d completed,exit!", threadId,
               block.blockId.Value());
      if (streamAt != nullptr) *streamAt = block.blockPos + block.blockSize;
      return ReadOutcome::kDone;
    }
    // A peer that got the block while a server sends it slowly takes over the rest:
    // the server's line is worth more to a block nobody else has. A block shared in
    // the end game is reserved in one piece and stays.
    if (peer.IsServer() && block.reference == 1 &&
        peerService_->SortedPeers().FasterPeerMayServe(block.blockId, peer)) {
      Reserve(block, std::move(buffer), used, false, peer);
      LogEvent("[EVENT]: Thread(0x%x) leaves '%s' at %lld of block-%d for a faster peer.", threadId,
               peer.url.c_str(), AsLL(block.downloadedSize), block.blockId.Value());
      return ReadOutcome::kFasterPeer;
    }
    if (used > units.writeUnit) {
      Reserve(block, std::move(buffer), used, false, peer);
      buffer = newBuffer();
      used = 0;
    }
  }
  return ReadOutcome::kStopped;
}

bool CP2SPTask::PauseAndRestoreServers(BlockId blockId) {
  if (serverUrls_.empty()) return false;
  if (std::all_of(serverUrls_.begin(), serverUrls_.end(),
                  [this](const std::string& url) { return peerService_->ServerDropped(url); })) {
    progress_->FailNoSourceLeft();
    return false;
  }
  peerService_->SourcesWanted();
  const uint32_t pause = serverRetryPauseMs_.load();
  LogEvent("[EVENT]: Thread(0x%x) no source for block-%d,try the servers again in %ums.",
           platform::CurrentThreadId(), blockId.Value(), pause);
  if (stopEvent_.Wait(pause) == platform::WaitResult::kSignaled || stopFlag_.load()) {
    return true;  // the outer loop sees the stop flag
  }
  std::lock_guard<std::mutex> guard(restoreMutex_);
  CSortedPeerList& peers = peerService_->SortedPeers();
  bool restored = false;
  for (const std::string& url : serverUrls_) {
    if (peerService_->ServerDropped(url)) continue;
    if (!peers.Contains(PeerRecord::FromUrl(url))) {
      peerService_->AddServer(url);
      restored = true;
      LogEvent("[EVENT]: Server '%s' is back in the peer list.", url.c_str());
    }
  }
  // Once per round of failures (the other threads that waited find the servers back):
  // a server that keeps refusing is asked less and less often.
  if (restored) serverRetryPauseMs_.store(std::min(pause * 2, kMaxServerRetryPauseMs));
  return true;
}

bool CP2SPTask::WaitWhileAwaitingCheck(BlockId blockId) {
  std::unique_lock<std::mutex> lock(checkMutex_);
  bool waited = false;
  while (awaitingCheck_.count(blockId) != 0 && !stopFlag_.load()) {
    waited = true;
    checkDone_.wait_for(lock, std::chrono::milliseconds(kCommitWaitMs));
  }
  return waited;
}

void CP2SPTask::CheckDone(BlockId blockId) {
  {
    std::lock_guard<std::mutex> guard(checkMutex_);
    auto found = awaitingCheck_.find(blockId);
    if (found != awaitingCheck_.end() && --found->second <= 0) awaitingCheck_.erase(found);
  }
  checkDone_.notify_all();
}

void CP2SPTask::Reserve(const BlockRecord& block, std::unique_ptr<char[]> data, int64_t length,
                        bool last, const PeerRecord& source, std::string digest) {
  if (last) {
    // Counted before the commit thread can see the reservation.
    std::lock_guard<std::mutex> guard(checkMutex_);
    ++awaitingCheck_[block.blockId];
  }
  BlockData reserved;
  reserved.block = block;
  reserved.data = std::move(data);
  reserved.length = length;
  reserved.last = last;
  reserved.digest = std::move(digest);
  reserved.threadId = platform::CurrentThreadId();
  reserved.source = source;
  if (!commitQueue_.Push(std::move(reserved))) {
    // Stopped, or the commit thread is gone: nobody will check these bytes.
    if (last) CheckDone(block.blockId);
    return;
  }
  LogTrace("[INFO]: Thread(0x%x) reserve %lld bytes data for block-%d,current downloaded size:%lld.",
           platform::CurrentThreadId(), AsLL(length), block.blockId.Value(),
           AsLL(block.downloadedSize));
}

void CP2SPTask::CommitThread() {
  const uint32_t threadId = platform::CurrentThreadId();
  LogEvent("[INFO]: Thread-0x%x for %s is startup!", threadId, "commit-block-data");
  try {
    std::vector<BlockData> pending;
    while (!stopFlag_.load() && !progress_->IsFinished() &&
           progress_->TaskResult() == CP2SPTaskProgress::kRunning) {
      if (!commitQueue_.PopAll(pending, std::chrono::milliseconds(kCommitWaitMs))) continue;
      int64_t taken = 0;
      for (const BlockData& item : pending) taken += item.length;
      CommitPending(pending);
      pending.clear();
      commitQueue_.Release(taken);
    }
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Thread(0x%x) for block data commit failed:%s", threadId, e.what());
  } catch (...) {
    LogEvent("[EXCEPTION]: Thread(0x%x) for block data commit failed!", threadId);
  }
  LogEvent("[INFO]: Thread(0x%x) for block data commit will exit as request!", threadId);
  commitExited_.store(true);
  commitQueue_.Close();
  commitExitEvent_.Set();
  WakeShareThread();
}

void CP2SPTask::CommitPending(std::vector<BlockData>& pending) {
  const uint32_t threadId = platform::CurrentThreadId();
  for (BlockData& item : pending) {
    CommitOne(item, threadId);
    if (item.last) CheckDone(item.block.blockId);
  }
}

void CP2SPTask::CommitOne(BlockData& item, uint32_t threadId) {
  {
    BlockRecord& block = item.block;
    if (progress_->IsBlockFinished(block.blockId)) {
      LogException("[EXCEPTION]: Ignore block-%d data commit,because it has been finished,continue.",
                   block.blockId.Value());
      return;
    }
    if (item.last) {
      block.verified = item.digest.empty()
                           ? progress_->VerifyBlockData(block, item.data.get(), item.length)
                           : progress_->CheckBlockDigest(block, item.digest);
      if (!block.verified) {
        block.verifyFailures += 1;
        block.downloadedSize = 0;
        progress_->ThrowBackBlock(block, true);
        LogEvent("[ERROR]: Thread(0x%x) block-%d reserved by thread(0x%x) md5 verify failed,roll "
                 "back!",
                 threadId, block.blockId.Value(), item.threadId);
        peerService_->ReportBadBlock(item.source);
        return;
      }
      peerService_->ReportGoodBlock(item.source);
      LogEvent("[INFO]: Thread(0x%x) block-%d reserved by thread(0x%x) md5 verify ok,commit!",
               threadId, block.blockId.Value(), item.threadId);
    }
    if (item.data) {
      if (!progress_->CommitBlockData(block, item.data.get(), item.length)) {
        LogEvent("[ERROR]: Commit block-%d data to file failed!", block.blockId.Value());
      }
      item.data.reset();
    }
    if (item.last) {
      {
        std::lock_guard<std::mutex> lock(preshareMutex_);
        preshareQueue_.push_back(block.blockId);
        LogTrace("[INFO]: Preshare block-%d.", block.blockId.Value());
      }
      shareWake_.notify_all();
    }
  }
}

void CP2SPTask::ShareThread() {
  const uint32_t threadId = platform::CurrentThreadId();
  LogEvent("[INFO]: Thread-0x%x for %s is startup!", threadId, "share-block-data");
  try {
    while (!stopFlag_.load() && !commitExited_.load()) {
      ShareOnce();
      if (stopEvent_.Wait(kShareGapMs) == platform::WaitResult::kSignaled) continue;
      std::unique_lock<std::mutex> lock(preshareMutex_);
      shareWake_.wait_for(lock, std::chrono::milliseconds(kShareIntervalMs - kShareGapMs), [&] {
        return stopFlag_.load() || commitExited_.load() || !preshareQueue_.empty();
      });
    }
    // A task that ended (finished, or failed for good) tells what it holds before the
    // thread goes, also when it is stopped right after its last commit: peers must hear
    // of the last blocks. A task stopped in the middle keeps its stop quick.
    if (commitExited_.load() || progress_->TaskResult() == CP2SPTaskProgress::kFinished) {
      ShareOnce();
      if (progress_->TaskResult() == CP2SPTaskProgress::kFinished) {
        // The whole file: no list of blocks.
        ShareAnnouncer().Announce(progress_->FileMD5(), {});
      }
      LogEvent(
          "[INFO]: Thread(0x%x) for block data share will exit,because block data write service "
          "is exit!",
          threadId);
      return;
    }
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Thread(0x%x) for block data share failed:%s", threadId, e.what());
    return;
  } catch (...) {
    LogEvent("[EXCEPTION]: Thread(0x%x) for block data share failed!", threadId);
    return;
  }
  LogEvent("[INFO]: Thread(0x%x) for block data share will exit as request!", threadId);
}

void CP2SPTask::WakeShareThread() {
  {
    // Under the lock, so the share thread cannot miss it between its look and its wait.
    std::lock_guard<std::mutex> lock(preshareMutex_);
  }
  shareWake_.notify_all();
}

void CP2SPTask::ShareOnce() {
  std::vector<BlockId> blocks;
  {
    std::lock_guard<std::mutex> lock(preshareMutex_);
    blocks.swap(preshareQueue_);
  }
  if (blocks.empty()) return;
  ShareAnnouncer().Announce(progress_->FileMD5(), blocks);
}
