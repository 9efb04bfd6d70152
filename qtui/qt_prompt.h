// The windowed prompt: every question is a dialog of the theme, run on the GUI thread.
// A worker thread's question is handed to the GUI thread and the worker waits for the
// answer; when the GUI is gone, the question gets its safe default answer.
#pragma once

#include "common/prompt.h"

class CQtPrompt : public IPrompt {
 public:
  PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                           PromptButtons buttons, PromptIcon icon) override;
  bool AskProxyCredentials(const std::string& message, ProxyCredentials& credentials) override;
  // Hands back the account and the MD5 text of the typed password.
  bool AskAccount(std::string& userName, std::string& password) override;
  PromptAnswer AskCloseRunningHost(const std::string& productName, uint32_t pid) override;
};
