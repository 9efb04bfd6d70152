// docs/live.conf.example is what vendors copy: the updater must read every line of it
// as written, without a complaint in the log, and the example must set every key the
// updater reads, so that it stays the complete list.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "common/live_conf.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using SectionKey = std::pair<std::string, std::string>;

// The source tree's root, from this file's own path (the build passes it absolute).
std::string SourceRoot() {
  // Cuts this file's path within the tree from the end of __FILE__; the path must be longer than
  // that tail to give a root.
  const std::string self = __FILE__;
  const std::string tail = "tests/common/live_conf_example_test.cpp";
  return self.size() > tail.size() ? self.substr(0, self.size() - tail.size()) : std::string();
}

// "[section]" and "key=value" lines as a person reads the file: comments and blank lines
// skipped, values up to the end of the line.
std::map<SectionKey, std::string> ExampleSettings(const std::string& text) {
  std::map<SectionKey, std::string> settings;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    // Lines starting with ";" are comments; nothing is trimmed, so the key is the exact text
    // before the first "=" and the value the rest of the line.
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // The section is the text between "[" and the first "]", for example "SERVER OPTION" from
      // "[SERVER OPTION]".
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // A key repeated within a section keeps its last value.
    settings[{section, line.substr(0, equals)}] = line.substr(equals + 1);
  }
  return settings;
}

// Each setting the updater reads, as the text it would have been written as.
std::map<SectionKey, std::function<std::string(const CLiveConf&)>> UpdaterReadings() {
  // Turns whatever numeric type an accessor returns into the decimal text it was written as.
  auto number = [](auto value) { return std::to_string(value); };
  return {
      {{"PRODUCT OPTION", "PRODUCT APP"}, [](const CLiveConf& c) { return c.ProductApp(); }},
      {{"SERVER OPTION", "ZAVOZO SERVER"}, [](const CLiveConf& c) { return c.MainServer(); }},
      {{"SERVER OPTION", "ZAVOZO BACKUP"}, [](const CLiveConf& c) { return c.BackupServers(); }},
      {{"SERVER OPTION", "USE TLS"},
       [](const CLiveConf& c) { return std::string(c.SoapUsesTls() ? "1" : "0"); }},
      {{"SERVER OPTION", "P2P SERVER"},
       [](const CLiveConf& c) {
         std::string host;
         uint16_t port = 0;
         // A server the updater cannot use reads as "(unusable)", so the comparison fails with a
         // visible value.
         return c.P2PServer(host, port) ? host + ":" + std::to_string(port)
                                        : std::string("(unusable)");
       }},
      {{"SERVER OPTION", "P2P UPLOAD LIMIT"},
       [number](const CLiveConf& c) { return number(c.P2PRateCaps().uploadBytesPerSecond); }},
      {{"SERVER OPTION", "P2P DOWNLOAD LIMIT"},
       [number](const CLiveConf& c) { return number(c.P2PRateCaps().downloadBytesPerSecond); }},
      {{"HOST OPTION", "NAME"}, [](const CLiveConf& c) { return c.AllowedHostNames(); }},
      {{"HTTP OPTION", "ENABLE_HTTP_RNAGE_HEADER"},
       [](const CLiveConf& c) { return std::string(c.ReadEnableHttpRangeHeader() ? "1" : "0"); }},
      {{"SOAP OPTION", "CONNECT TIMEOUT MS"},
       [number](const CLiveConf& c) { return number(c.SoapCallTimeouts().connectMs); }},
      {{"SOAP OPTION", "SEND TIMEOUT MS"},
       [number](const CLiveConf& c) { return number(c.SoapCallTimeouts().sendMs); }},
      {{"SOAP OPTION", "RECEIVE TIMEOUT MS"},
       [number](const CLiveConf& c) { return number(c.SoapCallTimeouts().receiveMs); }},
      {{"CIPHER OPTION", "PROXY DES KEY"}, [](const CLiveConf& c) { return c.ProxyDesKey(); }},
      {{"CIPHER OPTION", "REPORT RSA EXPONENT"},
       [](const CLiveConf& c) { return c.ReportRsaExponent(); }},
      {{"CIPHER OPTION", "REPORT RSA MODULUS"},
       [](const CLiveConf& c) { return c.ReportRsaModulus(); }},
      {{"CIPHER OPTION", "ACCOUNT RSA EXPONENT"},
       [](const CLiveConf& c) { return c.AccountRsaExponent(); }},
      {{"CIPHER OPTION", "ACCOUNT RSA MODULUS"},
       [](const CLiveConf& c) { return c.AccountRsaModulus(); }},
      {{"CIPHER OPTION", "MACHINE TAG NUMBER"},
       [number](const CLiveConf& c) { return number(c.MachineTagNumber()); }},
      // A relative CA file is taken from the program directory.
      {{"TRUST OPTION", "CA FILE"},
       [](const CLiveConf& c) {
         // rfind with position 0 tests whether the path starts with the program directory; if so,
         // the prefix is cut, so "<program dir>ca.pem" compares as "ca.pem".
         const std::string path = c.TlsCaFile();
         return path.rfind(c.ProgramDirectory(), 0) == 0 ? path.substr(c.ProgramDirectory().size())
                                                         : path;
       }},
      {{"TRUST OPTION", "PACKAGE PUBLIC KEY"},
       [](const CLiveConf& c) { return c.PackagePublicKey(); }},
  };
}

TEST(LiveConfExampleTest, EveryLineIsReadAsWrittenWithoutComplaint) {
  const std::string text = kttest::ReadFile(SourceRoot() + "docs/live.conf.example");
  ASSERT_FALSE(text.empty()) << "docs/live.conf.example is missing or empty";
  kttest::TempDir dir;
  kttest::WriteFile(dir.File("live.conf"), text);
  const CLiveConf conf(dir.Path());
  // The updater must accept the whole file; any refusal ends the test before the comparisons.
  ASSERT_EQ(conf.ReadRefusal(), 0);

  const std::map<SectionKey, std::string> written = ExampleSettings(text);
  const auto readings = UpdaterReadings();
  // Catches what this thread logs while the readings below run.
  kttest::ThreadLog log;
  // Each key the example sets must be one the updater reads, and reading it must give back the
  // exact text written.
  for (const auto& [where, value] : written) {
    SCOPED_TRACE("[" + where.first + "] " + where.second);
    auto reading = readings.find(where);
    ASSERT_NE(reading, readings.end()) << "the example sets a key the updater does not read";
    EXPECT_EQ(reading->second(conf), value);
  }
  // The reverse check: each key the updater reads must appear in the example.
  for (const auto& [where, reading] : readings) {
    EXPECT_EQ(written.count(where), 1u)
        << "the example leaves out [" << where.first << "] " << where.second;
  }
  // "[WARN" without its closing bracket matches any warning tag that starts that way.
  for (const char* complaint : {"[ERROR]", "[WARN", "[EXCEPTION]"}) {
    EXPECT_FALSE(log.Contains(complaint)) << log.Text();
  }
}

}  // namespace
