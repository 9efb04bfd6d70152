// Where the cookies of a successful login go: the shared cookie store, which keeps
// the web session for every updater process of the product. Until the store is
// installed (InstallSharedCookies), nothing is kept.
#pragma once

#include <string>
#include <vector>

#include "common/service_slot.h"
#include "common/session_cookie.h"

// A cookie as the runtime holds it after an answer.
using SoapCookie = SessionCookie;

class ISessionCookieSink {
 public:
  virtual ~ISessionCookieSink() = default;
  // The cookies that the runtime holds after a successful call, in its order. True
  // when the held session changed.
  virtual bool Update(const std::vector<SoapCookie>& cookies) = 0;
};

class CNoCookieSink : public ISessionCookieSink {
 public:
  bool Update(const std::vector<SoapCookie>&) override { return false; }
};

using SessionCookieSinkSlot = ServiceSlot<ISessionCookieSink, CNoCookieSink>;
inline ISessionCookieSink& SessionCookieSink() { return SessionCookieSinkSlot::Get(); }
