/*
 * Answers the prompt interface with themed dialogs. Each method wraps its dialog in a lambda for
 * CUIService::Run, which captures locals by reference, so the dialog runs on the GUI thread while
 * the caller waits. When Run does not run the task, each local keeps its preset value. KindOf and
 * ButtonsOf map the prompt enums to the message box's terms. Button results are PromptAnswer
 * values cast to int, so the number exec returns casts back to an answer. AskAccount records the
 * dialog's account-to-save in typed_, and KeepLoggedInAccount saves it later.
 */
#include "qtui/qt_prompt.h"

#include <QDialog>

#include "common/launch_records.h"
#include "common/log4c.h"
#include "platform/spawn.h"
#include "qtui/dlg_auth.h"
#include "qtui/dlg_pack_install_tip.h"
#include "qtui/proxy_auth_dlg.h"
#include "qtui/qt_text.h"
#include "qtui/ui_service.h"
#include "skin/message_box.h"

namespace {

// kInformation, and any value outside the listed enumerators, leaves the switch and gets the
// information kind.
skin::MessageKind KindOf(PromptIcon icon) {
  switch (icon) {
    case PromptIcon::kExclamation:
      return skin::MessageKind::kExclamation;
    case PromptIcon::kError:
      return skin::MessageKind::kError;
    case PromptIcon::kQuestion:
      return skin::MessageKind::kQuestion;
    case PromptIcon::kInformation:
      break;
  }
  return skin::MessageKind::kInformation;
}

// Each button carries its PromptAnswer as an int result. For example, kYesNo gives 是 returning
// kYes and 否 returning kNo, in that order.
std::vector<CSkinMessageBox::Button> ButtonsOf(PromptButtons buttons) {
  auto button = [](const char* caption, PromptAnswer answer) {
    return CSkinMessageBox::Button{QString::fromUtf8(caption), static_cast<int>(answer)};
  };
  switch (buttons) {
    case PromptButtons::kOkCancel:
      return {button("确定", PromptAnswer::kOk), button("取消", PromptAnswer::kCancel)};
    case PromptButtons::kRetryCancel:
      return {button("重试", PromptAnswer::kRetry), button("取消", PromptAnswer::kCancel)};
    case PromptButtons::kYesNo:
      return {button("是", PromptAnswer::kYes), button("否", PromptAnswer::kNo)};
    case PromptButtons::kOk:
      break;
  }
  // kOk, and any unlisted value, gives a single OK button.
  return {button("确定", PromptAnswer::kOk)};
}

}  // namespace

bool OpenLink(const std::string& target) {
  // A link is checked before the desktop is asked. Refusal and failure both log and return false,
  // and the click handler ignores the result.
  if (!IPrompt::IsOpenableLink(target)) {
    LogEvent("[ERROR]: Refuse to open link '%s': not an http or https url.", target.c_str());
    return false;
  }
  if (!platform::OpenWithDesktop(target)) {
    LogEvent("[ERROR]: Open link '%s' failed!", target.c_str());
    return false;
  }
  return true;
}

PromptAnswer CQtPrompt::ShowMessage(const std::string& text, const std::string& caption,
                                    PromptButtons buttons, PromptIcon icon) {
  return ShowLinkMessage(text, caption, {}, buttons, icon);
}

PromptAnswer CQtPrompt::ShowLinkMessage(const std::string& text, const std::string& caption,
                                        const std::vector<PromptLink>& links,
                                        PromptButtons buttons, PromptIcon icon) {
  // Closing the box is the safe answer, as is a GUI that can no longer ask.
  const PromptAnswer fallback = SafeDefaultAnswer(buttons);
  // The answer is preset so that a task Run never executes still yields the safe answer.
  PromptAnswer answer = fallback;
  CUIService::Instance().Run([&] {
    // The fallback is also the close result, so closing the box and a stopped service give the
    // same answer.
    CSkinMessageBox box(PopupOwner(), FromLocal(caption), FromLocalLines(text), KindOf(icon),
                        ButtonsOf(buttons), static_cast<int>(fallback));
    for (const PromptLink& link : links) {
      // Each link's handler holds its own copy of the target instead of referring into links.
      const std::string target = link.target;
      box.AddLink(FromLocal(link.text), [target] { OpenLink(target); });
    }
    // exec returns the clicked button's result or the close result, both PromptAnswer values as
    // ints.
    answer = static_cast<PromptAnswer>(box.exec());
  });
  return answer;
}

bool CQtPrompt::AskProxyCredentials(const std::string& message, ProxyCredentials& credentials) {
  bool given = false;
  // The dialog works on a copy, so cancelling or a stopped service leaves the caller's credentials
  // untouched.
  ProxyCredentials entered = credentials;
  CUIService::Instance().Run([&] {
    given = ShowProxyAuthDialog(message, entered.user, entered.password, entered.remember);
  });
  if (given) credentials = entered;
  return given;
}

bool CQtPrompt::AskAccount(std::string& userName, std::string& password) {
  bool given = false;
  std::optional<StoredAccount> typed;
  // The product id is read on the calling thread, before the task is handed over.
  const uint32_t productId = GlobalUpdateInfo().productId;
  CUIService::Instance().Run([&] {
    CDlgAuth dialog(PopupOwner(), productId);
    if (dialog.exec() != QDialog::Accepted) return;
    userName = dialog.Account();
    password = dialog.PasswordMD5();
    typed = dialog.AccountToSave();
    given = true;
  });
  // typed_ is set on every call and receives an empty optional whenever the dialog was not
  // accepted or never ran.
  typed_.Set(productId, std::move(typed));
  return given;
}

void CQtPrompt::KeepLoggedInAccount() {
  typed_.SaveOnce();
}

PromptAnswer CQtPrompt::AskCloseRunningHost(const std::string& productName, uint32_t pid) {
  // Any result of the tip other than kRetry, or a task that never ran, answers kCancel.
  PromptAnswer answer = PromptAnswer::kCancel;
  CUIService::Instance().Run([&] {
    CDlgPackInstallTip tip(PopupOwner(), productName, pid);
    if (tip.exec() == CDlgPackInstallTip::kRetry) answer = PromptAnswer::kRetry;
  });
  return answer;
}
