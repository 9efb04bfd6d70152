#include "http/http_session_base.h"

#include <algorithm>
#include <cstdlib>

#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/server_message.h"
#include "common/text.h"
#include "http/error_message.h"

CHttpSessionBase::CHttpSessionBase(std::string url)
    : url_(std::move(url)), rangeHeaderEnabled_(CLiveConf::EnableHttpRangeHeader()) {}

int CHttpSessionBase::Read(const std::string& /*fileId*/, char* buffer, int room, int64_t offset,
                           int count, bool keepReading) {
  int length = std::min(room, count);
  if (!open_ || !keepReading) {
    if (!Open(offset)) return -1;
  }
  return Receive(buffer, length);
}

void CHttpSessionBase::SetRequestHeader(const std::string& name, const std::string& value) {
  headers_[name] = value;
}

void CHttpSessionBase::SetRangeHeaders(int64_t offset, const char* rangeName) {
  std::string range = StrFormat("bytes=%lld-", static_cast<long long>(offset));
  headers_["ktrange"] = range;
  if (rangeHeaderEnabled_) headers_[rangeName] = range;
}

CHttpSessionBase::MessageReaction CHttpSessionBase::ReactToMessage(const std::string& message,
                                                                   int& declined) {
  std::string retransferHeader;
  if (ServerMessageHandler().HandleConcurrently(message, false, retransferHeader)) {
    retransferHeader_ = retransferHeader;
    return MessageReaction::kRetry;
  }
  int code = ServerMessageCode(message);
  if (EndsProcessWhenDeclined(code)) {
    // The user refused to go on with the account the server rejected: nothing this
    // process does can succeed any more. Other threads are still running, so the
    // process ends without running destructors under them.
    LogEvent("[EVENT]: Exit process as the server message(%d) has been declined.", code);
    std::_Exit(0);
  }
  if (++declined >= kMaxDeclinedMessages) {
    LogEvent("[ERROR]: Server message(%d) has been declined %d times,give up reading '%s'.", code,
             declined, url_.c_str());
    return MessageReaction::kFail;
  }
  return MessageReaction::kReopen;
}
