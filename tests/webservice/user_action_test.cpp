#include "webservice/user_action.h"

#include <gtest/gtest.h>

#include <utility>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/account_store.h"
#include "common/launch_records.h"
#include "common/md5.h"
#include "common/prompt.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/webservice/command_fixture.h"
#include "tests/webservice/vendor_soap_server.h"
#include "webservice/shared_cookies.h"

namespace kttest {
namespace {

// Parsing, straight from strings.
TEST(UserActionParseTest, SplitsAMessageIntoItsParts) {
  // The cases show the rules. A message without the "KTInfoTip" prefix keeps code 0 and is its own
  // text; an empty one shows the network error text. A tip without "::" parts gets code -1 and the
  // format error title. The code is read from leading digits only ("12abc" gives 12). Parameters
  // split at the first '=' ("k=v" stays a value), and an entry without '=' ("bare") is dropped.
  struct Case {
    const char* message;
    bool isTip;
    int code;
    const char* link;
    const char* title;
    const char* text;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"", false, 0, "", "", CUserAction::kNetworkErrorText, {}},
      {"connection refused", false, 0, "", "", "connection refused", {}},
      {"KTInfoTip without parts",
       true,
       -1,
       "",
       CUserAction::kFormatErrorTitle,
       "KTInfoTip without parts",
       {}},
      {"KTInfoTip::1002&&&&会话过期&&登录已过期，正在重新登录。",
       true,
       1002,
       "",
       "会话过期",
       "登录已过期，正在重新登录。",
       {}},
      {"KTInfoTip::1010&&http://h/"
       "a?needRelogin=true&bare&KTRetransfer2ServerHeader=k=v&&T&&Body??x==y",
       true,
       1010,
       "http://h/a",
       "T",
       "Body",
       {{"needRelogin", "true"}, {"KTRetransfer2ServerHeader", "k=v"}}},
      {"KTInfoTip::1005&&only-a-link", true, 1005, "only-a-link", "", "", {}},
      // The text runs to "??", "&&" in it included.
      {"KTInfoTip::7&&&&T&&one&&two??a==b&&c==d", true, 7, "", "T", "one&&two", {}},
      {"KTInfoTip::12abc&&?=empty-name&x=&&T&&t",
       true,
       12,
       "",
       "T",
       "t",
       {{"", "empty-name"}, {"x", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CUserAction action(c.message, true);
    EXPECT_EQ(action.IsTip(), c.isTip);
    EXPECT_EQ(action.Code(), c.code);
    EXPECT_EQ(action.Link(), c.link);
    EXPECT_EQ(action.Title(), c.title);
    EXPECT_EQ(action.Text(), c.text);
    EXPECT_EQ(action.Params(), c.params);
    EXPECT_EQ(action.Message(), c.message);
    // Parsing alone leaves Links() empty.
    EXPECT_TRUE(action.Links().empty());  // read only when the link box is shown
  }
}

// The cases expect a record with processId 0 never to count, even where its tick would compare as
// later. Ticks are otherwise compared across the 32-bit wrap. For example, doneTick 5 is 21 ticks
// after a start of 0xFFFFFFF0, so it counts, while 0xFFFFFFF0 lies before a start of 5, so it does
// not.
TEST(SessionHandleResultTest, ARecordCountsWhenItEndedAtOrAfterTheWaitBeganAcrossAWrap) {
  struct Case {
    uint32_t doneTick;
    uint32_t processId;
    uint32_t start;
    bool handled;
  } cases[] = {
      {0, 0, 5, false},            // a fresh block
      {0, 0, 0x90000000u, false},  // a fresh block, ticks past half the range
      {100, 42, 99, true},
      {100, 42, 100, true},
      {100, 42, 101, false},
      {5, 42, 0xFFFFFFF0u, true},   // ended just after the tick count wrapped
      {0xFFFFFFF0u, 42, 5, false},  // ended just before it wrapped
  };
  for (const Case& c : cases) {
    SessionHandleResult record;
    record.doneTick = c.doneTick;
    record.processId = c.processId;
    EXPECT_EQ(CUserAction::HandledSince(record, c.start), c.handled)
        << c.doneTick << " " << c.start;
  }
}

// Answers from a script, remembers every question; thread-safe, and can hold the
// first message box until the test lets it go.
class RecordingPrompt : public IPrompt {
 public:
  struct Box {
    std::string text;
    std::string caption;
    PromptButtons buttons;
    PromptIcon icon;
    std::vector<PromptLink> links;  // of a link message box
  };
  // Answer number i goes to box number i, and boxes past the end of the script get the last
  // answer.
  std::vector<PromptAnswer> answers;  // in order; the last one repeats
  bool accountGiven = false;
  std::string accountUser;
  std::string accountPassword;
  std::promise<void> boxShown;
  // Used only by the first box, which sets boxShown and then blocks. This lets a test hold one
  // handler inside its box while other threads arrive.
  std::shared_future<void> releaseBox;  // when valid, the first box waits for it

  PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                           PromptButtons buttons, PromptIcon icon) override {
    // The index is taken under the lock, so concurrent callers get distinct indices and only one
    // of them can be box 0. The pending links are moved into the record, so a plain box that
    // follows a link box shows no links.
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = boxes_.size();
      boxes_.push_back({text, caption, buttons, icon, std::exchange(pendingLinks_, {})});
    }
    if (index == 0 && releaseBox.valid()) {
      boxShown.set_value();
      releaseBox.wait();
    }
    // With no script, the prompt's own default answer for these buttons is used.
    if (answers.empty()) return SafeDefaultAnswer(buttons);
    return answers[std::min(index, answers.size() - 1)];
  }
  // The links are parked for ShowMessage, which attaches them to the box it records.
  PromptAnswer ShowLinkMessage(const std::string& text, const std::string& caption,
                               const std::vector<PromptLink>& links, PromptButtons buttons,
                               PromptIcon icon) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pendingLinks_ = links;
    }
    return ShowMessage(text, caption, buttons, icon);
  }
  bool AskProxyCredentials(const std::string&, ProxyCredentials&) override { return false; }
  // The user name offered is recorded before it is overwritten. The scripted account is given only
  // when accountGiven is set; otherwise the prompt counts as cancelled.
  bool AskAccount(std::string& userName, std::string& password) override {
    std::lock_guard<std::mutex> lock(mutex_);
    accountAsks_.push_back(userName);
    if (!accountGiven) return false;
    userName = accountUser;
    password = accountPassword;
    return true;
  }
  std::vector<Box> Boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  std::vector<std::string> AccountAsks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accountAsks_;
  }

 private:
  std::mutex mutex_;
  std::vector<Box> boxes_;
  std::vector<PromptLink> pendingLinks_;
  std::vector<std::string> accountAsks_;
};

// Every test gets a product of its own, so that tests running side by side (and the
// records of earlier tests in this process) never share a lock or a session record.
uint32_t FreshProductId() {
  static std::atomic<uint32_t> next{0};
  return 100000 + (platform::CurrentProcessId() % 10000) * 100 + next++;
}

// Blocks until the log holds `line`; false after a generous bound.
bool WaitForLogLine(const LogCapture& log, const std::string& line) {
  // 2000 tries at 10 ms each bound the wait at about 20 seconds.
  for (int i = 0; i < 2000; ++i) {
    if (log.Contains(line)) return true;
    platform::SleepMs(10);
  }
  return false;
}

std::string AllRecords(const VendorSoapServer& server) {
  std::string all;
  for (const std::string& record : server.Records()) all += record + "\n";
  return all;
}

// The log line `format` ("...<TID:0x%x>.") of thread `threadId`.
std::string ThreadLine(const char* format, uint32_t threadId) {
  return StrFormat(format, threadId);
}

// Lines a thread logs when it takes the handling itself; the tests use them to tell which thread
// actually handled a message.
constexpr const char* kConcurrencyBegin = "[INFO]: Handle concurrency exception begin.<TID:0x%x>.";
constexpr const char* kSessionBegin = "[INFO]: Solve session expired exception begin.<TID:0x%x>.";
constexpr const char* kSessionEnd = "[INFO]: Solve session expired exception end.<TID:0x%x>.";

class UserActionTest : public CommandLayerTest {
 protected:
  void SetUp() override {
    CommandLayerTest::SetUp();
    savedUpdate_ = GlobalUpdateInfo();
    savedPlatform_ = GlobalLaunchArguments().platform;
    productId_ = FreshProductId();
    GlobalUpdateInfo().productId = productId_;
    SetFieldText(GlobalUpdateInfo().versionTo, "3.0.1.2");
    GlobalLaunchArguments().platform = 32;
    AuthInfo& auth = CreateGlobalAuthInfo();
    savedAuth_ = auth;
    SetFieldText(auth.userName, "alice");
    SetFieldText(auth.password, MD5OfText("wonderland"));
    PromptSlot::Set(&prompt_);
  }
  void TearDown() override {
    PromptSlot::Set(nullptr);
    *GlobalAuthInfo() = savedAuth_;
    GlobalUpdateInfo() = savedUpdate_;
    GlobalLaunchArguments().platform = savedPlatform_;
    CommandLayerTest::TearDown();
  }
  // A message handled on this thread, the logins counted instead of made.
  bool HandleCounted(const std::string& message, std::vector<bool> loginResults = {},
                     bool showNetworkError = true, std::string* retransfer = nullptr) {
    CUserAction action(message, showNetworkError);
    action.SetLogin([this, loginResults] {
      const size_t index = logins_++;
      return index < loginResults.size() ? static_cast<bool>(loginResults[index]) : false;
    });
    const bool retry = action.Handle(action.Code(), action.Text());
    if (retransfer != nullptr) *retransfer = action.RetransferHeader();
    return retry;
  }
  void StoreAccount() {
    StoredAccount account;
    account.userName = "alice";
    account.password = MD5OfText("wonderland");
    // 10 is the length of "wonderland", whose MD5 is what is stored.
    account.passwordLength = 10;
    ASSERT_TRUE(CAccountStore::Write(CAccountStore::ProductKey(productId_), account));
  }
  // The server's account table maps "alice" to the MD5 of "wonderland", in the JSON the vendor
  // test server reads.
  std::string Accounts() const { return "{\"alice\": \"" + MD5OfText("wonderland") + "\"}"; }

  RecordingPrompt prompt_;
  uint32_t productId_ = 0;
  size_t logins_ = 0;
  UpdateInfo savedUpdate_{};
  AuthInfo savedAuth_{};
  int savedPlatform_ = 32;
  // Points TMPDIR at the fixture's directory for this test.
  ScopedEnv tmpdir_{"TMPDIR", dir_.Path().c_str()};
};

TEST_F(UserActionTest, EachCodeGetsItsReaction) {
  struct Case {
    const char* name;
    const char* message;
    bool showNetworkError;
    std::vector<PromptAnswer> answers;
    bool retry;
    std::vector<PromptButtons> boxes;
    const char* shownText;
  } cases[] = {
      {"1004 shows nothing",
       "KTInfoTip::1004&&?KTRetransfer2ServerHeader=h&&T&&t",
       true,
       {PromptAnswer::kRetry},
       false,
       {},
       ""},
      {"1009 shows nothing",
       "KTInfoTip::1009&&&&T&&t",
       true,
       {PromptAnswer::kRetry},
       false,
       {},
       ""},
      {"1005 shown",
       "KTInfoTip::1005&&&&T&&no network",
       true,
       {PromptAnswer::kOk},
       false,
       {PromptButtons::kOk},
       "no network"},
      {"1005 hidden",
       "KTInfoTip::1005&&&&T&&no network",
       false,
       {PromptAnswer::kOk},
       false,
       {},
       ""},
      {"1010 OK",
       "KTInfoTip::1010&&&&T&&proceed?",
       true,
       {PromptAnswer::kOk},
       true,
       {PromptButtons::kOkCancel},
       "proceed?"},
      {"1010 Cancel",
       "KTInfoTip::1010&&&&T&&proceed?",
       true,
       {PromptAnswer::kCancel},
       false,
       {PromptButtons::kOkCancel},
       "proceed?"},
      {"other code of 1000 and more",
       "KTInfoTip::1008&&&&T&&",
       true,
       {PromptAnswer::kOk},
       false,
       {PromptButtons::kOk},
       CUserAction::kNetworkErrorText},
      {"plain text, Retry",
       "timed out",
       true,
       {PromptAnswer::kRetry},
       true,
       {PromptButtons::kRetryCancel},
       "timed out"},
      {"plain text, Cancel",
       "",
       true,
       {PromptAnswer::kCancel},
       false,
       {PromptButtons::kRetryCancel},
       CUserAction::kNetworkErrorText},
      {"tip without parts",
       "KTInfoTip broken",
       true,
       {PromptAnswer::kRetry},
       true,
       {PromptButtons::kRetryCancel},
       "KTInfoTip broken"},
  };
  // Each case gets a fresh prompt. Every box must carry the exclamation icon, and no case may log
  // in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPrompt prompt;
    prompt.answers = c.answers;
    PromptSlot::Set(&prompt);
    EXPECT_EQ(HandleCounted(c.message, {}, c.showNetworkError), c.retry);
    std::vector<PromptButtons> shown;
    for (const RecordingPrompt::Box& box : prompt.Boxes()) {
      shown.push_back(box.buttons);
      EXPECT_EQ(box.text, c.shownText);
      EXPECT_EQ(box.icon, PromptIcon::kExclamation);
    }
    EXPECT_EQ(shown, c.boxes);
    EXPECT_EQ(logins_, 0u);
  }
}

// After a reaction that says "again", the message's parameters decide what follows.
TEST_F(UserActionTest, FollowUpsAfterARetry) {
  // Every message uses code 1010, whose OK/Cancel box is answered from the script. Only OK leads
  // to the follow-up that the link's parameters choose.
  struct Case {
    const char* name;
    const char* link;
    std::vector<bool> loginResults;
    std::vector<PromptAnswer> answers;
    bool retry;
    size_t logins;
    size_t boxes;
    size_t accountAsks;
    const char* retransfer;
  } cases[] = {
      {"relogin succeeds",
       "?needRelogin=true&KTRetransfer2ServerHeader=h",
       {true},
       {PromptAnswer::kOk},
       true,
       1,
       1,
       0,
       ""},
      {"a failed relogin shows the message again",
       "?needRelogin=true",
       {false, true},
       {PromptAnswer::kOk},
       true,
       2,
       2,
       0,
       ""},
      {"the user gives up after a failed relogin",
       "?needRelogin=true",
       {false},
       {PromptAnswer::kOk, PromptAnswer::kCancel},
       false,
       1,
       2,
       0,
       ""},
      {"only \"true\" logs in again",
       "?needRelogin=yes&needReCheckAcount=true",
       {true},
       {PromptAnswer::kOk},
       false,
       0,
       1,
       1,
       ""},
      {"no follow-up: the retransfer header",
       "?needRelogin=false&KTRetransfer2ServerHeader=abc",
       {true},
       {PromptAnswer::kOk},
       true,
       0,
       1,
       0,
       "abc"},
      {"Cancel: no follow-up",
       "?needRelogin=true",
       {true},
       {PromptAnswer::kCancel},
       false,
       0,
       1,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPrompt prompt;  // AskAccount is cancelled
    prompt.answers = c.answers;
    PromptSlot::Set(&prompt);
    logins_ = 0;
    // A value Handle never produces, so the check shows that the header really was written.
    std::string retransfer = "unset";
    EXPECT_EQ(HandleCounted(std::string("KTInfoTip::1010&&x") + c.link + "&&T&&go on?",
                            c.loginResults, true, &retransfer),
              c.retry);
    EXPECT_EQ(logins_, c.logins);
    EXPECT_EQ(prompt.Boxes().size(), c.boxes);
    EXPECT_EQ(prompt.AccountAsks().size(), c.accountAsks);
    // The header is compared only for a retry without a login.
    if (c.retry && c.logins == 0) {
      EXPECT_EQ(retransfer, c.retransfer);
    }
  }
}

TEST_F(UserActionTest, TheLinkBoxOffersWebLinksWithTheEncryptedAccount) {
  prompt_.answers = {PromptAnswer::kOk, PromptAnswer::kRetry};
  // The "broken" entry has no "==" and gets its own format error box first, answered OK. The link
  // box is then answered Retry, which makes Handle return true.
  CUserAction action(
      "KTInfoTip::1001&&&&注意&&Body??Site==http://s/a&&broken&&Local==file:///etc/passwd&&"
      "Help==https://s/h?x=1",
      true);
  LogCapture log;
  EXPECT_TRUE(action.Handle(action.Code(), action.Text()));
  const std::map<std::string, std::string> links = {
      {"0", "Site==http://s/a"}, {"1", "Local==file:///etc/passwd"}, {"2", "Help==https://s/h?x=1"}};
  // Links() keeps every well-formed entry under its index, the file link included; the filter
  // applies only to what the prompt is offered.
  EXPECT_EQ(action.Links(), links);
  std::vector<RecordingPrompt::Box> boxes = prompt_.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, CUserAction::kLinkFormatErrorText);
  EXPECT_EQ(boxes[0].buttons, PromptButtons::kOk);
  EXPECT_EQ(boxes[1].buttons, PromptButtons::kRetryCancel);
  EXPECT_EQ(boxes[1].caption, "注意");
  EXPECT_EQ(boxes[1].text, "Body");
  // Only web pages are offered; the file link is refused with a line.
  ASSERT_EQ(boxes[1].links.size(), 2u);
  EXPECT_EQ(boxes[1].links[0].text, "Site");
  EXPECT_EQ(boxes[1].links[1].text, "Help");
  EXPECT_NE(log.Text().find("Refuse to offer link 'file:///etc/passwd'"), std::string::npos);
  // "username=alice&password=<32 hex>" is 56 bytes: two units of the 784-bit key.
  std::smatch first;
  std::smatch second;
  // The account is added as a query parameter, after "&" when the URL already has a query. The two
  // numbers are joined by an encoded tab.
  ASSERT_TRUE(std::regex_match(boxes[1].links[0].target, first,
                               std::regex("http://s/a\\?account=([0-9]+%09[0-9]+)")))
      << boxes[1].links[0].target;
  ASSERT_TRUE(std::regex_match(boxes[1].links[1].target, second,
                               std::regex("https://s/h\\?x=1&account=([0-9]+%09[0-9]+)")))
      << boxes[1].links[1].target;
  // Both links carry the same encrypted account.
  EXPECT_EQ(first[1], second[1]);
  EXPECT_EQ(boxes[1].links[0].target.find("wonderland"), std::string::npos);
}

// Codes 1003 and 1007 ask for the account and check it with the server; a failed
// check reacts to the server's own message.
TEST_F(UserActionTest, AskingForTheAccountAgain) {
  VendorSoapServer server;
  // A refused account check makes the server send a 1010 message, which is handled as any other
  // message would be.
  ASSERT_TRUE(
      server.Start("{\"accounts\": " + Accounts() +
                   ", \"account_fault\": \"KTInfoTip::1010&&&&账号&&账号已停用，是否继续？\"}"));
  UseServers({server.Host()});
  struct Case {
    const char* name;
    int code;
    bool given;
    const char* password;
    std::vector<PromptButtons> boxes;
    bool retry;
  } cases[] = {
      {"cancelled", 1003, false, "", {}, false},
      {"accepted", 1007, true, "wonderland", {}, true},
      {"refused: the check's message is shown next",
       1003,
       true,
       "wrong",
       {PromptButtons::kOkCancel},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPrompt prompt;
    prompt.answers = {PromptAnswer::kOk};
    prompt.accountGiven = c.given;
    prompt.accountUser = "alice";
    // The prompt returns the MD5 of the typed password, in the form the stored account uses.
    prompt.accountPassword = MD5OfText(c.password);
    PromptSlot::Set(&prompt);
    // "old" is set before each case, so the check below shows that only an accepted account
    // replaces it.
    SetFieldText(GlobalAuthInfo()->password, "old");
    EXPECT_EQ(HandleCounted(StrFormat("KTInfoTip::%d&&&&登录失败&&请重新输入。", c.code)), c.retry);
    // Each case asks exactly once, offering the current user name.
    EXPECT_EQ(prompt.AccountAsks(), std::vector<std::string>{"alice"});
    std::vector<PromptButtons> shown;
    for (const RecordingPrompt::Box& box : prompt.Boxes()) {
      shown.push_back(box.buttons);
      EXPECT_EQ(box.text, "账号已停用，是否继续？");
    }
    EXPECT_EQ(shown, c.boxes);
    // The password changes only when the account is given and the server accepts it.
    EXPECT_EQ(FieldText(GlobalAuthInfo()->password),
              c.given && std::string(c.password) == "wonderland" ? MD5OfText("wonderland") : "old");
  }
}

// Threads of one process: one handles, those that waited meanwhile take its result.
TEST_F(UserActionTest, ConcurrentDownloadMessagesAreHandledOnce) {
  // The first thread is held inside its box until release is set, so the second arrives while the
  // handling is still running.
  std::promise<void> release;
  prompt_.releaseBox = release.get_future().share();
  prompt_.answers = {PromptAnswer::kOk};
  std::future<void> shown = prompt_.boxShown.get_future();
  LogCapture log;
  CUserActionHandler handler;

  std::string firstHeader;
  std::atomic<uint32_t> firstThread{0};
  std::future<bool> first = std::async(std::launch::async, [&] {
    firstThread = platform::CurrentThreadId();
    return handler.HandleConcurrently("KTInfoTip::1010&&?KTRetransfer2ServerHeader=H&&T&&t", true,
                                      firstHeader);
  });
  shown.wait();
  std::atomic<uint32_t> secondThread{0};
  std::string secondHeader;
  std::future<bool> second = std::async(std::launch::async, [&] {
    secondThread = platform::CurrentThreadId();
    return handler.HandleConcurrently("KTInfoTip::1010&&&&T&&t", true, secondHeader);
  });
  while (secondThread == 0) std::this_thread::yield();
  ASSERT_TRUE(
      WaitForLogLine(log, StrFormat("[INFO]: Waiting to handle concurrency exception<TID:0x%x>.",
                                    secondThread.load())));
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // The first thread's retransfer header is set; the second thread's is not checked.
  EXPECT_EQ(firstHeader, "H");
  EXPECT_EQ(prompt_.Boxes().size(), 1u);
  EXPECT_TRUE(log.Contains(ThreadLine(kConcurrencyBegin, firstThread)));
  // The second thread took the first thread's result without starting a handling of its own.
  EXPECT_FALSE(log.Contains(ThreadLine(kConcurrencyBegin, secondThread)));

  // A message that comes after the handling ended is handled again; without Retry
  // allowed a plain network error is answered without asking.
  platform::SleepMs(2);  // a later tick than the end of the last handling
  std::string header;
  // With showNetworkError false, a plain network error returns false without a box, yet it is
  // still handled anew by this thread.
  EXPECT_FALSE(handler.HandleConcurrently("connection reset", false, header));
  EXPECT_EQ(prompt_.Boxes().size(), 1u);
  EXPECT_TRUE(log.Contains(ThreadLine(kConcurrencyBegin, platform::CurrentThreadId())));
}

// Threads of one process meeting an expired session: one logs in, one that waited
// meanwhile takes its result, one that comes later logs in again.
TEST_F(UserActionTest, AnExpiredSessionIsRenewedOnceForThoseWaiting) {
  LogCapture log;
  std::promise<void> inLogin;
  std::promise<void> finishLogin;
  std::shared_future<void> finish = finishLogin.get_future().share();
  std::atomic<int> logins{0};
  // needRelogin=false keeps the 1002 message's own handling from adding a second login through the
  // follow-ups.
  const std::string expired = "KTInfoTip::1002&&?needRelogin=false&&会话过期&&登录已过期";
  std::atomic<uint32_t> firstThread{0};
  std::future<bool> first = std::async(std::launch::async, [&] {
    firstThread = platform::CurrentThreadId();
    CUserAction action(expired, true);
    // This login blocks after signalling inLogin, so the second thread arrives while the session
    // is being renewed.
    action.SetLogin([&] {
      ++logins;
      inLogin.set_value();
      finish.wait();
      return true;
    });
    return action.Handle(action.Code(), action.Text());
  });
  inLogin.get_future().wait();
  std::atomic<uint32_t> secondThread{0};
  std::future<bool> second = std::async(std::launch::async, [&] {
    secondThread = platform::CurrentThreadId();
    CUserAction action(expired, true);
    // This login would fail, so a true result from the second thread can only be the first
    // thread's result.
    action.SetLogin([&] { return ++logins, false; });
    return action.SolveSessionExpired();
  });
  while (secondThread == 0) std::this_thread::yield();
  ASSERT_TRUE(
      WaitForLogLine(log, StrFormat("[INFO]: Waiting to solve session expired exception<TID:0x%x>.",
                                    secondThread.load())));
  finishLogin.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(logins, 1);
  EXPECT_TRUE(log.Contains(
      StrFormat("[INFO]: Session expired exception has been handled by THREAD-0x%x<TID:0x%x>.",
                firstThread.load(), secondThread.load())));

  platform::SleepMs(2);  // a later tick than the end of the last handling
  CUserAction later(expired, true);
  later.SetLogin([&] { return ++logins, false; });
  // A caller that came after the last handling ended logs in itself. Its login fails, so the
  // result is false and the count reaches 2.
  EXPECT_FALSE(later.SolveSessionExpired());
  EXPECT_EQ(logins, 2);
  // The first thread and the main thread each logged a begin and an end line; the thread that
  // waited logged none.
  for (uint32_t handler : {firstThread.load(), platform::CurrentThreadId()}) {
    EXPECT_TRUE(log.Contains(ThreadLine(kSessionBegin, handler)));
    EXPECT_TRUE(log.Contains(ThreadLine(kSessionEnd, handler)));
  }
  EXPECT_FALSE(log.Contains(ThreadLine(kSessionBegin, secondThread)));
}

// Two processes of one product: the one that waited while the other logged in takes
// over its result and its session; a thread that comes later logs in itself.
TEST_F(UserActionTest, AnotherProcessRenewsTheSessionForThisOne) {
  VendorSoapServer server;
  ASSERT_TRUE(
      server.Start("{\"accounts\": " + Accounts() + ", \"session\": {\"required\": true}}"));
  UseServers({server.Host()});
  StoreAccount();
  InstallSharedCookies();
  const std::string product = std::to_string(productId_);
  // Both processes must use the same cookie file, so it has to be the default one.
  ASSERT_EQ(CSharedCookies::Instance().FilePath(), CSharedCookies::DefaultFilePath());
  // No session has been stored yet.
  EXPECT_EQ(CSharedCookies::Instance().GetSessionId(), "null");

  ChildProcess child;
  ASSERT_TRUE(
      child.Start(KT_WEBSERVICE_CHILD, {KT_WEBSERVICE_CHILD, "expire", dir_.File("registry.reg"),
                                        server.Host(), product, "3.0.1.2", "32"}));
  // Until it reads "go", the child stays inside its login and holds the handling across processes.
  ASSERT_EQ(child.ReadLine(), "in login");  // the child holds the handling now
  const int childPid = child.Pid();

  LogCapture log;
  std::atomic<uint32_t> waiter{0};
  std::atomic<int> logins{0};
  std::future<bool> waited = std::async(std::launch::async, [&] {
    waiter = platform::CurrentThreadId();
    CUserAction action("KTInfoTip::1002&&&&会话过期&&登录已过期", true);
    action.SetLogin([&] { return ++logins, false; });
    return action.SolveSessionExpired();
  });
  while (waiter == 0) std::this_thread::yield();
  ASSERT_TRUE(WaitForLogLine(
      log,
      StrFormat("[INFO]: Waiting to solve session expired exception<TID:0x%x>.", waiter.load())));
  // The waiter is known to be waiting before the child is let go.
  ASSERT_TRUE(child.WriteLine("go"));
  std::optional<std::string> line = child.ReadLine();
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(line->rfind("expire ok S", 0), 0u) << *line;
  EXPECT_EQ(child.Wait(), 0);
  // The session id is whatever follows "expire ok ".
  const std::string session = line->substr(std::string("expire ok ").size());

  EXPECT_TRUE(waited.get());
  // The waiter's own login never ran; it took over the child's session from the shared cookies.
  EXPECT_EQ(logins, 0);
  EXPECT_TRUE(log.Contains(
      StrFormat("[INFO]: Session expired exception has been handled by PROCESS-%d<TID:0x%x>.",
                childPid, waiter.load())));
  EXPECT_EQ(CSharedCookies::Instance().GetSessionId(), session);
  EXPECT_EQ(Count(AllRecords(server), "\"operation\":\"login\""), 1u);

  // Later, this process meets an expired session itself and logs in with the server.
  platform::SleepMs(2);
  CUserAction later("KTInfoTip::1002&&&&会话过期&&登录已过期", true);
  // The account stored by StoreAccount lets this login succeed, so the server counts a second
  // login and the session id changes.
  EXPECT_TRUE(later.SolveSessionExpired());
  EXPECT_EQ(Count(AllRecords(server), "\"operation\":\"login\""), 2u);
  EXPECT_NE(CSharedCookies::Instance().GetSessionId(), session);
}

}  // namespace
}  // namespace kttest
