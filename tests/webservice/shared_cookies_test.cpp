/*
 * Checks CSharedCookies, which keeps one session cookie in a profile file whose COOKIE section
 * holds MACHINE, TIME, NAME, VALUE, DOMAIN and PATH, so several processes can share a login.
 * Update rewrites the file only when the cookie's name or value changes, cuts long fields to 100
 * bytes and keeps the file at mode 0600. Load takes the file only if its MACHINE tag, the MD5 of a
 * machine code and the tag number, matches one of the store's codes, and refuses a symlink. The
 * cross-process tests start the child program against a local vendor SOAP server and check which
 * calls carry the session in their Cookie header.
 */
#include "webservice/shared_cookies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/account_store.h"
#include "common/hardware_info.h"
#include "common/launch_records.h"
#include "common/live_conf.h"
#include "common/md5.h"
#include "platform/profile.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/webservice/command_fixture.h"
#include "tests/webservice/vendor_soap_server.h"
#include "webservice/kt_file_downloader.h"
#include "webservice/soap_command.h"
#include "webservice/soap_invoker.h"

namespace kttest {
namespace {

// The machine codes of this computer; Load accepts a file tagged with either one.
const std::vector<std::string> kCodes = {"0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                                         "00112233445566778899aabbccddeeff"};
constexpr int kTagNumber = 26041;

// The permission bits of path, or 0 when stat fails, so a missing file never reads as 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
}

// Reads one COOKIE key; "<missing>" marks an absent key, and 1000 bytes leaves room beyond the
// 100-byte cut.
std::string Key(const std::string& path, const char* key) {
  return platform::GetPrivateProfileString("COOKIE", key, "<missing>", 1000, path);
}

class SharedCookiesTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("kaltocookie.cki"); }
  // Each call builds a fresh store over the same file, as a separate process would.
  CSharedCookies Store(std::vector<std::string> codes = kCodes) {
    return CSharedCookies(Path(), codes, kTagNumber);
  }
  TempDir dir_;
};

TEST_F(SharedCookiesTest, WithoutAFileThereIsNoSession) {
  CSharedCookies cookies = Store();
  EXPECT_FALSE(cookies.Load());
  // "null" is the id reported when no session is held, and a failed Load creates no file.
  EXPECT_EQ(cookies.GetSessionId(), "null");
  std::string name;
  std::string value;
  EXPECT_FALSE(cookies.GetCookie(name, value));
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(SharedCookiesTest, UpdateWritesTheSixKeysInOrderIntoAPrivateFile) {
  CSharedCookies cookies = Store();
  ThreadLog log;
  // Two cookies are passed, but the file must hold only the JSESSIONID one and nothing of "other".
  ASSERT_TRUE(cookies.Update(
      {{"JSESSIONID", "abc123", "kaltosoft.com", "/webservice"}, {"other", "x", "", ""}}));
  EXPECT_TRUE(log.Contains("[INFO]: Local cookie has been updated!"));
  // Readable and writable by the owner only.
  EXPECT_EQ(Mode(Path()), 0600u);
  // The tag is the MD5 of the first machine code followed by the tag number.
  const std::string tag = MD5OfText(kCodes[0] + std::to_string(kTagNumber));
  EXPECT_EQ(CSharedCookies::MachineTag(kCodes[0], kTagNumber), tag);
  std::regex expected(
      "\\[COOKIE\\]\nMACHINE=" + tag +
      "\nTIME=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\nNAME=JSESSIONID\nVALUE=abc123\n"
      "DOMAIN=kaltosoft.com\nPATH=/webservice\n");
  std::string text = ReadFile(Path());
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  EXPECT_EQ(cookies.GetSessionId(), "abc123");
  SessionCookie held;
  ASSERT_TRUE(cookies.GetCookieRecord(held));
  EXPECT_EQ(held.name, "JSESSIONID");
  EXPECT_EQ(held.domain, "kaltosoft.com");
  EXPECT_EQ(held.path, "/webservice");
}

TEST_F(SharedCookiesTest, OnlyANewNameOrValueRewritesTheFile) {
  CSharedCookies cookies = Store();
  ASSERT_TRUE(cookies.Update({{"JSESSIONID", "one", "", ""}}));
  // A time that no write produces: it shows whether the file was written again.
  ASSERT_TRUE(platform::WritePrivateProfileString("COOKIE", "TIME", "2000-01-01 00:00:00", Path()));
  struct Case {
    SessionCookie cookie;
    bool updated;
  } cases[] = {
      {{"JSESSIONID", "one", "", ""}, false},
      {{"JSESSIONID", "one", "elsewhere.example", "/x"}, false},  // domain and path do not count
      {{"JSESSIONID", "two", "", ""}, true},
      {{"SESSION", "two", "", ""}, true},
  };
  // Cases run in order against the same store: the same name and value with another domain and
  // path is no change, while the new value "two" and then the new name "SESSION" each are; TIME is
  // reset to the sentinel after each case.
  for (const Case& c : cases) {
    ThreadLog log;
    EXPECT_EQ(cookies.Update({c.cookie}), c.updated) << c.cookie.name << "=" << c.cookie.value;
    EXPECT_EQ(Key(Path(), "TIME") != "2000-01-01 00:00:00", c.updated) << c.cookie.value;
    EXPECT_EQ(log.Contains("[INFO]: Local cookie has been updated!"), c.updated);
    EXPECT_EQ(Key(Path(), "NAME"), c.cookie.name);
    EXPECT_EQ(Key(Path(), "VALUE"), c.cookie.value);
    ASSERT_TRUE(
        platform::WritePrivateProfileString("COOKIE", "TIME", "2000-01-01 00:00:00", Path()));
  }
  // An empty cookie list changes nothing and returns false.
  EXPECT_FALSE(cookies.Update({}));
}

TEST_F(SharedCookiesTest, LongFieldsAreCutTo100BytesAndReadBackWhole) {
  const std::string value(150, 'v');
  CSharedCookies writer = Store();
  // Name 120, value 150 and domain 101 bytes are each cut to their first 100; the short path "/"
  // is kept.
  ASSERT_TRUE(writer.Update({{std::string(120, 'n'), value, std::string(101, 'd'), "/"}}));
  EXPECT_EQ(writer.GetSessionId(), value.substr(0, 100));
  EXPECT_EQ(Key(Path(), "VALUE"), value.substr(0, 100));
  EXPECT_EQ(Key(Path(), "NAME"), std::string(100, 'n'));
  EXPECT_EQ(Key(Path(), "DOMAIN"), std::string(100, 'd'));
  // Another process reads all 100 bytes, so both send the same session.
  CSharedCookies reader = Store();
  ASSERT_TRUE(reader.Load());
  EXPECT_EQ(reader.GetSessionId(), value.substr(0, 100));
  // The same login answer again is no change.
  EXPECT_FALSE(writer.Update({{std::string(120, 'n'), value, "", ""}}));
}

TEST_F(SharedCookiesTest, LoadTakesOnlyAFileOfThisComputer) {
  // Removes the file first, so only the three keys written here exist and TIME, DOMAIN and PATH
  // are absent.
  auto write = [&](const std::string& machine, const std::string& name) {
    std::filesystem::remove(Path());
    ASSERT_TRUE(platform::WritePrivateProfileString("COOKIE", "MACHINE", machine, Path()));
    ASSERT_TRUE(platform::WritePrivateProfileString("COOKIE", "NAME", name, Path()));
    ASSERT_TRUE(platform::WritePrivateProfileString("COOKIE", "VALUE", "v1", Path()));
  };
  // Tags made from another code or another tag number, the bare untagged code, an empty tag and an
  // empty name all make Load refuse.
  struct Case {
    const char* name;
    std::string machine;
    std::string cookieName;
    bool held;
  } cases[] = {
      {"first code", CSharedCookies::MachineTag(kCodes[0], kTagNumber), "JSESSIONID", true},
      {"second code", CSharedCookies::MachineTag(kCodes[1], kTagNumber), "JSESSIONID", true},
      {"another computer",
       CSharedCookies::MachineTag("ffffffffffffffffffffffffffffffff", kTagNumber), "JSESSIONID",
       false},
      {"another tag number", CSharedCookies::MachineTag(kCodes[0], kTagNumber + 1), "JSESSIONID",
       false},
      {"untagged code", kCodes[0], "JSESSIONID", false},
      {"no machine", "", "JSESSIONID", false},
      {"no name", CSharedCookies::MachineTag(kCodes[0], kTagNumber), "", false},
  };
  for (const Case& c : cases) {
    write(c.machine, c.cookieName);
    CSharedCookies cookies = Store();
    // Update rewrites the file under this store's own tag, so write runs again to restore the
    // case's file before Load.
    ASSERT_TRUE(cookies.Update({{"OLD", "old", "", ""}}));  // held before: Load replaces it
    write(c.machine, c.cookieName);
    EXPECT_EQ(cookies.Load(), c.held) << c.name;
    // A refused file also drops the OLD session held before, leaving "null".
    EXPECT_EQ(cookies.GetSessionId(), c.held ? "v1" : "null") << c.name;
  }
}

TEST_F(SharedCookiesTest, AFileOthersCouldReadIsTightenedAndALinkIsIgnored) {
  CSharedCookies writer = Store();
  ASSERT_TRUE(writer.Update({{"JSESSIONID", "v1", "", ""}}));
  // Opens the file to group and others; Load still reads it and sets it back to 0600.
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  CSharedCookies reader = Store();
  EXPECT_TRUE(reader.Load());
  EXPECT_EQ(Mode(Path()), 0600u);

  // A link planted at the file's name leads nowhere.
  std::filesystem::rename(Path(), dir_.File("real.cki"));
  std::filesystem::create_symlink(dir_.File("real.cki"), Path());
  ThreadLog log;
  // Load refuses the symlink; the later Update succeeds, yet the link's target keeps v1, so the
  // write does not go through the link.
  EXPECT_FALSE(reader.Load());
  EXPECT_TRUE(log.Contains("is not a private file of this user, ignored."));
  EXPECT_TRUE(reader.Update({{"JSESSIONID", "v2", "", ""}}));
  EXPECT_EQ(Key(dir_.File("real.cki"), "VALUE"), "v1");
}

class SharedCookiesAcrossProcessesTest : public CommandLayerTest {
 protected:
  void SetUp() override {
    CommandLayerTest::SetUp();
    savedUpdate_ = GlobalUpdateInfo();
    savedPlatform_ = GlobalLaunchArguments().platform;
    GlobalUpdateInfo().productId = 7;
    SetFieldText(GlobalUpdateInfo().versionTo, "3.0.1.2");
    GlobalLaunchArguments().platform = 32;
    StoredAccount account;
    account.userName = "alice";
    // The account keeps the MD5 of the password and its length, 10 for "wonderland", matching the
    // server's account below.
    account.password = MD5OfText("wonderland");
    account.passwordLength = 10;
    ASSERT_TRUE(CAccountStore::Write(CAccountStore::ProductKey(7), account));
  }
  void TearDown() override {
    GlobalUpdateInfo() = savedUpdate_;
    GlobalLaunchArguments().platform = savedPlatform_;
    CommandLayerTest::TearDown();
  }
  // The store of this process as the updater makes it, over the file in $TMPDIR.
  CSharedCookies ThisProcessStore() {
    return CSharedCookies(CSharedCookies::DefaultFilePath(),
                          CHardwareInfo::Instance().GetMachineCodes(),
                          CLiveConf().MachineTagNumber());
  }

  UpdateInfo savedUpdate_{};
  int savedPlatform_ = 32;
  // Built with the fixture, before SetUp runs, so TMPDIR points at dir_ in this process and in
  // every child it starts.
  ScopedEnv tmpdir_{"TMPDIR", dir_.Path().c_str()};
};

TEST_F(SharedCookiesAcrossProcessesTest, ALoginInOneProcessGivesTheOtherItsSession) {
  VendorSoapServer server;
  ASSERT_TRUE(server.Start("{\"accounts\": {\"alice\": \"" + MD5OfText("wonderland") +
                           "\"}, \"session\": {\"required\": true}, \"resources\": true}"));
  UseServers({server.Host()});
  CSharedCookies mine = ThisProcessStore();
  EXPECT_EQ(mine.FilePath(), dir_.Path() + "kaltocookie73.0.1.2_32bit.cki");
  EXPECT_FALSE(mine.Load());

  ChildProcess child;
  // The child logs in with the stored account through its own store over the same file and prints
  // the session id it got.
  ASSERT_TRUE(
      child.Start(KT_WEBSERVICE_CHILD, {KT_WEBSERVICE_CHILD, "login", dir_.File("registry.reg"),
                                        server.Host(), "7", "3.0.1.2", "32"}));
  std::optional<std::string> line = child.ReadLine();
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(child.Wait(), 0) << *line;
  // The line must start "login ok S"; all after "login ok " is the session.
  ASSERT_EQ(line->rfind("login ok S", 0), 0u) << *line;
  const std::string session = line->substr(std::string("login ok ").size());
  EXPECT_EQ(Mode(mine.FilePath()), 0600u);

  // This process takes the new session over and its next call carries it.
  ASSERT_TRUE(mine.Load());
  EXPECT_EQ(mine.GetSessionId(), session);
  // Makes mine the cookie source for the downloader's calls.
  SessionCookieSlot::Set(&mine);
  CKTFileDownloader downloader;
  std::vector<KTResourceDefinition> resources;
  ASSERT_TRUE(downloader.GetResourceDefinitionList(resources)) << downloader.ErrorMessage();
  std::vector<std::string> records = server.Records();
  // One record for the child's login and one for this call, which must carry the session both as
  // the KTSessionId element and in the Cookie header.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].find("[\"KTSessionId\",\"" + session + "\"]"), std::string::npos)
      << records[1];
  EXPECT_NE(records[1].find("JSESSIONID=" + session), std::string::npos) << records[1];

  // The other way round: a process started now finds the session in the file.
  ChildProcess reader;
  ASSERT_TRUE(
      reader.Start(KT_WEBSERVICE_CHILD, {KT_WEBSERVICE_CHILD, "session", "7", "3.0.1.2", "32"}));
  EXPECT_EQ(reader.ReadLine(), "session " + session);
  EXPECT_EQ(reader.Wait(), 0);

  // A store of another product version, bitness or computer holds nothing.
  CSharedCookies stranger(mine.FilePath(), {"another computer"}, CLiveConf().MachineTagNumber());
  EXPECT_FALSE(stranger.Load());
  ChildProcess wide;
  ASSERT_TRUE(
      wide.Start(KT_WEBSERVICE_CHILD, {KT_WEBSERVICE_CHILD, "session", "7", "3.0.1.2", "64"}));
  EXPECT_EQ(wide.ReadLine(), "session null");
  EXPECT_EQ(wide.Wait(), 0);
}

template <class Command>
bool Call(std::string& error) {
  // Runs one command with default-built request and response through a new invoker; error takes
  // the invoker's message whatever the outcome.
  typename Command::Request request;
  typename Command::Response response;
  Command command;
  CSoapInvoker invoker;
  bool ok = TryCommand(invoker, command, &request, &response);
  error = invoker.errorMessage;
  return ok;
}

// Calls the three services other than the login's and tells for each whether its
// request carried `cookie` ("name=value") in its Cookie header (not just the
// KTSessionId element).
std::vector<bool> OtherServicesGetCookie(const VendorSoapServer& server, const std::string& cookie) {
  // Records from before the calls are skipped, so only these three calls count, one record each as
  // the expectations assume.
  size_t before = server.Records().size();
  std::string error;
  EXPECT_TRUE(Call<CCheckAccountCmd>(error)) << error;
  EXPECT_TRUE(Call<CGetDownloadURLListCmd>(error)) << error;
  EXPECT_TRUE(Call<CGetProgramFileListCmd>(error)) << error;
  std::vector<std::string> records = server.Records();
  std::vector<bool> sent;
  // The cookie must be followed by ';' or the closing quote, so "JSESSIONID=root" does not match
  // inside "JSESSIONID=rootx".
  const std::regex header("\"cookie\":\"[^\"]*" + cookie + "[;\"]");
  for (size_t i = before; i < records.size(); ++i) sent.push_back(std::regex_search(records[i], header));
  return sent;
}

// The login answer's cookie goes out with the calls to the other services, whatever
// path the login had, unless the server itself narrowed it; the stored path is the
// one the server named, empty when it named none. A process that takes the session
// over from the file sends it the same way.
TEST_F(SharedCookiesAcrossProcessesTest, TheLoginCookieGoesWithEveryServiceCall) {
  // No Path and Path=/ reach every other service; a path under one service keeps the cookie from
  // the rest, and the stored path is empty when none was named.
  struct Case {
    const char* setCookie;
    const char* storedPath;
    bool sentElsewhere;
  } cases[] = {
      {"JSESSIONID=nopath", "", true},
      {"JSESSIONID=root; Path=/", "/", true},
      {"JSESSIONID=narrow; Path=/webservice/clientInfo", "/webservice/clientInfo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setCookie);
    // Each case starts without a file, so the login is what creates it.
    std::filesystem::remove(CSharedCookies::DefaultFilePath());
    VendorSoapServer server;
    ASSERT_TRUE(server.Start(std::string(R"({"answers": {"login": {"set_cookie": ")") +
                             c.setCookie + R"("}}})"));
    UseServers({server.Host()});
    CSharedCookies mine = ThisProcessStore();
    // mine is both the source the calls send from and the sink that takes the login answer's
    // cookie.
    SessionCookieSlot::Set(&mine);
    SessionCookieSinkSlot::Set(&mine);
    std::string error;
    ASSERT_TRUE(Call<CLoginCmd>(error)) << error;
    // Text before the first ';', e.g. "JSESSIONID=root; Path=/" gives "JSESSIONID=root"; with no
    // ';' find returns npos and the whole text is kept.
    const std::string cookie = std::string(c.setCookie).substr(0, std::string(c.setCookie).find(';'));
    EXPECT_EQ(Key(mine.FilePath(), "PATH"), c.storedPath);
    const std::vector<bool> expected(3, c.sentElsewhere);
    EXPECT_EQ(OtherServicesGetCookie(server, cookie), expected);

    // A second store loaded from the file must send the cookie exactly as the one that logged in.
    CSharedCookies other = ThisProcessStore();
    ASSERT_TRUE(other.Load());
    SessionCookieSlot::Set(&other);
    EXPECT_EQ(OtherServicesGetCookie(server, cookie), expected);
    // Puts the fixture's session_ and sink_ back before mine and other are destroyed at the end of
    // this iteration, so the slots never point at a dead store.
    SessionCookieSlot::Set(&session_);
    SessionCookieSinkSlot::Set(&sink_);
  }
}

// Files written before kept the runtime's default there: the login request's path
// without its leading '/'. That is no path a server named.
TEST_F(SharedCookiesAcrossProcessesTest, ARuntimeDefaultPathInTheFileCountsAsNone) {
  VendorSoapServer server;
  ASSERT_TRUE(server.Start("{}"));
  UseServers({server.Host()});
  CSharedCookies writer = ThisProcessStore();
  // Writes the runtime-default form straight into the file: the request path with no leading '/'.
  ASSERT_TRUE(writer.Update({{"JSESSIONID", "old", "", "webservice/clientInfo/KTClient"}}));
  CSharedCookies reader = ThisProcessStore();
  ASSERT_TRUE(reader.Load());
  SessionCookieSlot::Set(&reader);
  // Read back, that path counts as none, so all three other services get the cookie.
  EXPECT_EQ(OtherServicesGetCookie(server, "JSESSIONID=old"), std::vector<bool>(3, true));
  SessionCookieSlot::Set(&session_);
}

TEST_F(SharedCookiesAcrossProcessesTest, TheFileNameStaysInTheTemporaryFolder) {
  // A version with "../" parts is a piece of the file name.
  SetFieldText(GlobalUpdateInfo().versionTo, "../../etc/x");
  std::string path = CSharedCookies::DefaultFilePath();
  // The path must start with the temporary folder, hold no '/' after it and still end in the
  // platform suffix, so the version cannot lead out of the folder.
  EXPECT_EQ(path.rfind(dir_.Path(), 0), 0u) << path;
  EXPECT_EQ(path.find('/', dir_.Path().size()), std::string::npos) << path;
  EXPECT_EQ(path.substr(path.size() - 10), "_32bit.cki");
}

}  // namespace
}  // namespace kttest
