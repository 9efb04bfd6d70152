/*
 * Reads each live.conf value on demand through the platform's INI profile calls, from the file in
 * the directory given at construction. Every getter passes its key's built-in default to Read or
 * GetPrivateProfileInt with Path(), so only the directory is kept between calls.
 * EnableHttpRangeHeader alone keeps a value, read once per process, and WriteCloudVer is the only
 * writer.
 */
#include "common/live_conf.h"

#include <cstdlib>

#include "common/log4c.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace {

constexpr const char* kProductSection = "PRODUCT OPTION";
constexpr const char* kServerSection = "SERVER OPTION";
constexpr const char* kCipherSection = "CIPHER OPTION";
constexpr const char* kTrustSection = "TRUST OPTION";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

CLiveConf::CLiveConf() : CLiveConf(platform::ProgramDirectory()) {}

CLiveConf::CLiveConf(std::string programDirectory)
    : programDirectory_(std::move(programDirectory)) {}

// The directory must already end with a separator: "/opt/app/" gives "/opt/app/live.conf".
std::string CLiveConf::Path() const {
  return StrFormat("%s%s", programDirectory_.c_str(), "live.conf");
}

int CLiveConf::ReadRefusal() const {
  return platform::ReadRefusal(Path());
}

std::string CLiveConf::Read(const char* section, const char* key, const char* defaultValue,
                            size_t bufferSize) const {
  return platform::GetPrivateProfileString(section, key, defaultValue, bufferSize, Path());
}

std::string CLiveConf::ProductApp() const {
  return Read(kProductSection, "PRODUCT APP", "", kProductAppSize);
}

std::string CLiveConf::HostExecutablePath() const { return programDirectory_ + ProductApp(); }

// Only the last '\' or '/' splits the value: "bin\\host.exe" gives the folder "bin", then the
// program directory + "bin" + kPathSeparator.
std::string CLiveConf::HostDirectory() const {
  std::string app = ProductApp();
  size_t last = app.find_last_of("\\/");
  if (last == std::string::npos) return programDirectory_;
  LogEvent("[INFO]: KaltoNet is not stored in the same directory with host app(%s).",
           app.c_str());
  std::string folder = app.substr(0, last);
  while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
  for (char& c : folder) {
    if (c == '\\') c = platform::kPathSeparator;
  }
  folder.push_back(platform::kPathSeparator);
  return programDirectory_ + folder;
}

// "p2p:6060" gives host "p2p" and port 6060. Text after the colon that is not a number gives port
// 0, because atoi yields 0.
bool CLiveConf::P2PServer(std::string& host, uint16_t& port) const {
  std::string value = Read(kServerSection, "P2P SERVER", kDefaultP2PServer, kP2PServerSize);
  size_t colon = value.find(':');
  if (colon == std::string::npos) {
    LogEvent("[ERROR]: P2P server config error!Missing server port!");
    return false;
  }
  host = value.substr(0, colon);
  port = static_cast<uint16_t>(std::atoi(value.c_str() + colon + 1));
  return true;
}

PeerRateCaps CLiveConf::P2PRateCaps() const {
  // A value counts only if strtoll read at least one digit and the number is above zero. "12abc"
  // gives 12, while "abc" or "-5" gives 0 (no cap).
  auto read = [&](const char* key) -> int64_t {
    const std::string text = Read(kServerSection, key, "0", kP2PServerSize);
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && value > 0 ? static_cast<int64_t>(value) : 0;
  };
  return PeerRateCaps{read("P2P UPLOAD LIMIT"), read("P2P DOWNLOAD LIMIT")};
}

std::string CLiveConf::MainServer() const {
  return Read(kServerSection, "ZAVOZO SERVER", kDefaultMainServer, kMainServerSize);
}

std::string CLiveConf::BackupServers() const {
  return Read(kServerSection, "ZAVOZO BACKUP", kDefaultBackupServers, kBackupServersSize);
}

std::string CLiveConf::AllowedHostNames() const {
  return Read("HOST OPTION", "NAME", "", kHostNamesSize);
}

bool CLiveConf::SoapUsesTls() const {
  return platform::GetPrivateProfileInt(kServerSection, "USE TLS", 0, Path()) != 0;
}

bool CLiveConf::ReadEnableHttpRangeHeader() const {
  return platform::GetPrivateProfileInt("HTTP OPTION", "ENABLE_HTTP_RNAGE_HEADER", 0, Path()) != 0;
}

bool CLiveConf::EnableHttpRangeHeader() {
  // A function-local static, so the file is read on the first call only; later edits to live.conf
  // are not seen until the process restarts.
  static const bool enabled = CLiveConf().ReadEnableHttpRangeHeader();
  return enabled;
}

std::string CLiveConf::ProxyDesKey() const {
  return Read(kCipherSection, "PROXY DES KEY", kDefaultProxyDesKey, kKeyTextSize);
}

std::string CLiveConf::ReportRsaExponent() const {
  return Read(kCipherSection, "REPORT RSA EXPONENT", kDefaultReportRsaExponent, kKeyTextSize);
}

std::string CLiveConf::ReportRsaModulus() const {
  return Read(kCipherSection, "REPORT RSA MODULUS", kDefaultReportRsaModulus, kKeyTextSize);
}

std::string CLiveConf::AccountRsaExponent() const {
  return Read(kCipherSection, "ACCOUNT RSA EXPONENT", kDefaultAccountRsaExponent, kKeyTextSize);
}

std::string CLiveConf::AccountRsaModulus() const {
  return Read(kCipherSection, "ACCOUNT RSA MODULUS", kDefaultAccountRsaModulus, kKeyTextSize);
}

int CLiveConf::MachineTagNumber() const {
  return platform::GetPrivateProfileInt(kCipherSection, "MACHINE TAG NUMBER", kDefaultMachineTagNumber, Path());
}

SoapTimeouts CLiveConf::SoapCallTimeouts() const {
  const SoapTimeouts defaults;
  // A key that is present with 0 or a negative number also falls back to the default.
  auto read = [&](const char* key, int defaultValue) {
    int value = platform::GetPrivateProfileInt("SOAP OPTION", key, defaultValue, Path());
    return value > 0 ? value : defaultValue;
  };
  return SoapTimeouts{read("CONNECT TIMEOUT MS", defaults.connectMs),
                      read("SEND TIMEOUT MS", defaults.sendMs),
                      read("RECEIVE TIMEOUT MS", defaults.receiveMs)};
}

std::string CLiveConf::TlsCaFile() const {
  std::string path = Read(kTrustSection, "CA FILE", "", kKeyTextSize);
  // Only a leading '/' marks a path as absolute, so "certs/ca.pem" becomes the program directory +
  // "certs/ca.pem".
  if (!path.empty() && path.front() != '/') path = programDirectory_ + path;
  return path;
}

std::string CLiveConf::PackagePublicKey() const {
  return Read(kTrustSection, "PACKAGE PUBLIC KEY", "", kKeyTextSize);
}

bool CLiveConf::WriteCloudVer(int build) const {
  // The build is written as decimal text, so 1052 is stored as "1052".
  if (!platform::WritePrivateProfileString(kProductSection, "CloudVer", StrFormat("%d", build),
                                           Path())) {
    LogEvent("[ERROR]: Write cloud file version failed in upgrade process!");
    return false;
  }
  return true;
}
