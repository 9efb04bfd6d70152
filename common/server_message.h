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
};

class CNoRetry : public IServerMessageHandler {
 public:
  bool HandleConcurrently(const std::string&, bool, std::string&) override { return false; }
};

using ServerMessageSlot = ServiceSlot<IServerMessageHandler, CNoRetry>;
inline IServerMessageHandler& ServerMessageHandler() { return ServerMessageSlot::Get(); }
