// Ranged reads from a download server through the system's internet library
// (libcurl here); the peer services measure a server's speed with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net_request.h"
#include "http/http_session_base.h"

class CHttpSessionOnWINET : public CHttpSessionBase {
 public:
  // Reading stops after this long when measuring speed.
  static constexpr uint64_t kMeasureMs = 3000;

  explicit CHttpSessionOnWINET(std::string url);
  ~CHttpSessionOnWINET() override;

  // Bytes per second of the file's first seconds (read in 1024-byte pieces for up to
  // kMeasureMs, or until a read fails); 0 when nothing could be read.
  uint64_t MeasureSpeed(const std::string& fileId);

  // The server message of the last open, decoded; empty when there was none.
  const std::string& MessageText() const { return messageText_; }

 protected:
  bool Open(int64_t offset) override;
  int Receive(char* buffer, int length) override;
  void CloseBody() override { CloseRequest(); }

 private:
  struct Transfer;
  // kAnswered: a response the request helper judges (a proxy's demand for
  // credentials, a server message).
  enum class SendResult { kOk, kAnswered, kFailed };

  void CloseRequest();
  bool Connect();
  bool AddRequestHeaders();
  SendResult Send();

  std::unique_ptr<Transfer> transfer_;
  std::string messageText_;
  NetResponse lastResponse_;
};

// `bytes` read in `elapsedMs` as bytes per second; a time below one millisecond
// counts as one.
uint64_t BytesPerSecond(uint64_t bytes, uint64_t elapsedMs);
