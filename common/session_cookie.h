// The session cookie shared by the updater's processes, as the request paths need it.
// The store itself belongs to the web-service client; until it is installed there is
// no session.
#pragma once

#include <string>

#include "common/service_slot.h"

// One cookie as the server set it. Domain and path are empty when the server did not
// name them.
struct SessionCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

class ISessionCookieSource {
 public:
  virtual ~ISessionCookieSource() = default;
  // The held session cookie's value, or "null" when none is held.
  virtual std::string GetSessionId() = 0;
  // The cookie as name and value; false when none is held.
  virtual bool GetCookie(std::string& name, std::string& value) = 0;
  // The whole cookie; false when none is held. Sources that keep only name and value
  // answer with an empty domain and path.
  virtual bool GetCookieRecord(SessionCookie& cookie) {
    cookie = SessionCookie{};
    return GetCookie(cookie.name, cookie.value);
  }
};

class CNoSession : public ISessionCookieSource {
 public:
  static constexpr const char* kSlotName = "session cookie source";
  std::string GetSessionId() override { return "null"; }
  bool GetCookie(std::string&, std::string&) override { return false; }
};

using SessionCookieSlot = ServiceSlot<ISessionCookieSource, CNoSession>;
inline ISessionCookieSource& SessionCookies() { return SessionCookieSlot::Get(); }
