// Structured server messages ("KTInfoTip") picked up by the download paths. Handling
// them (telling the user, logging in again) belongs to the web-service client; the
// HTTP paths only learn whether to try again. Until a handler is installed, nothing is
// retried.
#pragma once

#include <string>

#include "common/service_slot.h"

class IServerMessageHandler {
 public:
  virtual ~IServerMessageHandler() = default;
  // Reacts to `message` once for all threads that meet it at the same time. True: try
  // the operation again and send `retransferHeader` back with the next request.
  virtual bool HandleConcurrently(const std::string& message, bool allowRetry,
                                  std::string& retransferHeader) = 0;
  // Reacts to the message of a failed service call, on the caller's thread (telling
  // the user, logging in again when the session expired). True: make the call again.
  virtual bool Handle(const std::string& message) = 0;
};

// The code of a structured message: the number after "KTInfoTip::" up to the first
// "&&"; -1 for a tip without "&&"; 0 for plain text.
int ServerMessageCode(const std::string& message);

// Codes after which a declined message leaves the process nothing to do: the user
// refused to go on with the account the server rejected.
bool EndsProcessWhenDeclined(int code);

// Where the transport reports that the process should end: it never ends the process
// itself (other threads are running under it), the application decides how.
class IProcessExit {
 public:
  virtual ~IProcessExit() = default;
  // The user declined server message `code` of EndsProcessWhenDeclined; the process
  // should end with exit code 0.
  virtual void ExitAfterDeclinedMessage(int code) = 0;
};

// Until the application installs its own, nothing ends: the request that met the
// message fails, and the request is remembered (ProcessExitRequested).
class CNoProcessExit : public IProcessExit {
 public:
  static constexpr const char* kSlotName = "process exit";
  void ExitAfterDeclinedMessage(int) override {}
};
using ProcessExitSlot = ServiceSlot<IProcessExit, CNoProcessExit>;
// Records the request and hands it to the installed IProcessExit.
void RequestExitAfterDeclinedMessage(int code);
// Whether an exit was requested in this process (for callers above the transport).
bool ProcessExitRequested();

class CNoRetry : public IServerMessageHandler {
 public:
  static constexpr const char* kSlotName = "server message handler";
  bool HandleConcurrently(const std::string&, bool, std::string&) override { return false; }
  bool Handle(const std::string&) override { return false; }
};

using ServerMessageSlot = ServiceSlot<IServerMessageHandler, CNoRetry>;
inline IServerMessageHandler& ServerMessageHandler() { return ServerMessageSlot::Get(); }
