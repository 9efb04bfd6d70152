#include "http/error_message.h"

#include <cstdlib>
#include <optional>

#include "common/log4c.h"
#include "common/base64.h"
#include "http/http_head.h"
#include "platform/code_page.h"

bool PickupErrorMessage(std::string_view responseHead, std::string& message) {
  // Only a header named "msg" is a message: "msg" inside another line (a server name,
  // a content type) says nothing.
  std::optional<std::string_view> field = FindHeaderLine(responseHead, "msg");
  if (!field) return false;
  std::string_view value = *field;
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
