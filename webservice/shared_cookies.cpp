/*
 * Keeps one session cookie in memory and in an INI file that processes share, checked against a
 * tag derived from this computer's machine codes. Instance creates and loads the single store
 * once; Load replaces the held cookie with what the file holds, the getters read it, and Update
 * takes a new login cookie, keeps it and rewrites the file. Every method takes the named lock
 * kAccessLock first and mutex_ second, always in that order, so the two locks are never taken
 * crosswise.
 */
#include "webservice/shared_cookies.h"

#include <atomic>

#include "common/auto_lock.h"
#include "common/hardware_info.h"
#include "common/launch_records.h"
#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/md5.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/profile.h"

namespace {

// The key names in the order they are written.
constexpr const char* kMachineKey = "MACHINE";
constexpr const char* kTimeKey = "TIME";
constexpr const char* kNameKey = "NAME";
constexpr const char* kValueKey = "VALUE";
constexpr const char* kDomainKey = "DOMAIN";
constexpr const char* kPathKey = "PATH";

// A field is up to kFieldSize bytes; the reader's buffer holds it and its terminator,
// so a value written whole is read back whole.
constexpr size_t kReadBuffer = CSharedCookies::kFieldSize + 1;

std::string Cut(const std::string& text) {
  return text.substr(0, CSharedCookies::kFieldSize);
}

// Every field is cut before it is compared or written, so what is written fits the reader's buffer
// and reads back equal; a 150-byte value keeps its first 100.
SessionCookie CutCookie(const SessionCookie& cookie) {
  return SessionCookie{Cut(cookie.name), Cut(cookie.value), Cut(cookie.domain), Cut(cookie.path)};
}

}  // namespace

CSharedCookies& CSharedCookies::Instance() {
  // Never destroyed: it is installed as a service that other threads may still use
  // while the process ends.
  static std::atomic<CSharedCookies*> instance{nullptr};
  // Double-checked creation: the acquire load sees only a finished object, the release store comes
  // after Load so no thread gets an unloaded store, and the second load runs under kCreationLock.
  CSharedCookies* cookies = instance.load(std::memory_order_acquire);
  if (cookies == nullptr) {
    CAutoLock lock(kCreationLock);
    cookies = instance.load(std::memory_order_relaxed);
    if (cookies == nullptr) {
      cookies = new CSharedCookies(DefaultFilePath(), CHardwareInfo::Instance().GetMachineCodes(),
                                   CLiveConf().MachineTagNumber());
      cookies->Load();
      instance.store(cookies, std::memory_order_release);
    }
  }
  return *cookies;
}

std::string CSharedCookies::DefaultFilePath() {
  std::string folder = platform::TempFolder();
  // With an empty path the store keeps the cookie in memory only.
  if (folder.empty()) {
    LogEvent("[ERROR]: No private temporary folder, the session cookie is not shared.");
    return {};
  }
  const UpdateInfo& update = GlobalUpdateInfo();
  // The version comes from the host: it must not be able to lead the file elsewhere.
  std::string name =
      StrFormat("%s%u%s_%dbit.cki", "kaltocookie", update.productId,
                FieldText(update.versionTo).c_str(), GlobalLaunchArguments().platform);
  return folder + platform::SafeFileComponent(name);
}

// Code "ABC" with tag number 7 gives the MD5 text of "ABC7".
std::string CSharedCookies::MachineTag(const std::string& machineCode, int tagNumber) {
  return MD5OfText(StrFormat("%s%d", machineCode.c_str(), tagNumber));
}

CSharedCookies::CSharedCookies(std::string filePath, std::vector<std::string> machineCodes,
                               int tagNumber)
    : filePath_(std::move(filePath)),
      machineCodes_(std::move(machineCodes)),
      tagNumber_(tagNumber) {
  // An empty list gets one empty code, so the first code used when writing always exists.
  if (machineCodes_.empty()) machineCodes_.emplace_back();
}

bool CSharedCookies::TagMatches(const std::string& tag) const {
  if (tag.empty()) return false;
  // Any of the codes may match, though only the first one tags a written file; a missing MACHINE
  // key reads as empty and never matches.
  for (const std::string& code : machineCodes_) {
    if (MachineTag(code, tagNumber_) == tag) return true;
  }
  return false;
}

bool CSharedCookies::Load() {
  CAutoLock shared(kAccessLock, platform::kInfinite, true);
  std::optional<SessionCookie> found;
  if (!filePath_.empty()) {
    platform::PrivateFileState state = platform::CheckPrivateFile(filePath_);
    // In any state other than private the file is not read and no cookie is held.
    if (state == platform::PrivateFileState::kForeign) {
      LogEvent("[ERROR]: Shared cookie file('%s') is not a private file of this user, ignored.",
               filePath_.c_str());
    } else if (state == platform::PrivateFileState::kPrivate) {
      auto read = [&](const char* key) {
        return platform::GetPrivateProfileString(kSection, key, "", kReadBuffer, filePath_);
      };
      if (TagMatches(read(kMachineKey))) {
        SessionCookie cookie{read(kNameKey), read(kValueKey), read(kDomainKey), read(kPathKey)};
        // A file without a NAME gives no cookie.
        if (!cookie.name.empty()) found = cookie;
      }
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // Assigned even when nothing was found, so a reload drops a cookie the file no longer holds.
  held_ = found;
  return held_.has_value();
}

std::string CSharedCookies::GetSessionId() {
  CAutoLock shared(kAccessLock, platform::kInfinite, true);
  std::lock_guard<std::mutex> guard(mutex_);
  // Without a cookie the text "null" is returned, and goes out as the session id.
  return held_ ? held_->value : std::string("null");
}

bool CSharedCookies::GetCookie(std::string& name, std::string& value) {
  SessionCookie cookie;
  if (!GetCookieRecord(cookie)) return false;
  name = cookie.name;
  value = cookie.value;
  return true;
}

bool CSharedCookies::GetCookieRecord(SessionCookie& cookie) {
  CAutoLock shared(kAccessLock, platform::kInfinite, true);
  std::lock_guard<std::mutex> guard(mutex_);
  if (!held_) return false;
  cookie = *held_;
  return true;
}

bool CSharedCookies::Update(const std::vector<SoapCookie>& cookies) {
  if (cookies.empty()) return false;
  SessionCookie fresh = CutCookie(cookies.front());
  CAutoLock shared(kAccessLock, platform::kInfinite, true);
  std::lock_guard<std::mutex> guard(mutex_);
  // A change in domain or path alone is not taken, and the file is not rewritten.
  if (held_ && held_->name == fresh.name && held_->value == fresh.value) return false;
  held_ = fresh;
  // The held cookie is replaced even when writing the file fails, so this process goes on with the
  // new session.
  WriteFileLocked(fresh);
  LogEvent("[INFO]: Local cookie has been updated!");
  return true;
}

bool CSharedCookies::WriteFileLocked(const SessionCookie& cookie) {
  if (filePath_.empty()) return false;
  // Checked again right before writing, since the file may have changed after Load.
  if (platform::CheckPrivateFile(filePath_) == platform::PrivateFileState::kForeign) {
    LogEvent("[ERROR]: Shared cookie file('%s') is not a private file of this user, not written.",
             filePath_.c_str());
    return false;
  }
  platform::LocalTime now = platform::NowLocal();
  std::string time = StrFormat("%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
                               now.hour, now.minute, now.second);
  const std::pair<const char*, std::string> values[] = {
      {kMachineKey, MachineTag(machineCodes_.front(), tagNumber_)},
      {kTimeKey, time},
      {kNameKey, cookie.name},
      {kValueKey, cookie.value},
      {kDomainKey, cookie.domain},
      {kPathKey, cookie.path},
  };
  // The first failing key ends the writing; keys written before it stay in the file.
  for (const auto& [key, value] : values) {
    if (!platform::WritePrivateProfileString(kSection, key, value, filePath_,
                                             platform::ProfileFileMode::kPrivate)) {
      LogEvent("[ERROR]: Write shared cookie file('%s') failed!", filePath_.c_str());
      return false;
    }
  }
  return true;
}

void InstallSharedCookies() {
  CSharedCookies& cookies = CSharedCookies::Instance();
  // The same object serves as the cookie source of requests and the sink of login cookies.
  SessionCookieSlot::Set(&cookies);
  SessionCookieSinkSlot::Set(&cookies);
}
