#include "http/http_session_base.h"

#include <algorithm>

#include "common/live_conf.h"
#include "common/text.h"

CHttpSessionBase::CHttpSessionBase(std::string url)
    : url_(std::move(url)), rangeHeaderEnabled_(CLiveConf::EnableHttpRangeHeader()) {}

NetRead CHttpSessionBase::Read(const std::string& /*fileId*/, char* buffer, int room, int64_t offset,
                           int count, bool keepReading) {
  int length = std::min(room, count);
  if (!open_ || !keepReading) {
    if (!Open(offset)) return NetRead::Failed();
  }
  return NetRead::FromCount(Receive(buffer, length));
}

void CHttpSessionBase::SetRequestHeader(const std::string& name, const std::string& value) {
  headers_[name] = value;
}

void CHttpSessionBase::SetRangeHeaders(int64_t offset, const char* rangeName) {
  std::string range = StrFormat("bytes=%lld-", static_cast<long long>(offset));
  headers_["ktrange"] = range;
  if (rangeHeaderEnabled_) headers_[rangeName] = range;
}
