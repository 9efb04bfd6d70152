/*
 * Implements the ranged session on libcurl. Each open builds a new easy handle inside its own
 * multi handle. Callbacks collect the final response head, the request head as sent, and body
 * bytes into a pending buffer. Send drives the multi handle only until the head of a response with
 * status 200 or above is in, and Receive drives it only until some body bytes wait, so the body is
 * pulled at the caller's pace. Open repeats connect, header setup and send while the request judge
 * asks for a retry after a proxy demand or a server message.
 */
#include "http/http_session_on_winet.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/log4c.h"
#include "common/session_cookie.h"
#include "common/url.h"
#include "http/error_message.h"
#include "http/http_head.h"
#include "http/http_socket.h"
#include "http/proxy_use.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

// What the system library would give up after: no connection within a minute, or a
// minute without a single byte.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kStallSeconds = 60;
// The error context of every request: one session, one context.
constexpr int kErrorContext = 1;

// curl_global_init is not thread-safe, so the first session constructed on any thread runs it, and
// any others wait on the once_flag.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

unsigned ThreadId() {
  return platform::CurrentThreadId();
}

}  // namespace

// One request on the library: the easy handle driven by a multi handle, so that the
// body can be pulled piece by piece like from a socket.
struct CHttpSessionOnWINET::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // Whether easy is attached to multi; the destructor must detach it before cleaning up either
  // handle.
  bool added = false;
  // The response head of the final response, as received.
  std::string responseHead;
  // Set when the blank line ends a head whose status is at least 200; an interim 1xx head leaves
  // it false.
  bool headDone = false;
  // The request head as sent.
  std::string requestHead;
  // Body bytes received but not yet read.
  std::string pending;
  // Bytes of pending before this index have already been handed to the reader.
  size_t pendingOffset = 0;
  // Set when the library reports the transfer done or the multi handle fails; result then holds
  // the outcome.
  bool finished = false;
  CURLcode result = CURLE_OK;

  // The order matters: easy is removed from multi before either is cleaned up, and the header
  // list, which the easy handle points at, is freed last.
  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    // When every pending byte has been read, the buffer restarts, so it does not grow over the
    // whole body; while unread bytes remain it keeps growing.
    if (transfer->pendingOffset == transfer->pending.size()) {
      transfer->pending.clear();
      transfer->pendingOffset = 0;
    }
    transfer->pending.append(data, size * count);
    // Returning any count other than size*count would make the library abort the transfer.
    return size * count;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    // A new status line starts a new head (after an interim 1xx answer).
    if (line.rfind("HTTP/", 0) == 0) {
      transfer->responseHead.clear();
      transfer->headDone = false;
    }
    transfer->responseHead.append(line);
    // The blank line ends a head. Only a status of 200 or more marks it final, so a 100 Continue
    // head is replaced when the next status line arrives.
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) transfer->headDone = true;
    }
    return size * count;
  }

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    // The outgoing head reaches this callback only because CURLOPT_VERBOSE is set; all other kinds
    // of debug data are ignored.
    if (type == CURLINFO_HEADER_OUT) {
      static_cast<Transfer*>(self)->requestHead.assign(data, size);
    }
    return 0;
  }

  // Lets the library work until `done` holds or the transfer ends.
  template <class Done>
  void Drive(Done done) {
    // Each round runs the library once and collects completion messages; otherwise it waits up to
    // one second for socket activity before checking again.
    while (!finished && !done()) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) {
        finished = true;
        result = CURLE_RECV_ERROR;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      if (finished || done()) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  size_t Available() const { return pending.size() - pendingOffset; }
};

// For example, 500000 bytes in 2000 ms give 500000 / 2000 * 1000 = 250000; an elapsed time of 0
// counts as 1 ms.
uint64_t BytesPerSecond(uint64_t bytes, uint64_t elapsedMs) {
  return bytes / std::max<uint64_t>(elapsedMs, 1) * 1000;
}

CHttpSessionOnWINET::CHttpSessionOnWINET(std::string url) : CHttpSessionBase(std::move(url)) {
  InitCurlOnce();
}

CHttpSessionOnWINET::~CHttpSessionOnWINET() = default;

void CHttpSessionOnWINET::CloseRequest() {
  transfer_.reset();
  open_ = false;
}

bool CHttpSessionOnWINET::Connect() {
  ParsedUrl parsed;
  if (!ParseUrl(url_, parsed)) {
    LogException(
        "[EXCEPTION]: Thread(0x%x) Catch exception when GetHttpConnection:%s! "
        "ErrorCode:%d,ErrorContext:%d.",
        ThreadId(), curl_easy_strerror(CURLE_URL_MALFORMAT), CURLE_URL_MALFORMAT, kErrorContext);
    return false;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->multi = curl_multi_init();
  transfer->easy = curl_easy_init();
  if (transfer->multi == nullptr || transfer->easy == nullptr) {
    LogException(
        "[EXCEPTION]: Thread(0x%x) Catch exception when OpenRequest:%s! "
        "ErrorCode:%d,ErrorContext:%d.",
        ThreadId(), curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY, kErrorContext);
    return false;
  }
  CURL* easy = transfer->easy;
  // The request goes to the server and port of the URL for its object, over TLS for an
  // https URL (verified as the socket client verifies: see common/tls_channel.h) and
  // over plain HTTP otherwise.
  const bool secure = parsed.scheme == "https";
  std::string target = std::string(secure ? "https://" : "http://") + parsed.host + ":" +
                       std::to_string(parsed.port) + parsed.object;
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  if (secure) {
    // TLS 1.2 or newer, with the peer certificate and the host name both checked; a configured CA
    // file replaces the library's default bundle.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = TlsCaFile();
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps the library from using signals for its timeouts, which matters when sessions run on
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // A speed below 1 byte per second for 60 seconds aborts the transfer; this is the stall limit
  // above.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  // The system proxy, and none otherwise (not the library's own environment lookup).
  const ProxyRoute route = CNetRequest::Proxy();
  const std::string proxy = route.use ? "http://" + route.text : "";
  // An empty string, not null, turns proxy use off, including proxies named in the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  ApplyStoredCredentialsToRequest(easy);
  // Reset for each connection, so the judge sees only this attempt's proxy facts and status.
  lastResponse_ = NetResponse();
  lastResponse_.viaProxy = route.use;
  lastResponse_.proxyCredentialsSent = route.use && !route.user.empty();
  transfer_ = std::move(transfer);
  // open_ is already true before sending; Open closes the request again when header setup or the
  // send fails.
  open_ = true;
  return true;
}

bool CHttpSessionOnWINET::AddRequestHeaders() {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& name, const std::string& value) {
    // The library drops a header written "Name: " with nothing after it; "Name;" is
    // how it sends one with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      LogEvent("[ERROR]: Add http request header(%s) failed!Error code:%d.",
               MaskSecretHeaders(name + ": " + value).c_str(), CURLE_OUT_OF_MEMORY);
      return false;
    }
    list = grown;
    return true;
  };
  bool ok = true;
  // Once an append fails, ok turns false and no further headers are added; the partial list is
  // freed below.
  for (const auto& [name, value] : headers_) ok = ok && add(name, value);
  ok = ok && add("user-Agent", "winet");
  if (!ok) {
    curl_slist_free_all(list);
    return false;
  }
  // From here the transfer owns the list and frees it on destruction; the easy handle only points
  // at it.
  transfer_->headers = list;
  curl_easy_setopt(transfer_->easy, CURLOPT_HTTPHEADER, list);
  return true;
}

CHttpSessionOnWINET::SendResult CHttpSessionOnWINET::Send() {
  Transfer& transfer = *transfer_;
  if (curl_multi_add_handle(transfer.multi, transfer.easy) != CURLM_OK) {
    LogException(
        "[EXCEPTION]: Thread(0x%x) Catch exception when SendRequest:%s! "
        "ErrorCode:%d,ErrorContext:%d.",
        ThreadId(), curl_easy_strerror(CURLE_FAILED_INIT), CURLE_FAILED_INIT, kErrorContext);
    return SendResult::kFailed;
  }
  transfer.added = true;
  // Only the head is awaited here; body bytes that arrive meanwhile stay in pending for Receive.
  transfer.Drive([&transfer] { return transfer.headDone; });
  if (!transfer.headDone) {
    // A transfer that ended cleanly without a final head is reported as having got nothing.
    CURLcode code = transfer.result != CURLE_OK ? transfer.result : CURLE_GOT_NOTHING;
    LogException(
        "[EXCEPTION]: Thread(0x%x) Catch exception when SendRequest:%s! "
        "ErrorCode:%d,ErrorContext:%d.",
        ThreadId(), curl_easy_strerror(code), code, kErrorContext);
    return SendResult::kFailed;
  }
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  std::string request = MaskSecretHeaders(transfer.requestHead);
  lastResponse_.headReceived = true;
  lastResponse_.status = static_cast<int>(status);
  lastResponse_.proxyAuthenticate =
      FindHeaderLine(transfer.responseHead, "Proxy-Authenticate").has_value();
  // A proxy authentication demand goes back to Open's judge instead of failing, so credentials can
  // be supplied and the request retried.
  if (IsProxyAuthDemand(lastResponse_)) return SendResult::kAnswered;
  if (status < 200 || status > 299) {
    LogException(
        "[EXCEPTION]: Thread(0x%x) recv unexpected response from server:%ld\nRequest "
        "header:%s.",
        ThreadId(), status, request.c_str());
    return SendResult::kFailed;
  }
  LogTrace("[INFO]: Read http response head ok!\nRequest header:%s", request.c_str());
  std::string message;
  // A 2xx answer that carries a server message also goes to the judge instead of being read as the
  // body.
  if (PickupErrorMessage(transfer.responseHead, message)) {
    messageText_ = message;
    lastResponse_.serverMessage = message;
    LogEvent("[ERROR]: Thread(0x%x) check response failed!\nRequest header:%s\nResponse info:%s",
             ThreadId(), request.c_str(), MaskSecretHeaders(transfer.responseHead).c_str());
    return SendResult::kAnswered;
  }
  return SendResult::kOk;
}

bool CHttpSessionOnWINET::Open(int64_t offset) {
  CNetRequest request(CNetRequest::Messages::kSession, url_);
  for (;;) {
    // Every attempt starts from a new handle; the previous transfer and its pending bytes are
    // discarded.
    if (open_) CloseRequest();
    messageText_.clear();
    if (!Connect()) return false;
    // These headers go into headers_ before the header list is built, because the list is a
    // snapshot of headers_ taken at that moment.
    SetRangeHeaders(offset, "range");
    SetRequestHeader("ktSessionId", SessionCookies().GetSessionId());
    SetRequestHeader("KTCustomTag", retransferHeader_);
    if (!AddRequestHeaders()) {
      CloseRequest();
      return false;
    }
    SendResult sent = Send();
    if (sent == SendResult::kOk) {
      // Only a 2xx answer without a message gets here; its status tells the base class whether the
      // range was honoured.
      openStatus_ = lastResponse_.status;
      return true;
    }
    CloseRequest();
    // kFailed ends the open; only kAnswered responses are judged.
    if (sent == SendResult::kFailed) return false;
    // The next request carries the new stored credentials or the retransfer header.
    if (request.Judge(lastResponse_) != NetVerdict::kRetry) return false;
    // The retransfer header is taken only when the judge handled a server message; after a proxy
    // retry it stays as it was.
    if (request.MessageHandled()) {
      retransferHeader_ = request.RetransferHeader();
      LogEvent("[INFO]: Thread(0x%x) retry after exception has been handled!", ThreadId());
    }
  }
}

int CHttpSessionOnWINET::Receive(char* buffer, int length) {
  // A zero or negative length counts as a failure, not as an empty read.
  if (!transfer_ || length <= 0) return -1;
  Transfer& transfer = *transfer_;
  // Drives until at least one byte waits or the transfer ends; buffered bytes are returned before
  // any error, so data received ahead of a failure is still delivered.
  transfer.Drive([&transfer] { return transfer.Available() > 0; });
  size_t available = transfer.Available();
  if (available > 0) {
    size_t count = std::min(available, static_cast<size_t>(length));
    std::memcpy(buffer, transfer.pending.data() + transfer.pendingOffset, count);
    transfer.pendingOffset += count;
    return static_cast<int>(count);
  }
  // With no bytes left, a failed transfer gives -1 and a completed one gives 0 for the end of the
  // body.
  if (transfer.result != CURLE_OK) {
    LogException(
        "[EXCEPTION]: Thread(0x%x) Catch exception when ReadFile:%s! "
        "ErrorCode:%d,ErrorContext:%d.",
        ThreadId(), curl_easy_strerror(transfer.result), transfer.result, kErrorContext);
    return -1;
  }
  return 0;
}

// The first call opens at offset 0 when nothing is open; later calls with keepReading continue
// that answer in 1024-byte pieces until the data ends or kMeasureMs pass.
uint64_t CHttpSessionOnWINET::MeasureSpeed(const std::string& fileId) {
  char piece[1024];
  uint64_t total = 0;
  uint64_t start = platform::TickCount64();
  for (;;) {
    const NetRead read = Read(fileId, piece, sizeof(piece), 0, sizeof(piece), true);
    if (!read.HasData()) break;
    total += static_cast<uint64_t>(read.count);
    if (platform::TickCount64() - start > kMeasureMs) break;
  }
  // No data at all, including a failed open, gives a speed of 0.
  if (total == 0) return 0;
  return BytesPerSecond(total, platform::TickCount64() - start);
}
