#include "webservice/user_action.h"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "common/auto_lock.h"
#include "common/launch_records.h"
#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/prompt.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "webservice/kt_file_downloader.h"
#include "webservice/rsa.h"
#include "webservice/shared_cookies.h"

namespace {

constexpr const char* kPartSeparator = "&&";
constexpr const char* kLinkListSeparator = "??";
constexpr const char* kLinkSeparator = "==";

// The text between `from` and the next "&&" (or the end); `from` moves past it.
std::string NextPart(const std::string& message, size_t& from) {
  if (from == std::string::npos) return "";
  const size_t end = message.find(kPartSeparator, from);
  std::string part =
      message.substr(from, end == std::string::npos ? std::string::npos : end - from);
  from = end == std::string::npos ? std::string::npos : end + 2;
  return part;
}

// The session-result block of `productId`, opened on first use and kept open for the
// rest of the process, so that the record outlives every single handling. Null (logged)
// when it cannot be had; the next use tries again.
platform::SharedMemory* SessionResultMemory(int productId) {
  static std::mutex mutex;
  static std::unique_ptr<platform::SharedMemory> memory;
  static std::string openName;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string name =
      StrFormat(CUserAction::kSessionResultFormat, CUserAction::kSessionResultName, productId);
  if (memory && openName == name) return memory.get();
  auto opened = std::make_unique<platform::SharedMemory>();
  bool createdByOther = false;
  if (!opened->Open(name, CUserAction::kSessionResultSize, platform::SharedMemory::NameKind::kOwn,
                    &createdByOther)) {
    if (opened->FailedStep() == platform::SharedMemory::Step::kMap) {
      LogEvent(
          "[ERROR]: MapViewOfFile() failed in CUserAction::ReadSessionHandleResult(),Error code: "
          "%d.",
          platform::LastError());
    } else {
      LogEvent(
          "[ERROR]: CreateFileMapping() failed in CUserAction::ReadSessionHandleResult(),Error "
          "code: %d.",
          platform::LastError());
    }
    return nullptr;
  }
  if (createdByOther) LogEvent("[INFO]: File mapping object has been created by other instance.");
  memory = std::move(opened);
  openName = name;
  return memory.get();
}

// The last download-thread handling in this process.
struct LastHandling {
  uint64_t tick = 0;
  bool result = false;
  uint32_t thread = 0;
};

// "HANDLE_CONCURRENCY_KTEXCEPTION": only the threads of this process meet here.
std::mutex g_concurrencyMutex;
LastHandling g_lastHandling;  // guarded by g_concurrencyMutex

// The target of a link with the encrypted account added as one more parameter.
std::string WithAccount(const std::string& target, const std::string& cipher) {
  if (cipher.empty()) return target;
  std::string encoded;
  // Units are joined with tabs, which a URL must not hold as they are.
  for (char c : cipher) encoded += c == '\t' ? std::string("%09") : std::string(1, c);
  const char* joint = target.find('?') == std::string::npos ? "?" : "&";
  return target + joint + CUserAction::kAccountLinkParameter + "=" + encoded;
}

// The stored account as "username=..&password=..", encrypted with the account key in
// decimal; empty when there is no account or no usable key.
std::string EncryptedAccount() {
  const AuthInfo* auth = GlobalAuthInfo();
  if (auth == nullptr) return "";
  std::string userName = FieldText(auth->userName);
  platform::AnsiToUtf8(userName);
  const std::string plain = StrFormat(CUserAction::kAccountLinkFormat, userName.c_str(),
                                      FieldText(auth->password).c_str());
  CLiveConf conf;
  CRSA rsa;
  std::string cipher;
  if (!rsa.SetPublicKey(conf.AccountRsaExponent(), conf.AccountRsaModulus()) ||
      !rsa.Encrypt(plain, 10, cipher)) {
    return "";
  }
  return cipher;
}

}  // namespace

CUserAction::CUserAction(std::string message, bool showNetworkError)
    : message_(std::move(message)), showNetworkError_(showNetworkError) {
  login_ = [] { return CKTFileDownloader().Login(); };
  isTip_ = message_.find(kMarker) != std::string::npos;
  if (!isTip_) {
    code_ = 0;
    text_ = message_.empty() ? kNetworkErrorText : message_;
    return;
  }
  code_ = ServerMessageCode(message_);
  size_t from = message_.find(kPartSeparator);
  if (from == std::string::npos) {
    title_ = kFormatErrorTitle;
    text_ = message_;
    return;
  }
  from += 2;
  const std::string linkPart = NextPart(message_, from);
  title_ = NextPart(message_, from);
  // The text runs to "??" (not to the next "&&"): the link list behind it joins its
  // entries with "&&" too.
  const std::string rest = from == std::string::npos ? "" : message_.substr(from);
  const size_t listAt = rest.find(kLinkListSeparator);
  text_ = rest.substr(0, listAt);
  if (listAt != std::string::npos) linkList_ = rest.substr(listAt + 2);

  const size_t question = linkPart.find('?');
  link_ = linkPart.substr(0, question);
  if (question == std::string::npos) return;
  const std::string query = linkPart.substr(question + 1);
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(start, end - start);
    const size_t equals = piece.find('=');
    if (equals != std::string::npos) params_[piece.substr(0, equals)] = piece.substr(equals + 1);
    start = end + 1;
  }
}

std::string CUserAction::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? "" : it->second;
}

void CUserAction::ParseLinkList() {
  links_.clear();
  if (linkList_.empty()) return;
  size_t from = 0;
  while (from != std::string::npos) {
    const std::string entry = NextPart(linkList_, from);
    if (entry.find(kLinkSeparator) == std::string::npos) {
      Prompt().ShowMessage(kLinkFormatErrorText, Caption(), PromptButtons::kOk,
                           PromptIcon::kExclamation);
      continue;
    }
    links_[StrFormat("%d", static_cast<int>(links_.size()))] = entry;
  }
}

bool CUserAction::Handle(int code, const std::string& text) {
  int currentCode = code;
  std::string currentText = text;
  for (;;) {
    bool followUp = true;
    if (!React(currentCode, currentText, followUp) || !followUp) return false;
    if (Param("needRelogin") == "true") {
      if (login_()) return true;
      // A failed login shows the message again from the start, so the user may retry
      // or give up; repeated here rather than by recursion, which a user pressing
      // Retry long enough would run out of stack with.
      currentCode = code_;
      currentText = text_;
      continue;
    }
    if (Param("needReCheckAcount") == "true") return AskAccountAgain();
    retransferHeader_ = Param(kRetransferParameter);
    return true;
  }
}

bool CUserAction::React(int code, const std::string& text, bool& followUp) {
  switch (code) {
    case 1001:
      return ShowLinkMessage(text);
    case 1002:
      return SolveSessionExpired();
    case 1003:
    case 1007:
      return AskAccountAgain();
    case 1004:
    case 1009:
      followUp = false;
      return false;
    case 1005:
      followUp = false;
      if (showNetworkError_) ShowPlainMessage(code, text);
      return false;
    case 1010:
      return Prompt().ShowMessage(text, Caption(), PromptButtons::kOkCancel,
                                  PromptIcon::kExclamation) == PromptAnswer::kOk;
    default:
      return ShowPlainMessage(code, text);
  }
}

std::string CUserAction::Caption() const {
  // A plain message (a network failure, say) brings no title: the box is still the
  // updater's, and says so.
  return title_.empty() ? std::string(kDefaultCaption) : title_;
}

bool CUserAction::ShowPlainMessage(int code, const std::string& text) {
  const std::string shown = text.empty() ? kNetworkErrorText : text;
  if (code < 1000) {
    if (!allowRetry_) return false;
    return Prompt().ShowMessage(shown, Caption(), PromptButtons::kRetryCancel,
                                PromptIcon::kExclamation) == PromptAnswer::kRetry;
  }
  Prompt().ShowMessage(shown, Caption(), PromptButtons::kOk, PromptIcon::kExclamation);
  return false;
}

// The links go below the text, each target carrying the encrypted account. A target
// that is not a web page is never offered: a server message must not make the user's
// desktop open a file or start a program.
bool CUserAction::ShowLinkMessage(const std::string& text) {
  ParseLinkList();
  const std::string cipher = links_.empty() ? "" : EncryptedAccount();
  std::vector<PromptLink> links;
  for (size_t i = 0; i < links_.size(); ++i) {
    const std::string& entry = links_.at(StrFormat("%d", static_cast<int>(i)));
    const size_t at = entry.find(kLinkSeparator);
    const std::string target = entry.substr(at + 2);
    if (!IPrompt::IsOpenableLink(target)) {
      LogEvent("[ERROR]: Refuse to offer link '%s' of server message: not an http or https url.",
               target.c_str());
      continue;
    }
    links.push_back({entry.substr(0, at), WithAccount(target, cipher)});
  }
  return Prompt().ShowLinkMessage(text, Caption(), links, PromptButtons::kRetryCancel,
                                  PromptIcon::kExclamation) == PromptAnswer::kRetry;
}

bool CUserAction::AskAccountAgain() {
  std::string userName;
  std::string password;
  if (const AuthInfo* auth = GlobalAuthInfo()) userName = FieldText(auth->userName);
  if (!Prompt().AskAccount(userName, password)) return false;
  CKTFileDownloader downloader;
  if (downloader.CheckAccount(userName, password)) {
    Prompt().KeepLoggedInAccount();
    return true;
  }
  // The check's own failure message says what went wrong, and how to go on.
  CUserAction failure(downloader.ErrorMessage(), showNetworkError_);
  failure.login_ = login_;
  return failure.Handle(failure.Code(), failure.Text());
}

// The ticks are 32 bits wide, so they are compared by their difference, which stays
// right across a wrap.
bool CUserAction::HandledSince(const SessionHandleResult& record, uint32_t start) {
  if (record.processId == 0) return false;  // a fresh block: nobody handled it yet
  return static_cast<int32_t>(record.doneTick - start) >= 0;
}

bool CUserAction::SolveSessionExpired() {
  const uint32_t start = platform::TickCount32();
  const uint32_t threadId = platform::CurrentThreadId();
  const uint32_t processId = platform::CurrentProcessId();
  const int productId = static_cast<int>(GlobalUpdateInfo().productId);
  // Opened before waiting: the block lives only while some process has it open, so a
  // handler that ends (and exits) while this thread waits still leaves its record here.
  platform::SharedMemory* memory = SessionResultMemory(productId);
  LogEvent("[INFO]: Waiting to solve session expired exception<TID:0x%x>.", threadId);
  CAutoLock lock(StrFormat(kSessionLockFormat, productId), platform::kInfinite, true);

  SessionHandleResult record;
  if (memory != nullptr) std::memcpy(&record, memory->Data(), sizeof(record));

  if (!HandledSince(record, start)) {
    LogEvent("[INFO]: Solve session expired exception begin.<TID:0x%x>.", threadId);
    record.processId = processId;
    record.threadId = threadId;
    record.result = login_() ? 1 : 0;
    record.doneTick = platform::TickCount32();
    record.reserved = 0;
    if (memory != nullptr) std::memcpy(memory->Data(), &record, sizeof(record));
    LogEvent("[INFO]: Solve session expired exception end.<TID:0x%x>.", threadId);
  } else if (record.processId != processId) {
    LogEvent("[INFO]: Session expired exception has been handled by PROCESS-%d<TID:0x%x>.",
             static_cast<int>(record.processId), threadId);
    // The other process wrote the new session into the cookie file.
    CSharedCookies::Instance().Load();
  } else {
    LogEvent("[INFO]: Session expired exception has been handled by THREAD-0x%x<TID:0x%x>.",
             record.threadId, threadId);
  }
  return record.result == 1;
}

bool CUserAction::HandleConcurrently(bool allowRetry) {
  const uint32_t threadId = platform::CurrentThreadId();
  LogEvent("[INFO]: Waiting to handle concurrency exception<TID:0x%x>.", threadId);
  const uint64_t start = platform::TickCount64();
  std::lock_guard<std::mutex> lock(g_concurrencyMutex);
  allowRetry_ = allowRetry;
  if (g_lastHandling.tick < start) {
    LogEvent("[INFO]: Handle concurrency exception begin.<TID:0x%x>.", threadId);
    // The prompt brings its dialogs to the GUI thread itself, so this thread may ask.
    g_lastHandling.result = Handle(code_, text_);
    g_lastHandling.tick = platform::TickCount64();
    g_lastHandling.thread = threadId;
    LogEvent("[INFO]: Handle concurrency exception end.<TID:0x%x>.", threadId);
  }
  return g_lastHandling.result;
}

bool CUserActionHandler::HandleConcurrently(const std::string& message, bool allowRetry,
                                            std::string& retransferHeader) {
  try {
    CUserAction action(message, true);
    const bool retry = action.HandleConcurrently(allowRetry);
    retransferHeader = action.RetransferHeader();
    return retry;
  } catch (const std::exception& error) {
    LogEvent("[ERROR]: Handling a server message failed: %s", error.what());
    return false;
  }
}

bool CUserActionHandler::Handle(const std::string& message) {
  try {
    CUserAction action(message, true);
    return action.Handle(action.Code(), action.Text());
  } catch (const std::exception& error) {
    LogEvent("[ERROR]: Handling a server message failed: %s", error.what());
    return false;
  }
}
