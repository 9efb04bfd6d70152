// live.conf, the INI file beside the product that names the host executable,
// overrides server addresses, restricts download hosts and receives the installed
// build number. Every value is read from the file when asked for (nothing is cached
// here) and has a built-in default, so a missing file or key is never an error.
#pragma once

#include <cstdint>
#include <string>

// How long one web-service call may wait, in milliseconds: for its connection, for
// each piece of the request to go out, and for each piece of the answer to come in.
// The answers are small and come at once from a working host: 20 s of silence means
// the host is gone, and the call goes on to the next one.
struct SoapTimeouts {
  int connectMs = 10000;
  int sendMs = 20000;
  int receiveMs = 20000;
};

// Caps on the peer traffic of the process, in bytes per second; 0: none.
struct PeerRateCaps {
  int64_t uploadBytesPerSecond = 0;    // what peers read from this machine
  int64_t downloadBytesPerSecond = 0;  // what this machine reads from peers
};

class CLiveConf {
 public:
  // Built-in values used when the file does not name others.
  static constexpr const char* kDefaultMainServer = "www.kaltosoft.com";
  static constexpr const char* kDefaultBackupServers = "backup.kaltosoft.com";
  static constexpr const char* kDefaultP2PServer = "p2p.kaltosoft.com:6060";
  // Built-in key material, each replaceable in live.conf. The DES key enciphers the
  // stored proxy password; the RSA public keys encipher texts for the vendor (the
  // download report, the account links of server messages), whose server holds the
  // private halves; the machine-tag number goes into the tag that binds the shared
  // cookie file to this computer.
  static constexpr const char* kDefaultProxyDesKey = "73916024";
  static constexpr const char* kDefaultReportRsaExponent = "65537";
  static constexpr const char* kDefaultReportRsaModulus =
      "9327562825786413532896160045160521979733663582697472974369308645567788665379"
      "7131323184203486688969062215418191566662874440582302485759722823264701740138"
      "2259836545234292314136149995551365326586902797239860017480501276814224711600"
      "8547660588473542063580548191214729886731484393075710920064429445342056660667"
      "5829";
  static constexpr const char* kDefaultAccountRsaExponent = "65537";
  static constexpr const char* kDefaultAccountRsaModulus =
      "7009799421243232789582407590491136138369668136759626632350521159188678747981"
      "8455123874906231241104174510343097917402629525615116172489626952399518215226"
      "2976518624886751632412241092136123262190505195445373411594987614682321674632"
      "61363057";
  static constexpr int kDefaultMachineTagNumber = 26041;

  // Read buffer sizes (with the terminating zero): longer values are cut.
  static constexpr size_t kProductAppSize = 100;
  static constexpr size_t kP2PServerSize = 100;
  static constexpr size_t kMainServerSize = 100;
  static constexpr size_t kBackupServersSize = 1024;
  static constexpr size_t kHostNamesSize = 500;
  static constexpr size_t kKeyTextSize = 1024;

  // The file in `programDirectory` (which ends with a separator); by default the
  // updater's program directory.
  CLiveConf();
  explicit CLiveConf(std::string programDirectory);

  std::string Path() const;
  // 0 when the file can be read, else why not (errno). A file that cannot be read
  // leaves every value at its built-in default.
  int ReadRefusal() const;
  const std::string& ProgramDirectory() const { return programDirectory_; }

  // "PRODUCT OPTION" / "PRODUCT APP": the host executable, a bare name or a path
  // relative to the program directory. Empty by default.
  std::string ProductApp() const;
  // The program to start to restart the host: program directory + "PRODUCT APP".
  std::string HostExecutablePath() const;
  // The host product's folder (the installer's target): the program directory, or,
  // when "PRODUCT APP" has a folder part, the program directory followed by that part
  // and one separator. Either '\' or '/' separates in the value.
  std::string HostDirectory() const;

  // "SERVER OPTION" / "P2P SERVER" split at the first ':' into host and port. False
  // (logged) when the port is missing: the P2P server is not used then.
  bool P2PServer(std::string& host, uint16_t& port) const;

  // "SERVER OPTION" / "P2P UPLOAD LIMIT" and "P2P DOWNLOAD LIMIT", bytes per second.
  // Missing, zero, negative or not a number: no cap.
  PeerRateCaps P2PRateCaps() const;

  // "SERVER OPTION" / "ZAVOZO SERVER" and "ZAVOZO BACKUP", and "HOST OPTION" / "NAME",
  // as written (parsing belongs to the server list).
  std::string MainServer() const;
  std::string BackupServers() const;
  std::string AllowedHostNames() const;
  // "SERVER OPTION" / "USE TLS": non-zero calls every web-service host (main and
  // backups) over https, verified as all https is. Off by default.
  bool SoapUsesTls() const;

  // "HTTP OPTION" / "ENABLE_HTTP_RNAGE_HEADER" (the key is spelled this way in the
  // files products ship); non-zero means on.
  bool ReadEnableHttpRangeHeader() const;
  // The same value, read once per process from the updater's own live.conf.
  static bool EnableHttpRangeHeader();

  // "CIPHER OPTION": the key material above, each key replaceable on its own. Texts
  // are returned as written (the users check them); the number as read, the default
  // when the key is missing.
  //   "PROXY DES KEY"                                  8 characters
  //   "REPORT RSA EXPONENT", "REPORT RSA MODULUS"      decimal texts
  //   "ACCOUNT RSA EXPONENT", "ACCOUNT RSA MODULUS"    decimal texts
  //   "MACHINE TAG NUMBER"                             decimal number
  std::string ProxyDesKey() const;
  std::string ReportRsaExponent() const;
  std::string ReportRsaModulus() const;
  std::string AccountRsaExponent() const;
  std::string AccountRsaModulus() const;
  int MachineTagNumber() const;

  // "SOAP OPTION" / "CONNECT TIMEOUT MS", "SEND TIMEOUT MS", "RECEIVE TIMEOUT MS": the
  // waits of a web-service call. A missing key or a value below 1 gives the default
  // (SoapTimeouts' own): a call must never wait without end.
  SoapTimeouts SoapCallTimeouts() const;

  // "TRUST OPTION" / "CA FILE": a PEM file of the certificate authorities that https
  // servers are verified against instead of the system's store; a relative path is
  // taken from the program directory. Empty by default (the system's store).
  std::string TlsCaFile() const;
  // "TRUST OPTION" / "PACKAGE PUBLIC KEY": the vendor's minisign public key (the Base64
  // line of its .pub file). Set, a package runs only when its signature verifies with
  // it. Empty by default: packages are not signed.
  std::string PackagePublicKey() const;

  // Writes "PRODUCT OPTION" / "CloudVer" with the build number; false (logged) when
  // the file cannot be written.
  bool WriteCloudVer(int build) const;

 private:
  std::string Read(const char* section, const char* key, const char* defaultValue,
                   size_t bufferSize) const;

  std::string programDirectory_;
};
