// Everything that asks or tells the user goes through IPrompt. The windowed front-end
// shows dialogs; the console front-end uses the terminal. Until a front-end installs
// itself, nobody is asked and every question gets its safe default answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/service_slot.h"

enum class PromptButtons { kOk, kOkCancel, kRetryCancel, kYesNo };
enum class PromptIcon { kInformation, kExclamation, kError, kQuestion };
enum class PromptAnswer { kOk, kCancel, kRetry, kYes, kNo };

struct ProxyCredentials {
  std::string user;
  std::string password;
  bool remember = false;
};

// One clickable link of a link message box: the text shown and the page it opens.
struct PromptLink {
  std::string text;
  std::string target;
  bool operator==(const PromptLink&) const = default;
};

class IPrompt {
 public:
  virtual ~IPrompt() = default;
  // A message box. Texts are in the local code page.
  virtual PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                                   PromptButtons buttons, PromptIcon icon) = 0;
  // A message box with `links` below the text, each opening its target in the browser.
  // Only http and https targets may be opened (IsOpenableLink). By default a message
  // box with each link as a line "text: target".
  virtual PromptAnswer ShowLinkMessage(const std::string& text, const std::string& caption,
                                       const std::vector<PromptLink>& links,
                                       PromptButtons buttons, PromptIcon icon);
  // The text of a link message box shown without clickable links.
  static std::string LinkMessageText(const std::string& text, const std::vector<PromptLink>& links);
  // Whether a link may be opened: an http or https URL (any letter case of the scheme)
  // with a host. Anything else (file, javascript, a program) is refused.
  static bool IsOpenableLink(const std::string& target);
  // The proxy credential dialog; false when cancelled. `credentials` holds the stored
  // values on entry and the entered ones on success.
  virtual bool AskProxyCredentials(const std::string& message, ProxyCredentials& credentials) = 0;
  // The login dialog; false when cancelled. `password` receives the stored form (the
  // MD5 text of what was typed), never the typed password.
  virtual bool AskAccount(std::string& userName, std::string& password) = 0;
  // The account AskAccount last handed back has logged in: a front-end keeps it where
  // the login dialog keeps accounts (the product's key and the shared account), with
  // the remember choice. Nothing to keep when it was not asked; by default nothing.
  virtual void KeepLoggedInAccount() {}
  // The install tip: the host product (process `pid`) must be closed before the
  // package installer may start. kRetry to look again; any other answer ends the
  // upgrade. By default a retry/cancel message box, so that nobody there means exit.
  virtual PromptAnswer AskCloseRunningHost(const std::string& productName, uint32_t pid);
  // The install tip's caption and text for `productName`.
  static constexpr const char* kInstallTipCaption = "安装更新";
  static std::string InstallTipText(const std::string& productName);
};

// The answer that is safe when nobody can be asked: OK for a plain message, Cancel or
// No for a question.
PromptAnswer SafeDefaultAnswer(PromptButtons buttons);

// Answers every question with its safe default and shows nothing.
class CSilentPrompt : public IPrompt {
 public:
  static constexpr const char* kSlotName = "prompt";
  PromptAnswer ShowMessage(const std::string&, const std::string&, PromptButtons buttons,
                           PromptIcon) override {
    return SafeDefaultAnswer(buttons);
  }
  bool AskProxyCredentials(const std::string&, ProxyCredentials&) override { return false; }
  bool AskAccount(std::string&, std::string&) override { return false; }
};

using PromptSlot = ServiceSlot<IPrompt, CSilentPrompt>;
inline IPrompt& Prompt() { return PromptSlot::Get(); }
