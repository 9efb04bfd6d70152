#include "http/error_message.h"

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
