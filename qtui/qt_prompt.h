// The windowed prompt: every question is a dialog of the theme, run on the GUI thread.
// A worker thread's question is handed to the GUI thread and the worker waits for the
// answer; when the GUI is gone, the question gets its safe default answer.
#pragma once

#include "common/prompt.h"

#include <string>

#include "app/account_saving.h"

// Opens `target` in the desktop's browser; false (logged) for anything but an http or
// https URL, or when the desktop cannot open it.
bool OpenLink(const std::string& target);

class CQtPrompt : public IPrompt {
 public:
  PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                           PromptButtons buttons, PromptIcon icon) override;
  // The links open in the desktop's browser; a target that is not http or https is
  // refused (logged) and the box stays open.
  PromptAnswer ShowLinkMessage(const std::string& text, const std::string& caption,
                               const std::vector<PromptLink>& links, PromptButtons buttons,
                               PromptIcon icon) override;
  bool AskProxyCredentials(const std::string& message, ProxyCredentials& credentials) override;
  // Hands back the account and the MD5 text of the typed password.
  bool AskAccount(std::string& userName, std::string& password) override;
  // Saves what the login dialog last handed back (the dialog's save), once.
  void KeepLoggedInAccount() override;
  PromptAnswer AskCloseRunningHost(const std::string& productName, uint32_t pid) override;

 private:
  CTypedAccount typed_;
};
