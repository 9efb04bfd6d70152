#include "http/http_session_base.h"

#include <algorithm>

#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/text.h"

CHttpSessionBase::CHttpSessionBase(std::string url)
    : url_(std::move(url)), rangeHeaderEnabled_(CLiveConf::EnableHttpRangeHeader()) {}

NetRead CHttpSessionBase::Read(const std::string& /*fileId*/, char* buffer, int room, int64_t offset,
                           int count, bool keepReading) {
  int length = std::min(room, count);
  if (open_ && keepReading && answerEnd_ >= 0 && streamAt_ >= answerEnd_) {
    // The bounded answer has been read to its end: the stream goes on with a request
    // for what follows, on the connection that answer left free.
    CloseBody();
    offset = streamAt_;
    keepReading = false;
  }
  if (!open_ || !keepReading) {
    if (!Open(offset)) return NetRead::Failed();
    if (offset > 0 && openStatus_ == 200) {
      // The body starts at byte 0, not at `offset`: it must not be taken as the range.
      if (!rangeHeaderEnabled_) {
        LogEvent("[ERROR]: Server('%s') ignored the range request, ask again with the Range header.",
                 url_.c_str());
        rangeHeaderEnabled_ = true;
        if (!Open(offset)) return NetRead::Failed();
      }
      if (openStatus_ == 200) {
        LogEvent("[ERROR]: Server('%s') can not serve ranges of the file, it is not used any more.",
                 url_.c_str());
        CloseBody();
        return NetRead::Unusable();
      }
    }
    streamAt_ = offset;
  }
  const int received = Receive(buffer, length);
  if (received > 0) streamAt_ += received;
  return NetRead::FromCount(received);
}

void CHttpSessionBase::SetRequestHeader(const std::string& name, const std::string& value) {
  headers_[name] = value;
}

void CHttpSessionBase::SetRangeHeaders(int64_t offset, const char* rangeName) {
  answerEnd_ = readAheadEnd_ > offset ? readAheadEnd_ : -1;
  std::string range =
      answerEnd_ > offset
          ? StrFormat("bytes=%lld-%lld", static_cast<long long>(offset), static_cast<long long>(answerEnd_ - 1))
          : StrFormat("bytes=%lld-", static_cast<long long>(offset));
  headers_["ktrange"] = range;
  if (rangeHeaderEnabled_) headers_[rangeName] = range;
}
