// The session cookie shared by the updater's processes, as the request paths need it.
// The store itself belongs to the web-service client; until it is installed there is
// no session.
#pragma once

#include <string>

#include "common/service_slot.h"

class ISessionCookieSource {
 public:
  virtual ~ISessionCookieSource() = default;
  // The held session cookie's value, or "null" when none is held.
  virtual std::string GetSessionId() = 0;
  // The cookie as name and value; false when none is held.
  virtual bool GetCookie(std::string& name, std::string& value) = 0;
};

class CNoSession : public ISessionCookieSource {
 public:
  std::string GetSessionId() override { return "null"; }
  bool GetCookie(std::string&, std::string&) override { return false; }
};

using SessionCookieSlot = ServiceSlot<ISessionCookieSource, CNoSession>;
inline ISessionCookieSource& SessionCookies() { return SessionCookieSlot::Get(); }
