/*
 * Pulls the numeric code out of a structured server message and records, for the whole process,
 * that a declined message asked the process to end, handing that request to the installed exit
 * handler.
 */
#include "common/server_message.h"

#include <atomic>
#include <cstdlib>

int ServerMessageCode(const std::string& message) {
  static constexpr char kMarker[] = "KTInfoTip";
  if (message.find(kMarker) == std::string::npos) return 0;
  const size_t parts = message.find("&&");
  if (parts == std::string::npos) return -1;
  const size_t colons = message.find("::");
  if (colons == std::string::npos || colons > parts) return -1;
  // For "KTInfoTip::1001&&text", "::" sits at 9 and "&&" at 15, so the four characters from 11
  // give 1001; a non-numeric code reads as 0.
  return std::atoi(message.substr(colons + 2, parts - colons - 2).c_str());
}

bool EndsProcessWhenDeclined(int code) {
  return code == 1001 || code == 1003 || code == 1007;
}

namespace {
std::atomic<bool> g_exitRequested{false};
}  // namespace

void RequestExitAfterDeclinedMessage(int code) {
  g_exitRequested.store(true);
  ProcessExitSlot::Get().ExitAfterDeclinedMessage(code);
}

bool ProcessExitRequested() { return g_exitRequested.load(); }
