#include "common/server_message.h"

#include <cstdlib>

int ServerMessageCode(const std::string& message) {
  static constexpr char kMarker[] = "KTInfoTip";
  if (message.find(kMarker) == std::string::npos) return 0;
  const size_t parts = message.find("&&");
  if (parts == std::string::npos) return -1;
  const size_t colons = message.find("::");
  if (colons == std::string::npos || colons > parts) return -1;
  return std::atoi(message.substr(colons + 2, parts - colons - 2).c_str());
}
