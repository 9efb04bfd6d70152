/*
 * Implements the shared command-layer fixture. SetUp points the registry store at a file in the
 * test's temporary folder and puts the fake session and cookie sink in their slots. TearDown
 * resets the server manager and clears every slot and the registry path again. UseServers writes a
 * live.conf and reloads the server manager from it. ClosedHosts and Count are free helpers for the
 * tests.
 */
#include "tests/webservice/command_fixture.h"

#include <algorithm>
#include <sstream>

#include "common/text.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/webservice/vendor_soap_server.h"
#include "webservice/soap_server_mgr.h"

namespace kttest {

void CommandLayerTest::SetUp() {
  platform::RegistryKey::SetStorePathForTesting(dir_.File("registry.reg"));
  SessionCookieSlot::Set(&session_);
  SessionCookieSinkSlot::Set(&sink_);
}

void CommandLayerTest::TearDown() {
  // An empty list makes the next Init start from its main server.
  CSoapServerMgr::Instance().Init(std::make_unique<FixedServerConf>(std::vector<std::string>{}));
  SessionCookieSinkSlot::Set(nullptr);
  SessionCookieSlot::Set(nullptr);
  ProxyProviderSlot::Set(nullptr);
  platform::RegistryKey::SetStorePathForTesting("");
}

void CommandLayerTest::UseServers(const std::vector<std::string>& hosts) {
  std::string backups;
  // Hosts after the first are joined with commas, so {a, b, c} gives the backup list "b,c". A
  // single host gives an empty backup list.
  for (size_t i = 1; i < hosts.size(); ++i) backups += (i > 1 ? "," : "") + hosts[i];
  WriteFile(dir_.File("live.conf"),
            "[SERVER OPTION]\nZAVOZO SERVER=" + hosts.front() + "\nZAVOZO BACKUP=" + backups + "\n");
  CSoapServerMgr& manager = CSoapServerMgr::Instance();
  // The manager is reset with an empty list before live.conf is loaded, so the new list starts
  // from its main server rather than from a host kept by an earlier test.
  manager.Init(std::make_unique<FixedServerConf>(std::vector<std::string>{}));
  manager.Init(std::make_unique<CSoapServerConf>(CLiveConf(dir_.Path())));
}

std::string CommandLayerTest::StoredValidServer(const std::string& mainServer) const {
  platform::RegistryKey key;
  std::string value;
  if (key.Open("Software\\Kaltosoft\\KaltoNet\\ValidServer") != platform::kRegSuccess) return "";
  if (key.QueryString(mainServer, value) != platform::kRegSuccess) return "";
  return value;
}

std::vector<std::string> ClosedHosts(size_t count) {
  std::vector<std::string> hosts;
  while (hosts.size() < count) {
    std::string host = ClosedHost();
    // ClosedHost may return a host that is already taken. Duplicates are skipped and the loop
    // draws again until there are count distinct hosts, and a count of zero returns an empty list.
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  return hosts;
}

size_t Count(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  // Each search resumes after the end of the last match, so matches never overlap: "aa" counts 2
  // in "aaaa", not 3.
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

}  // namespace kttest
