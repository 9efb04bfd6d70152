// Everything that asks or tells the user goes through IPrompt. The windowed front-end
// shows dialogs; the console front-end uses the terminal. Until a front-end installs
// itself, nobody is asked and every question gets its safe default answer.
#pragma once

#include <string>

#include "common/service_slot.h"

enum class PromptButtons { kOk, kOkCancel, kRetryCancel, kYesNo };
enum class PromptIcon { kInformation, kExclamation, kError, kQuestion };
enum class PromptAnswer { kOk, kCancel, kRetry, kYes, kNo };

struct ProxyCredentials {
  std::string user;
  std::string password;
  bool remember = false;
};

class IPrompt {
 public:
  virtual ~IPrompt() = default;
  // A message box. Texts are in the local code page.
  virtual PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                                   PromptButtons buttons, PromptIcon icon) = 0;
  // The proxy credential dialog; false when cancelled. `credentials` holds the stored
  // values on entry and the entered ones on success.
  virtual bool AskProxyCredentials(const std::string& message, ProxyCredentials& credentials) = 0;
  // The login dialog; false when cancelled.
  virtual bool AskAccount(std::string& userName, std::string& password) = 0;
};

// The answer that is safe when nobody can be asked: OK for a plain message, Cancel or
// No for a question.
PromptAnswer SafeDefaultAnswer(PromptButtons buttons);

// Answers every question with its safe default and shows nothing.
class CSilentPrompt : public IPrompt {
 public:
  PromptAnswer ShowMessage(const std::string&, const std::string&, PromptButtons buttons,
                           PromptIcon) override {
    return SafeDefaultAnswer(buttons);
  }
  bool AskProxyCredentials(const std::string&, ProxyCredentials&) override { return false; }
  bool AskAccount(std::string&, std::string&) override { return false; }
};

using PromptSlot = ServiceSlot<IPrompt, CSilentPrompt>;
inline IPrompt& Prompt() { return PromptSlot::Get(); }
