// Downloads one file described by a DownloadTask over the socket client: tries the
// task's URLs in turn, asks for the missing byte range with the download header set,
// appends what arrives to the download file (or to memory), repairs its size
// bookkeeping when the server disagrees, and finally copies or unpacks the result to
// the destination. A later attempt resumes from the download file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/download_task.h"
#include "http/http_socket.h"

class CHostMng;

class CHttpSockDownloader {
 public:
  // Download results.
  static constexpr int kComplete = 1;
  static constexpr int kStopped = 0;  // cancelled, or a hard failure: do not retry now
  static constexpr int kFailed = -1;  // every URL failed three times: try again later

  static constexpr int kRounds = 3;
  static constexpr int kReceiveTimeoutMs = 60000;
  // Every piece is written through to the file, so a cut connection loses at most one.
  static constexpr uint32_t kPieceSize = 1024;

  explicit CHttpSockDownloader(DownloadTask* task);
  virtual ~CHttpSockDownloader();
  CHttpSockDownloader(const CHttpSockDownloader&) = delete;
  CHttpSockDownloader& operator=(const CHttpSockDownloader&) = delete;

  // kComplete, kStopped or kFailed.
  int Download();

  // Headers copied into every request, in name order.
  std::map<std::string, std::string>& ExtraHeaders() { return extraHeaders_; }
  // Whether the standard Range header goes out beside ktrange; by default the
  // updater's live.conf decides.
  void SetRangeHeaderEnabled(bool enabled) { rangeHeaderEnabled_ = enabled; }
  // The allowed download hosts; by default the updater's live.conf decides.
  void SetHostManager(const CHostMng* hosts) { hosts_ = hosts; }

  uint32_t ExpectedSize() const { return expectedSize_; }
  uint32_t FinalSize() const { return finalSize_; }
  bool IsComplete() const { return complete_; }

 private:
  enum OpenResult { kOpenStop = 0, kOpenOk = 1, kOpenNextUrl = -1, kOpenNoRequest = -2 };

  void ReplaceSocket();
  // Makes the downloaded size agree with the download file before a range is asked
  // for, so the bytes that arrive are appended exactly where they belong.
  void ResumeFromDownloadFile();
  bool CheckComplete();
  std::string ByteRange();
  bool PrepareRequest(const std::string& range, const std::string* customTag);
  int OpenHttpSession();
  // The size check of a response against what is already here; false: next URL.
  bool HandleResponse();
  int ReceiveToFile();
  int ReceiveToMemory();
  bool Finish(bool gzip);
  void ResetDownloaded();

  DownloadTask* task_;
  std::string currentUrl_;
  std::map<std::string, std::string> extraHeaders_;
  std::unique_ptr<CHttpSocket> socket_;
  std::mutex socketLock_;  // guards replacing and destroying socket_
  bool complete_ = false;
  uint32_t expectedSize_;
  uint32_t finalSize_;
  // The last range asked only for the content encoding of a complete file.
  bool probe_ = false;
  bool rangeHeaderEnabled_;
  const CHostMng* hosts_;
};
