#include "http/http_sock_downloader.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/launch_records.h"
#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/server_message.h"
#include "common/session_cookie.h"
#include "common/text.h"
#include "http/error_message.h"
#include "http/gzip.h"
#include "http/host_mng.h"
#include "http/proxy_use.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// The "offset" query parameter: where this file starts inside the file the server
// holds. 0 when absent.
int64_t OffsetParameter(const std::string& url) {
  size_t question = url.find('?');
  if (question == std::string::npos) return 0;
  std::string_view query(url);
  query.remove_prefix(question + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    size_t eq = item.find('=');
    if (item.substr(0, eq) == "offset") {
      std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
      return std::strtoll(value.c_str(), nullptr, 10);
    }
  }
  return 0;
}

int64_t FileLength(const std::string& path) {
  return static_cast<int64_t>(platform::FileSize(path).value_or(0));
}

// Copies `from` over `to`; false with LastError set.
bool CopyFileOver(const std::string& from, const std::string& to) {
  platform::File in;
  platform::File out;
  if (!in.Open(from, platform::File::Mode::kRead) ||
      !out.Open(to, platform::File::Mode::kCreateTruncate)) {
    return false;
  }
  char buffer[65536];
  for (;;) {
    long n = in.Read(buffer, sizeof(buffer));
    if (n < 0) return false;
    if (n == 0) return true;
    if (!out.Write(std::string_view(buffer, static_cast<size_t>(n)))) return false;
  }
}

}  // namespace

CHttpSockDownloader::CHttpSockDownloader(DownloadTask* task)
    : task_(task),
      expectedSize_(std::max<int64_t>(task->totalSize.load(), 0)),
      finalSize_(expectedSize_),
      rangeHeaderEnabled_(CLiveConf::EnableHttpRangeHeader()),
      hosts_(&CHostMng::Instance()) {}

CHttpSockDownloader::~CHttpSockDownloader() {
  std::lock_guard<std::mutex> guard(socketLock_);
  socket_.reset();
}

void CHttpSockDownloader::ReplaceSocket() {
  std::lock_guard<std::mutex> guard(socketLock_);
  socket_ = std::make_unique<CHttpSocket>();
  // Program files come one after another from the same servers: a file read to its
  // end leaves its connection for the next.
  socket_->SetKeepAlive(true);
}

void CHttpSockDownloader::ResetDownloaded() {
  task_->downloadedSize = 0;
  task_->lastSavedSize = 0;
}

int CHttpSockDownloader::Download() {
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& url : task_->urls) {
      if (CheckComplete()) return kComplete;
      if (task_->cancel != 0) return kStopped;
      currentUrl_ = url;
      if (!hosts_->IsSpecificHost(url)) continue;

      ReplaceSocket();
      socket_->SetReceiveTimeout(receiveTimeoutMs_);
      socket_->SetHeadDeadline(headDeadlineMs_);
      LogEvent("[INFO]: Set http socket receive timeout as 1 second.");

      if (task_->memoryMode) {
        // A memory download always starts afresh, so it asks from byte 0.
        if (!task_->memoryBuffer) task_->downloadedSize = 0;
      } else {
        ResumeFromDownloadFile();
        if (CheckComplete()) return kComplete;
      }

      int opened = OpenHttpSession();
      if (opened == kOpenStop) return kStopped;
      if (opened == kOpenNextUrl) continue;

      if (probe_) {
        // The file is all here; the answer was needed only for its content encoding,
        // and its size says nothing about the file's.
        bool gzip = socket_->IsGzipEncoded();
        socket_->Close();
        if (!Finish(gzip)) continue;
        complete_ = true;
        return kComplete;
      }
      if (!CheckRangeAnswer() || !HandleResponse()) continue;
      if (CheckComplete()) return kComplete;
      int received = task_->memoryMode ? ReceiveToMemory() : ReceiveToFile();
      if (received >= 0) return received;
    }
  }
  return kFailed;
}

void CHttpSockDownloader::ResumeFromDownloadFile() {
  int64_t downloaded = task_->downloadedSize;
  // A size that reached the expected one belongs to a finished file, which the
  // finishing step may already have unpacked in place.
  if (downloaded >= expectedSize_ && expectedSize_ != 0) return;
  // Without a known total the request asks from byte 0, so nothing kept can be used.
  int64_t length = task_->totalSize > 0 ? FileLength(task_->downloadPath) : 0;
  if (length == 0 && platform::FileExists(task_->downloadPath)) {
    platform::RemoveFile(task_->downloadPath);
  }
  if (length == downloaded) return;
  LogException("[EXCEPTION]: Task('%s') downloaded size is exception: %lldB-%lldB,resolve it!",
               task_->name.c_str(), static_cast<long long>(length),
               static_cast<long long>(downloaded));
  task_->downloadedSize = length;
}

bool CHttpSockDownloader::CheckComplete() {
  if (expectedSize_ == 0) return false;
  int64_t downloaded = task_->downloadedSize;
  if (downloaded == expectedSize_) {
    if (task_->memoryMode) {
      LogEvent("[EVENT]: BreakPoint resume has not been supported in mem-download mode.");
      ResetDownloaded();
      complete_ = false;
      return false;
    }
    if (task_->downloadPath != task_->destinationPath &&
        platform::FileExists(task_->destinationPath) &&
        FileLength(task_->downloadPath) <= FileLength(task_->destinationPath)) {
      complete_ = true;
      return true;
    }
    return false;
  }
  if (downloaded > expectedSize_) {
    LogException("[EXCEPTION]: '%s' downloaded size(%lldB) is greater than total size(%lldB).",
                 task_->downloadPath.c_str(), static_cast<long long>(downloaded),
                 static_cast<long long>(expectedSize_));
    ResetDownloaded();
    complete_ = false;
    if (!task_->memoryMode) platform::RemoveFile(task_->downloadPath);
  }
  return false;
}

std::string CHttpSockDownloader::ByteRange() {
  int64_t total = task_->totalSize;
  int64_t downloaded = task_->downloadedSize;
  int64_t start = downloaded;
  int64_t end;
  probe_ = false;
  if (total <= 0) {
    end = -1;
  } else if (downloaded < total) {
    end = total - 1;
  } else {
    LogEvent("[INFO]: '%s' has been downloaded,Open http session is to get the file compress type.",
             task_->downloadPath.c_str());
    start = 0;
    end = 1;
    probe_ = true;
  }
  int64_t offset = OffsetParameter(currentUrl_);
  start += offset;
  end += offset;
  rangeOffset_ = offset;
  if (end >= start) {
    rangeFirst_ = start;
    rangeLast_ = end;
    return StrFormat("bytes=%lld-%lld", static_cast<long long>(start), static_cast<long long>(end));
  }
  rangeFirst_ = 0;
  rangeLast_ = -1;
  return StrFormat("bytes=%d-", 0);
}

bool CHttpSockDownloader::CheckRangeAnswer() {
  int status = socket_->GetStatusCode();
  if (status == 206) {
    ContentRange range;
    bool present = false;
    if (!socket_->GetContentRange(range, present)) {
      // A server that does not name its range is taken at its Content-Length, as the
      // download servers of this system answer; a range it names must be the one
      // asked for.
      if (!present) return true;
      LogEvent("[ERROR]: Malformed Content-Range from '%s'!", currentUrl_.c_str());
      return false;
    }
    bool startMatches = range.first == rangeFirst_;
    // A total other than the one known is the server's total-size conflict, which the
    // size check below repairs; otherwise the last byte must be the one asked for.
    bool otherTotal = range.total >= 0 && expectedSize_ != 0 &&
                      range.total - rangeOffset_ != expectedSize_;
    bool endMatches = rangeLast_ >= 0 ? range.last == rangeLast_ || otherTotal
                                      : range.total < 0 || range.last == range.total - 1;
    // Its length is the size check's business.
    if (startMatches && endMatches) return true;
    LogEvent("[ERROR]: Server answered bytes %lld-%lld/%lld to the range %lld-%lld of '%s'!",
             static_cast<long long>(range.first), static_cast<long long>(range.last),
             static_cast<long long>(range.total), static_cast<long long>(rangeFirst_),
             static_cast<long long>(rangeLast_), currentUrl_.c_str());
    return false;
  }
  if (rangeFirst_ == 0) return true;
  if (rangeOffset_ != 0) {
    // The whole file holds bytes in front of this one; the answer is no use.
    LogEvent("[ERROR]: Server sent the whole file to the range of '%s'!", currentUrl_.c_str());
    return false;
  }
  // The body starts at byte 0: appending it to the bytes kept would give neither file.
  LogEvent("[EXCEPTION]: Server ignored the range of '%s',download it again from byte 0.",
           currentUrl_.c_str());
  ResetDownloaded();
  if (!task_->memoryMode) platform::RemoveFile(task_->downloadPath);
  rangeFirst_ = 0;
  rangeLast_ = -1;
  return true;
}

bool CHttpSockDownloader::PrepareRequest(const std::string& range, const std::string* customTag) {
  if (!socket_->OpenRequest(currentUrl_, kHttpGet)) return false;
  for (const auto& [name, value] : extraHeaders_) socket_->AddHeader(name, value);
  if (rangeHeaderEnabled_) socket_->AddHeader("Range", range);
  socket_->AddHeader("ktrange", range);
  const AuthInfo* auth = GlobalAuthInfo();
  socket_->AddHeader("lockNumber", auth != nullptr ? FieldText(auth->lockNumber) : std::string());
  socket_->AddHeader("ktSessionId", SessionCookies().GetSessionId());
  socket_->AddHeader("ktTag", "Snts");
  if (customTag != nullptr) socket_->AddHeader("KTCustomTag", *customTag);
  auto specific = extraHeaders_.find("ktSessionId");
  if (specific != extraHeaders_.end() && !specific->second.empty()) {
    LogEvent("[EVENT]: Use specific sessionID for download operation!");
  }
  return true;
}

int CHttpSockDownloader::OpenHttpSession() {
  if (!socket_) return kOpenNoRequest;
  ApplySystemProxy(socket_.get());
  const std::string range = ByteRange();
  if (!PrepareRequest(range, nullptr)) return kOpenNoRequest;
  socket_->SendRequest();
  CNetRequest request(CNetRequest::Messages::kDownload, currentUrl_);
  for (;;) {
    if (!socket_->HasResponseHead()) return kOpenNextUrl;
    const int status = socket_->GetStatusCode();
    std::string message;
    if (status >= 200 && status <= 299 && PickupErrorMessage(socket_->GetResponseHead(), message)) {
      LogEvent("[ERROR]: OpenHttpSession('%s') failed!\nRequest header:\n%s", currentUrl_.c_str(),
               socket_->RequestTextForLog().c_str());
    }
    switch (request.Judge(ResponseOf(*socket_, message))) {
      case NetVerdict::kGiveUp:
        return kOpenStop;
      case NetVerdict::kRetry:
        if (request.MessageHandled()) {
          if (!PrepareRequest(range, &request.RetransferHeader())) return kOpenNoRequest;
        } else {
          ApplySystemProxy(socket_.get());  // the credentials the user just gave
        }
        socket_->SendRequest();
        continue;
      case NetVerdict::kGoOn:
        break;
    }
    if (status < 200 || status > 299) return kOpenNextUrl;
    return kOpenOk;
  }
}

bool CHttpSockDownloader::HandleResponse() {
  int64_t length = socket_->GetContentLength();
  if (socket_->IsChunked() && expectedSize_ > task_->downloadedSize) {
    // The chunks carry what is left; the receive checks that they do.
    length = expectedSize_ - task_->downloadedSize;
  }
  if (length <= 0) {
    LogEvent("[ERROR]: Get content length on CHttpSockDownloader::HandleResponse() failed!");
    return false;
  }
  int64_t reported = task_->downloadedSize + length;
  if (expectedSize_ == 0) {
    expectedSize_ = finalSize_ = reported;
    task_->totalSize = reported;
  }
  if (reported > expectedSize_) {
    LogEvent(
        "[EXCEPTION]: File total size is exception！App server：%lldB,File server:%lldB.Try to "
        "fix it!",
        static_cast<long long>(expectedSize_), static_cast<long long>(reported));
    ResetDownloaded();
    expectedSize_ = finalSize_ = reported;
    task_->totalSize = reported;
    // Starting again at byte 0 means the bytes kept so far go too; appending the new
    // file's start to them would give neither file.
    if (!task_->memoryMode) platform::RemoveFile(task_->downloadPath);
  }
  int64_t left = expectedSize_ - task_->downloadedSize;
  if (length < left) {
    LogEvent(
        "[EXCEPTION]: File left size is greater than content length!\r\nFile size is "
        "%lldB,downloaded size is %lldB,content length is %lldB.",
        static_cast<long long>(expectedSize_), static_cast<long long>(task_->downloadedSize.load()),
        static_cast<long long>(length));
    return false;
  }
  return true;
}

int CHttpSockDownloader::ReceiveToFile() {
  int64_t downloaded = task_->downloadedSize;
  if (downloaded < expectedSize_) {
    platform::File file;
    if (!file.Open(task_->downloadPath, platform::File::Mode::kAppend)) {
      LogException("[EXCEPTION]: OpenFile('%s') failed!Error code:%d.", task_->downloadPath.c_str(),
                   platform::LastError());
      platform::SleepMs(1000);
      return kStopped;
    }
    int64_t length = FileLength(task_->downloadPath);
    if (length != downloaded) {
      LogException("[EXCEPTION]: Task('%s') downloaded size is exception: %lldB-%lldB,resolve it!",
                   task_->name.c_str(), static_cast<long long>(length),
                   static_cast<long long>(downloaded));
      downloaded = length;
      task_->downloadedSize = downloaded;
    }
    LogEvent("[INFO]: Task('%s') downloaded size is:%lldB,total size is:%lldB.",
             task_->name.c_str(), static_cast<long long>(downloaded),
             static_cast<long long>(expectedSize_));
    // Received into the gather buffer, written in pieces of up to kWriteGather bytes:
    // few system calls, and the file still only grows by whole received bytes
    // in their order, so what is on disk after a crash is a prefix of the file and
    // resuming by its length stays right. downloadedSize counts what has arrived, so
    // a slow line shows progress before its first piece is written; it falls back to
    // what is on disk when the receiving ends.
    std::unique_ptr<char[]> gather(new char[kWriteGather]);
    int64_t gathered = 0;
    bool writeFailed = false;
    auto flush = [&] {
      if (gathered == 0) return true;
      if (!file.Write(std::string_view(gather.get(), static_cast<size_t>(gathered)))) {
        LogException("[EXCEPTION]: WriteFile('%s') failed!Error code:%d.",
                     task_->downloadPath.c_str(), platform::LastError());
        writeFailed = true;
        return false;
      }
      downloaded += gathered;
      gathered = 0;
      task_->downloadedSize = downloaded;
      return true;
    };
    while (downloaded + gathered < expectedSize_) {
      int received = socket_->Recv(gather.get() + gathered, static_cast<int>(kWriteGather - gathered));
      if (received <= 0) break;
      int64_t keep = received;
      if (keep > expectedSize_ - downloaded - gathered) {
        // Only the bytes the file lacks are written; the rest would make it too long.
        LogEvent(
            "[EXCEPTION]: Server has sent some unexpected data while httpsocket "
            "downloading,truncate them.");
        keep = expectedSize_ - downloaded - gathered;
      }
      gathered += keep;
      task_->downloadedSize = downloaded + gathered;
      const bool whole = downloaded + gathered == expectedSize_;
      if ((whole || task_->cancel != 0 || kWriteGather - gathered < kMinReceiveRoom) && !flush()) {
        break;
      }
      if (whole) {
        LogEvent("[EVENT]: Task('%s') downloaded complete.", task_->name.c_str());
        break;
      }
      if (task_->cancel != 0) {
        LogEvent("[EVENT]: Task('%s') will exit as request.", task_->name.c_str());
        break;
      }
    }
    // What arrived before the connection failed is right and kept.
    if (!writeFailed) flush();
    task_->downloadedSize = downloaded;
    file.Close();
  }
  if (downloaded == expectedSize_) {
    if (!Finish(socket_->IsGzipEncoded())) return kFailed;
    task_->downloadedSize = downloaded;
    complete_ = true;
    return kComplete;
  }
  if (task_->cancel != 0) return kStopped;
  LogEvent(
      "[ERROR]: HttpSocket downloading has been interrupted unexpectedly!Downloaded size is "
      "%lldB,file size is %lldB.",
      static_cast<long long>(downloaded), static_cast<long long>(expectedSize_));
  return kFailed;
}

int CHttpSockDownloader::ReceiveToMemory() {
  // Memory mode never resumes: every attempt fills a fresh buffer. It grows with the
  // bytes that arrive, so a server that claims gigabytes and sends ten costs ten.
  // A body larger than what memory mode may hold is refused before it is received.
  if (static_cast<uint64_t>(expectedSize_) > UnpackLimit()) {
    LogEvent("[ERROR]: HttpSocket answer of %lldB is too large to be kept in memory(%lluB).",
             static_cast<long long>(expectedSize_), static_cast<unsigned long long>(UnpackLimit()));
    task_->downloadedSize = 0;
    return kFailed;
  }
  std::vector<unsigned char>& buffer = task_->memoryBuffer.emplace();
  buffer.reserve(static_cast<size_t>(std::min(expectedSize_ + 1, kInitialMemoryReserve)));
  task_->downloadedSize = 0;
  int64_t downloaded = 0;
  unsigned char piece[kPieceSize];
  while (downloaded < expectedSize_) {
    int64_t want = std::min(kPieceSize, expectedSize_ - downloaded);
    int received = socket_->Recv(piece, static_cast<int>(want));
    if (received <= 0) break;
    buffer.insert(buffer.end(), piece, piece + received);
    downloaded += received;
    task_->downloadedSize = downloaded;
    if (task_->cancel != 0) {
      LogTrace("[INFO]: HttpSocket downloading has been canceled by user.");
      break;
    }
  }
  if (downloaded == expectedSize_) {
    if (socket_->IsGzipEncoded()) {
      std::vector<unsigned char> unpacked;
      if (!InflateGzip(buffer.data(), buffer.size(), unpacked, UnpackLimit())) {
        LogEvent("[ERROR]: zlib_inflate() failed!");
        ResetDownloaded();
        return kFailed;
      }
      finalSize_ = static_cast<int64_t>(unpacked.size());
      task_->memoryBuffer = std::move(unpacked);
    } else {
      // Callers may read the buffer as text: one zero byte follows the file.
      buffer.push_back(0);
    }
    task_->downloadedSize = downloaded;
    complete_ = true;
    return kComplete;
  }
  if (task_->cancel != 0) return kStopped;
  task_->downloadedSize = 0;
  LogEvent(
      "[ERROR]: HttpSocket downloading has been interrupted unexpectedly!Downloaded size is "
      "%lldB,file size is %lldB.",
      static_cast<long long>(downloaded), static_cast<long long>(expectedSize_));
  return kFailed;
}

uint64_t CHttpSockDownloader::UnpackLimit() const {
  if (task_->unpackedSize > 0) return static_cast<uint64_t>(task_->unpackedSize);
  return task_->memoryMode ? kDefaultMemoryUnpackLimit : kDefaultUnpackLimit;
}

bool CHttpSockDownloader::Finish(bool gzip) {
  const std::string& source = task_->downloadPath;
  const std::string& destination = task_->destinationPath;
  if (gzip) {
    const std::string& target = task_->copyToDestination ? destination : source;
    if (!DepressFileWithGzip(source, target, task_->deleteDownloadFile, UnpackLimit())) {
      LogEvent("[ERROR]: DepressFileWithGzip('%s',%s) failed!", source.c_str(),
               destination.c_str());
      ResetDownloaded();
      if (!platform::RemoveFile(source)) {
        LogEvent("[ERROR]: DeleteFile('%s') failed!Error code:%d.", source.c_str(),
                 platform::LastError());
      }
      return false;
    }
    finalSize_ = FileLength(target);
    return true;
  }
  if (!task_->copyToDestination || source == destination) return true;
  if (!CopyFileOver(source, destination)) {
    LogEvent("[ERROR]: CopyFile('%s','%s') failed!Error code:%d.", source.c_str(),
             destination.c_str(), platform::LastError());
    return false;
  }
  if (task_->deleteDownloadFile && !platform::RemoveFile(source)) {
    LogEvent("[ERROR]: DeleteFile('%s') failed!Error code:%d.", source.c_str(),
             platform::LastError());
  }
  return true;
}
