/*
 * Checks how CProxyData keeps a proxy user name and an enciphered password in the registry store,
 * which each test points at a file in its own temporary folder. The password is stored as Base64
 * of DES-ECB cipher text under an 8-character key, and Load and GetAuthInfo read it back. A key of
 * another length makes it use the built-in key. The last test runs two forked processes against a
 * proxy that demands credentials, to show that remembered credentials spare the second run the
 * prompt.
 */
#include "webservice/proxy_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/base64.h"
#include "common/live_conf.h"
#include "proxy/system_proxy.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_prompt.h"
#include "tests/support/servers.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"
#include "tests/webservice/command_fixture.h"
#include "webservice/des_cipher.h"

namespace kttest {
namespace {

class ProxyDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives each test its own registry file inside dir_, so no test sees another's values;
    // TearDown clears the path again.
    platform::RegistryKey::SetStorePathForTesting(dir_.File("registry.reg"));
  }
  void TearDown() override { platform::RegistryKey::SetStorePathForTesting(""); }

  // Returns the stored text, or a marker no stored value uses: "<no key>" when the key is absent
  // and "<no value>" when only the value is.
  std::string Stored(const char* value) {
    platform::RegistryKey key;
    std::string text;
    if (key.Open(CProxyData::kRegistryKey) != platform::kRegSuccess) return "<no key>";
    if (key.QueryString(value, text) != platform::kRegSuccess) return "<no value>";
    return text;
  }
  void Store(const char* value, const std::string& text) {
    platform::RegistryKey key;
    ASSERT_EQ(key.Create(CProxyData::kRegistryKey), platform::kRegSuccess);
    ASSERT_EQ(key.SetString(value, text), platform::kRegSuccess);
  }

  TempDir dir_;
};

TEST_F(ProxyDataTest, PasswordRoundTripsThroughTheEncipheredValue) {
  struct Case {
    std::string password;
  } cases[] = {{"p"}, {"secret12"}, {"a longer pass phrase, 31 bytes"}, {"пароль密码"}};
  for (const Case& c : cases) {
    CProxyData writer(CLiveConf::kDefaultProxyDesKey);
    writer.SetAuthInfo("proxy-user", c.password);
    ASSERT_TRUE(writer.Save());
    std::string stored = Stored(CProxyData::kPasswordValue);
    // The plain password must appear nowhere in the stored text.
    EXPECT_EQ(stored.find(c.password), std::string::npos) << stored;
    // DES-ECB of the zero-padded password with the key, in Base64.
    std::string cipher;
    ASSERT_TRUE(des::EncryptEcb(CLiveConf::kDefaultProxyDesKey, c.password, cipher));
    EXPECT_EQ(stored, Base64Encode(cipher));
    EXPECT_EQ(Stored(CProxyData::kUserValue), "proxy-user");

    CProxyData reader(CLiveConf::kDefaultProxyDesKey);
    reader.Load();
    std::string user;
    std::string password;
    ASSERT_TRUE(reader.GetAuthInfo(user, password));
    EXPECT_EQ(user, "proxy-user");
    EXPECT_EQ(password, c.password);
  }
}

TEST_F(ProxyDataTest, StoredPasswordForms) {
  std::string eightBytes;
  // "pw" fits in one block, so eightBytes is a single eight-byte cipher block.
  ASSERT_TRUE(des::EncryptEcb(CLiveConf::kDefaultProxyDesKey, "pw", eightBytes));
  // CR LF inside the Base64 is tolerated, while seven bytes (no whole DES block) or text that is
  // not Base64 read back as an empty password.
  struct Case {
    const char* name;
    std::string stored;
    std::string password;
  } cases[] = {
      {"empty", "", ""},
      {"whole blocks", Base64Encode(eightBytes), "pw"},
      {"with line breaks", Base64Encode(eightBytes).insert(4, "\r\n"), "pw"},
      {"not whole blocks", Base64Encode("seven b"), ""},
      {"not base64", "**", ""},
  };
  // Each case overwrites both values, and password starts as "stale", so a form that decodes to
  // nothing must still clear it; GetAuthInfo succeeds each time because a user name is stored.
  for (const Case& c : cases) {
    Store(CProxyData::kUserValue, "u");
    Store(CProxyData::kPasswordValue, c.stored);
    CProxyData data(CLiveConf::kDefaultProxyDesKey);
    data.Load();
    std::string user;
    std::string password = "stale";
    ASSERT_TRUE(data.GetAuthInfo(user, password)) << c.name;
    EXPECT_EQ(password, c.password) << c.name;
  }
}

TEST_F(ProxyDataTest, AnEmptyPasswordIsStoredEmpty) {
  CProxyData data(CLiveConf::kDefaultProxyDesKey);
  data.SetAuthInfo("u", "");
  ASSERT_TRUE(data.Save());
  // An empty password is kept as empty text, the same form the "empty" case above reads back as
  // "".
  EXPECT_EQ(Stored(CProxyData::kPasswordValue), "");
}

TEST_F(ProxyDataTest, WithoutAStoredNameThereAreNoCredentials) {
  CProxyData data(CLiveConf::kDefaultProxyDesKey);
  ThreadLog log;
  data.Load();
  std::string user;
  std::string password;
  // With nothing in the registry no user name is found, so there are no credentials, and the exact
  // info line is logged.
  EXPECT_FALSE(data.GetAuthInfo(user, password));
  EXPECT_TRUE(log.Contains("[INFO]: 获取proxyname失败, 用户名长度:512 失败码：2")) << log.Text();
}

TEST_F(ProxyDataTest, AKeyOfAnotherLengthFallsBackToTheBuiltInKey) {
  ThreadLog log;
  // "short" has five characters, so the built-in key is used and the cipher matches the default
  // key's.
  CProxyData data("short");
  EXPECT_TRUE(log.Contains(
      "[ERROR]: Proxy password key must have 8 characters, the built-in key is used."));
  EXPECT_EQ(data.EncipherPassword("pw"),
            CProxyData(CLiveConf::kDefaultProxyDesKey).EncipherPassword("pw"));
  // Another key of the right length gives another stored form.
  EXPECT_NE(CProxyData("12345678").EncipherPassword("pw"), data.EncipherPassword("pw"));
}

// The credentials a user typed and asked to keep serve the next run without a
// question, and they are kept enciphered.
TEST_F(ProxyDataTest, RememberedProxyCredentialsServeTheNextProcess) {
  // A local proxy that demands this user and password.
  TinyproxyServer tinyproxy;
  ASSERT_TRUE(tinyproxy.Start("alice", "wonder9"));
  // The page that tests the credentials, reached through the proxy.
  AnnouncedServer page;
  // A page that answers "ok" to any GET and prints its port in the line AnnouncedServer reads.
  ASSERT_TRUE(page.Start(kPython, {"-c",
                                   "import http.server,sys\n"
                                   "class H(http.server.BaseHTTPRequestHandler):\n"
                                   "  def do_GET(s):\n"
                                   "    s.send_response(200);s.send_header('Content-Length','2');s.end_headers();s.wfile.write(b'ok')\n"
                                   "  def log_message(s,*a): pass\n"
                                   "h=http.server.HTTPServer(('127.0.0.1',0),H)\n"
                                   "print('listening on 127.0.0.1:%d'%h.server_address[1],flush=True)\n"
                                   "h.serve_forever()\n"}));
  const std::string probe = "http://127.0.0.1:" + std::to_string(page.Port()) + "/probe";
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(tinyproxy.Port())).c_str(), 1);
  // Each run is a process of its own, with only the registry between them.
  auto run = [&probe](bool typed) {
    // One forked child per run, so nothing in memory carries over; a run passes only if
    // authentication succeeds and the prompt was asked once when typing and never otherwise.
    return RunInForkedChildren(1, [&probe, typed](int) {
      CProxyData store(CLiveConf::kDefaultProxyDesKey);
      store.Load();
      ScriptedPrompt prompt;
      // The third field asks for the credentials to be kept, which is what lets the next run skip
      // the prompt.
      if (typed) prompt.credentials = {ProxyCredentials{"alice", "wonder9", true}};
      PromptInstall installed(prompt);
      CSystemProxy proxy(store, probe);
      return proxy.HandleProxyAuthRequest() && prompt.ProxyAsks() == (typed ? 1u : 0u);
    });
  };
  EXPECT_TRUE(run(true));
  EXPECT_EQ(Stored(CProxyData::kUserValue), "alice");
  EXPECT_EQ(Stored(CProxyData::kPasswordValue).find("wonder9"), std::string::npos);
  // This run types nothing, so success shows the credentials came from the registry.
  EXPECT_TRUE(run(false)) << "the next process asked again";
  ::unsetenv("http_proxy");
}

}  // namespace
}  // namespace kttest
