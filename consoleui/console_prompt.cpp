/*
 * Implements the console prompt. Each question prints its text to the output stream, then reads
 * answers line by line, either from real standard input through the platform helpers or from an
 * injected test stream. When nobody is interactive, or input ends, it answers with a default
 * instead. ShowMessage and AskCloseRunningHost build a pair of single-key choices and hand them to
 * Choose. AskAccount first clears and then records the typed account in typed_, and
 * KeepLoggedInAccount later saves what was recorded, so the two calls must come in that order.
 */
#include "consoleui/console_prompt.h"

#include "common/launch_records.h"
#include "common/log4c.h"
#include "common/md5.h"

#include <cctype>
#include <iostream>

#include "platform/terminal.h"

CConsolePrompt::CConsolePrompt()
    : in_(&std::cin), out_(&std::cout), interactive_(platform::StdinIsTerminal()), usesStdin_(true) {}

CConsolePrompt::CConsolePrompt(std::istream& in, std::ostream& out, bool interactive)
    : in_(&in), out_(&out), interactive_(interactive), usesStdin_(false) {}

// Real stdin goes through the platform reader, which can report a stop. A test stream uses getline
// and drops a trailing carriage return, so "y\r\n" reads as "y".
bool CConsolePrompt::ReadLine(std::string& line) {
  if (usesStdin_) return platform::ReadStdinLineUnlessStopped(line);
  if (!std::getline(*in_, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Only real standard input uses the platform secret reader; a test stream reads the password as an
// ordinary line.
bool CConsolePrompt::ReadSecret(std::string& line) {
  return usesStdin_ ? platform::ReadStdinSecret(line) : ReadLine(line);
}

namespace {

// kInformation and any value outside the listed cases fall through to "info".
const char* IconWord(PromptIcon icon) {
  switch (icon) {
    case PromptIcon::kExclamation:
      return "warning";
    case PromptIcon::kError:
      return "error";
    case PromptIcon::kQuestion:
      return "question";
    case PromptIcon::kInformation:
      break;
  }
  return "info";
}

}  // namespace

PromptAnswer CConsolePrompt::ShowMessage(const std::string& text, const std::string& caption,
                                         PromptButtons buttons, PromptIcon icon) {
  *out_ << "[" << caption << "] (" << IconWord(icon) << ") " << text << std::endl;
  // A lone OK button needs no answer, and without a user every button set gets its safe default
  // without reading any input.
  if (buttons == PromptButtons::kOk || !interactive_) return SafeDefaultAnswer(buttons);

  Choice choices[2];
  switch (buttons) {
    case PromptButtons::kRetryCancel:
      choices[0] = {'r', PromptAnswer::kRetry, "[r]etry"};
      choices[1] = {'c', PromptAnswer::kCancel, "[c]ancel"};
      break;
    case PromptButtons::kYesNo:
      choices[0] = {'y', PromptAnswer::kYes, "[y]es"};
      choices[1] = {'n', PromptAnswer::kNo, "[n]o"};
      break;
    // Any other button set, such as OK/Cancel, is offered as ok or cancel.
    default:
      choices[0] = {'o', PromptAnswer::kOk, "[o]k"};
      choices[1] = {'c', PromptAnswer::kCancel, "[c]ancel"};
      break;
  }
  return Choose(choices, SafeDefaultAnswer(buttons));
}

PromptAnswer CConsolePrompt::Choose(const Choice (&choices)[2], PromptAnswer fallback) {
  for (;;) {
    *out_ << choices[0].label << " / " << choices[1].label << "? " << std::flush;
    std::string line;
    // End of input returns `fallback`; otherwise the loop only returns on a matching key.
    if (!ReadLine(line)) return fallback;
    // Only the first character counts, case-folded, so "Yes please" answers y. An empty line gives
    // '\0', which matches no key, so the question is asked again.
    char key = line.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
    for (const Choice& c : choices) {
      if (key == c.key) return c.answer;
    }
  }
}

PromptAnswer CConsolePrompt::AskCloseRunningHost(const std::string& productName, uint32_t pid) {
  // The dialog's line break; a console line ends with a plain newline.
  std::string text;
  for (char c : IPrompt::InstallTipText(productName)) {
    if (c != '\r') text += c;
  }
  *out_ << "[" << IPrompt::kInstallTipCaption << "] (pid " << pid << ") " << text << std::endl;
  // Without someone to close the host, looking again would never end.
  if (!interactive_) return PromptAnswer::kCancel;
  const Choice choices[2] = {{'r', PromptAnswer::kRetry, "[r]etry (重试)"},
                             {'e', PromptAnswer::kCancel, "[e]xit (退出)"}};
  return Choose(choices, PromptAnswer::kCancel);
}

PromptAnswer CConsolePrompt::ShowLinkMessage(const std::string& text, const std::string& caption,
                                             const std::vector<PromptLink>& links,
                                             PromptButtons buttons, PromptIcon icon) {
  std::vector<PromptLink> shown;
  for (const PromptLink& link : links) {
    // Links failing IsOpenableLink are logged and left out of the printed text; the rest are
    // appended by LinkMessageText.
    if (IsOpenableLink(link.target)) {
      shown.push_back(link);
    } else {
      LogEvent("[ERROR]: Refuse to offer link '%s': not an http or https url.", link.target.c_str());
    }
  }
  return ShowMessage(LinkMessageText(text, shown), caption, buttons, icon);
}

bool CConsolePrompt::AskProxyCredentials(const std::string& message,
                                         ProxyCredentials& credentials) {
  *out_ << message << std::endl;
  if (!interactive_) return false;
  std::string user, password, remember;
  *out_ << "User: " << std::flush;
  // An empty user name or end of input gives false. `credentials` is filled only after all three
  // lines are read, so a failed answer leaves it untouched.
  if (!ReadLine(user) || user.empty()) return false;
  *out_ << "Password: " << std::flush;
  if (!ReadSecret(password)) return false;
  *out_ << "Remember [y/n]? " << std::flush;
  if (!ReadLine(remember)) return false;
  credentials.user = user;
  credentials.password = password;
  // Only a reply starting with y or Y turns remembering on.
  credentials.remember = !remember.empty() && (remember[0] == 'y' || remember[0] == 'Y');
  return true;
}

bool CConsolePrompt::AskAccount(std::string& userName, std::string& password) {
  const uint32_t productId = GlobalUpdateInfo().productId;
  // Clearing the entry first means a cancelled or non-interactive AskAccount leaves nothing for
  // KeepLoggedInAccount to save.
  typed_.Set(productId, std::nullopt);
  if (!interactive_) return false;
  std::string user, secret, remember;
  *out_ << "Account: " << std::flush;
  if (!ReadLine(user) || user.empty()) return false;
  *out_ << "Password: " << std::flush;
  if (!ReadSecret(secret) || secret.empty()) return false;
  *out_ << "Remember password [y/n]? " << std::flush;
  // End of input at this question still succeeds, with remembering off.
  const bool remembered = ReadLine(remember) && !remember.empty() && (remember[0] == 'y' || remember[0] == 'Y');
  userName = user;
  // Only the stored form leaves the prompt, as from the login window.
  password = MD5OfText(secret);

  StoredAccount typed;
  // The host's login key is kept as stored.
  StoredAccount stored;
  if (CAccountStore::ReadInLookupOrder(productId, stored)) {
    typed.loginKey = stored.loginKey;
    typed.hasLoginKey = stored.hasLoginKey;
  }
  typed.userName = user;
  typed.password = password;
  // The plain password's length is kept, for example 8 for an eight-character password, although
  // only its MD5 is stored.
  typed.passwordLength = static_cast<uint32_t>(secret.size());
  typed.rememberPassword = remembered ? 1 : 0;
  typed_.Set(productId, typed);
  return true;
}

void CConsolePrompt::KeepLoggedInAccount() {
  typed_.SaveOnce();
}
