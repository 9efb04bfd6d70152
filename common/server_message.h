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

class CNoRetry : public IServerMessageHandler {
 public:
  static constexpr const char* kSlotName = "server message handler";
  bool HandleConcurrently(const std::string&, bool, std::string&) override { return false; }
  bool Handle(const std::string&) override { return false; }
};

using ServerMessageSlot = ServiceSlot<IServerMessageHandler, CNoRetry>;
inline IServerMessageHandler& ServerMessageHandler() { return ServerMessageSlot::Get(); }
