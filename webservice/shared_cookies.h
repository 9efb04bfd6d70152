// The web session cookie, shared by every updater process of the same product,
// version and bitness through a small INI file in the user's private temporary
// folder. A successful login writes it; every request sends it (as the cookie and as
// the KTSessionId header); after another process renewed the session, Load takes the
// new one over. The file carries a tag of the computer that wrote it, so a file
// copied from another computer is ignored.
//
// Every operation runs under the lock "ACCESS_SHARED_COOKIES", which all processes
// share.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/session_cookie.h"
#include "webservice/session_cookie_sink.h"

class CSharedCookies : public ISessionCookieSource, public ISessionCookieSink {
 public:
  static constexpr const char* kAccessLock = "ACCESS_SHARED_COOKIES";
  static constexpr const char* kCreationLock = "NEW_SHARED_COOKIES_OBJECT";
  static constexpr const char* kSection = "COOKIE";
  // Longer names, values, domains and paths are cut to this many bytes.
  static constexpr size_t kFieldSize = 100;

  // The process-wide store, created (and loaded) on first use. Its file name is fixed
  // then from the launch records, so it must first be used after they are stored.
  static CSharedCookies& Instance();

  // "<temp folder>kaltocookie<productId><versionTo>_<platform>bit.cki" from the launch
  // records; the name part is kept to one plain file name whatever the host passed.
  // Empty when there is no private temporary folder.
  static std::string DefaultFilePath();
  // What the file's "MACHINE" holds for a computer with this machine code: the MD5
  // text of the code followed by `tagNumber` in decimal.
  static std::string MachineTag(const std::string& machineCode, int tagNumber);

  // A store over `filePath` (empty: kept in memory only) for a computer with
  // `machineCodes` (the first one tags what is written). Nothing is loaded yet.
  CSharedCookies(std::string filePath, std::vector<std::string> machineCodes, int tagNumber);

  // Reads the file: the cookie it holds when it was written on this computer, else
  // none. True when a cookie is held afterwards.
  bool Load();

  std::string GetSessionId() override;
  bool GetCookie(std::string& name, std::string& value) override;
  bool GetCookieRecord(SessionCookie& cookie) override;

  // Takes the first of the runtime's cookies when it differs from the held one in name
  // or value (or none is held), writes the file and returns true; false otherwise.
  bool Update(const std::vector<SoapCookie>& cookies) override;

  const std::string& FilePath() const { return filePath_; }

 private:
  bool TagMatches(const std::string& tag) const;
  // Writes all six keys; the caller holds both locks.
  bool WriteFileLocked(const SessionCookie& cookie);

  std::string filePath_;
  std::vector<std::string> machineCodes_;
  int tagNumber_;
  // Guards held_ within the process also when the shared lock cannot be had.
  std::mutex mutex_;
  std::optional<SessionCookie> held_;
};

// Makes the process-wide store the session source of every request and the keeper of
// a login's cookies. Call once at start-up, after the launch records are stored.
void InstallSharedCookies();
