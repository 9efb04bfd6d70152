// What the two HTTP sessions share: the URL, the open flag, the extra request headers
// with the range headers among them, and the header a server message asks to send
// back. Both open through CNetRequest: a server message that the handler declines is
// answered by reopening, up to CNetRequest::kMaxDeclinedMessages times; a declined
// account message asks the application to end the process.
//
// A session told how far its caller will read in order (AllowReadAhead) asks for
// exactly that range ("bytes=<first>-<last>"), so the connection serves the next
// request once the answer is read; otherwise it asks from the offset to the end of the
// file. Reading on past the end of a bounded answer asks for what follows.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/net_request.h"
#include "netsession/net_session.h"

class CHttpSessionBase : public INetSession {
 public:
  static constexpr int kMaxDeclinedMessages = CNetRequest::kMaxDeclinedMessages;

  explicit CHttpSessionBase(std::string url);

  // The file id is not used: the URL names the file. A server that answers a range
  // from `offset` > 0 with 200 (the whole file from its first byte) is asked once more
  // with the standard Range header; when it still answers 200 the read is
  // NetRead::Unusable and nothing of that body is taken.
  NetRead Read(const std::string& fileId, char* buffer, int room, int64_t offset, int count,
           bool keepReading) override;
  // The next request reaches up to `end` (exclusive) when that lies beyond its offset.
  void AllowReadAhead(int64_t end) override { readAheadEnd_ = end; }

  // Sets a header of every later request; a header set twice keeps the last value.
  void SetRequestHeader(const std::string& name, const std::string& value);
  const std::map<std::string, std::string>& RequestHeaders() const { return headers_; }
  // Whether the standard range header goes out beside ktrange; by default the
  // updater's live.conf decides.
  void SetRangeHeaderEnabled(bool enabled) { rangeHeaderEnabled_ = enabled; }
  const std::string& Url() const { return url_; }
  bool IsOpen() const { return open_; }
  const std::string& RetransferHeader() const { return retransferHeader_; }

 protected:
  // Sends the request for the range from `offset` and reads the response head; true
  // when the body can be read.
  virtual bool Open(int64_t offset) = 0;
  // One receive from the open body: the count, 0 at its end, negative on failure.
  virtual int Receive(char* buffer, int length) = 0;
  // Drops the open answer without reading the rest of its body.
  virtual void CloseBody() = 0;

  // Sets ktrange and, when enabled, `rangeName` to "bytes=<offset>-", or to
  // "bytes=<offset>-<last>" up to the read-ahead end.
  void SetRangeHeaders(int64_t offset, const char* rangeName);

  std::string url_;
  bool open_ = false;
  // The status of the answer an Open accepted (2xx).
  int openStatus_ = 0;
  std::map<std::string, std::string> headers_;
  std::string retransferHeader_;
  bool rangeHeaderEnabled_;
  int64_t readAheadEnd_ = -1;
  // The file offset the open answer delivers next, and where it ends (exclusive; -1:
  // at the end of the file).
  int64_t streamAt_ = 0;
  int64_t answerEnd_ = -1;
};
