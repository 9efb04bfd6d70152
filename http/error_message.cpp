#include "http/error_message.h"

#include <cstdlib>

#include "common/log4c.h"
#include "common/base64.h"
#include "platform/code_page.h"

bool PickupErrorMessage(std::string_view responseHead, std::string& message) {
  size_t at = responseHead.find("msg");
  if (at == std::string_view::npos) return false;
  // The value follows "msg: "; the separator's blank is trimmed below.
  size_t start = at + 4 < responseHead.size() ? at + 4 : responseHead.size();
  size_t end = responseHead.find('\r', start);
  std::string_view value = responseHead.substr(
      start, end == std::string_view::npos ? std::string_view::npos : end - start);
  while (!value.empty() &&
         (value.front() == ' ' || value.front() == '\r' || value.front() == '\n')) {
    value.remove_prefix(1);
  }
  std::string decoded;
  if (!Base64Decode(value, decoded)) decoded.assign(value);
  platform::Utf8ToAnsi(decoded);
  message = decoded;
  LogEvent("[ERROR]: Pickup error message ok: %s.", message.c_str());
  return true;
}

int ServerMessageCode(const std::string& message) {
  if (message.find("KTInfoTip") == std::string::npos) return 0;
  size_t separator = message.find("&&");
  if (separator == std::string::npos) return -1;
  size_t colons = message.find("::");
  if (colons == std::string::npos || colons > separator) return 0;
  return std::atoi(message.substr(colons + 2, separator - colons - 2).c_str());
}

bool EndsProcessWhenDeclined(int code) {
  return code == 1001 || code == 1003 || code == 1007;
}
