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
  // A body that brings nothing for this long ends the attempt.
  static constexpr int kReceiveTimeoutMs = 60000;
  // The whole response head must arrive within this time.
  static constexpr int kHeadDeadlineMs = 60000;
  // The receive unit of a download into memory.
  static constexpr int64_t kPieceSize = 1024;
  // Received bytes are gathered up to this many before they are written to the file.
  static constexpr int64_t kWriteGather = 64 * 1024;
  // A download into a file receives into what is left of the gather buffer, as much as
  // the socket has (TCP delivers a stream: the unit is ours alone); the buffer is
  // written once less than this is left, so no receive is made for a few bytes.
  static constexpr int64_t kMinReceiveRoom = 16 * 1024;
  // A memory download starts with room for this much and grows with what arrives,
  // so a claimed size costs nothing until its bytes are here.
  static constexpr int64_t kInitialMemoryReserve = 64 * 1024;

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
  // Time limits of later attempts (kReceiveTimeoutMs, kHeadDeadlineMs by default).
  void SetReceiveTimeout(int milliseconds) { receiveTimeoutMs_ = milliseconds; }
  void SetHeadDeadline(int milliseconds) { headDeadlineMs_ = milliseconds; }

  int64_t ExpectedSize() const { return expectedSize_; }
  int64_t FinalSize() const { return finalSize_; }
  bool IsComplete() const { return complete_; }

 private:
  enum OpenResult { kOpenStop = 0, kOpenOk = 1, kOpenNextUrl = -1, kOpenNoRequest = -2 };

  void ReplaceSocket();
  // Makes the downloaded size agree with the download file before a range is asked
  // for, so the bytes that arrive are appended exactly where they belong.
  void ResumeFromDownloadFile();
  bool CheckComplete();
  // The range value of the next request; remembers its first and last byte.
  std::string ByteRange();
  // Whether the answer is for the range asked: a 206 must name it in Content-Range,
  // a 200 sends the whole file, which then starts again at byte 0. False: next URL.
  bool CheckRangeAnswer();
  bool PrepareRequest(const std::string& range, const std::string* customTag);
  int OpenHttpSession();
  // The size check of a response against what is already here; false: next URL.
  bool HandleResponse();
  int ReceiveToFile();
  int ReceiveToMemory();
  bool Finish(bool gzip);
  // Unpacking stops with an error beyond this many bytes.
  uint64_t UnpackLimit() const;
  void ResetDownloaded();

  DownloadTask* task_;
  std::string currentUrl_;
  std::map<std::string, std::string> extraHeaders_;
  std::unique_ptr<CHttpSocket> socket_;
  std::mutex socketLock_;  // guards replacing and destroying socket_
  bool complete_ = false;
  int64_t expectedSize_;
  int64_t finalSize_;
  // The last range asked only for the content encoding of a complete file.
  bool probe_ = false;
  // First and last byte (-1: to the end) of the last range asked, in the server's file.
  int64_t rangeFirst_ = 0;
  int64_t rangeLast_ = -1;
  int64_t rangeOffset_ = 0;
  int receiveTimeoutMs_ = kReceiveTimeoutMs;
  int headDeadlineMs_ = kHeadDeadlineMs;
  bool rangeHeaderEnabled_;
  const CHostMng* hosts_;
};
