// The prompt of the console front-end: messages go to the terminal; a question is
// asked there when standard input is a terminal, and otherwise gets its safe default
// answer at once, so the updater never hangs without a user.
#pragma once

#include <iosfwd>

#include "app/account_saving.h"

#include "common/prompt.h"

class CConsolePrompt : public IPrompt {
 public:
  CConsolePrompt();
  // For tests: the answers come from `in`, the output goes to `out`, and `interactive`
  // says whether someone is there to answer.
  CConsolePrompt(std::istream& in, std::ostream& out, bool interactive);

  PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                           PromptButtons buttons, PromptIcon icon) override;
  // The links are printed below the text, one a line, for the user to open; a target
  // that is not http or https is left out (logged).
  PromptAnswer ShowLinkMessage(const std::string& text, const std::string& caption,
                               const std::vector<PromptLink>& links, PromptButtons buttons,
                               PromptIcon icon) override;
  bool AskProxyCredentials(const std::string& message, ProxyCredentials& credentials) override;
  // Asks account, password and whether to remember the password (no, at the end of
  // input).
  bool AskAccount(std::string& userName, std::string& password) override;
  // Saves what AskAccount last handed back, as the login dialog does, once.
  void KeepLoggedInAccount() override;
  // Prints the install tip and asks retry or exit; exit when nobody can answer.
  PromptAnswer AskCloseRunningHost(const std::string& productName, uint32_t pid) override;

 private:
  struct Choice {
    char key;
    PromptAnswer answer;
    const char* label;
  };
  // Asks until one of the two choices is typed; `fallback` at the end of input.
  PromptAnswer Choose(const Choice (&choices)[2], PromptAnswer fallback);
  bool ReadLine(std::string& line);
  bool ReadSecret(std::string& line);

  std::istream* in_;
  std::ostream* out_;
  bool interactive_;
  bool usesStdin_;
  CTypedAccount typed_;
};
