/*
 * Default behaviour shared by IPrompt front-ends. The install tip and the link message are built
 * on ShowMessage alone, so a front-end that implements only ShowMessage still has both;
 * IsOpenableLink and SafeDefaultAnswer keep no state.
 */
#include "common/prompt.h"

#include "common/text.h"

PromptAnswer SafeDefaultAnswer(PromptButtons buttons) {
  // A question with a way out answers with it: kYesNo gives kNo, kOkCancel and kRetryCancel fall
  // through to kCancel; kOk has only one answer.
  switch (buttons) {
    case PromptButtons::kOk:
      return PromptAnswer::kOk;
    case PromptButtons::kYesNo:
      return PromptAnswer::kNo;
    case PromptButtons::kOkCancel:
    case PromptButtons::kRetryCancel:
      break;
  }
  return PromptAnswer::kCancel;
}

std::string IPrompt::InstallTipText(const std::string& productName) {
  return StrFormat("您需要关闭正在运行的“%s”，才能继续剩下的安装。\r\n", productName.c_str()) +
         StrFormat("请关闭“%s”后点击\"重试\"，点击\"退出\"将终止本次升级过程。", productName.c_str());
}

PromptAnswer IPrompt::AskCloseRunningHost(const std::string& productName, uint32_t) {
  // The pid is not used here.
  PromptAnswer answer = ShowMessage(InstallTipText(productName), kInstallTipCaption,
                                    PromptButtons::kRetryCancel, PromptIcon::kExclamation);
  // Every answer but kRetry becomes kCancel, so an unexpected answer ends the upgrade instead of
  // looping; under CSilentPrompt the box answers kCancel.
  return answer == PromptAnswer::kRetry ? PromptAnswer::kRetry : PromptAnswer::kCancel;
}

PromptAnswer IPrompt::ShowLinkMessage(const std::string& text, const std::string& caption,
                                      const std::vector<PromptLink>& links, PromptButtons buttons,
                                      PromptIcon icon) {
  return ShowMessage(LinkMessageText(text, links), caption, buttons, icon);
}

std::string IPrompt::LinkMessageText(const std::string& text, const std::vector<PromptLink>& links) {
  std::string shown = text;
  // Each link adds a line "text: target"; with no links the text comes back unchanged.
  for (const PromptLink& link : links) shown += "\n" + link.text + ": " + link.target;
  return shown;
}

bool IPrompt::IsOpenableLink(const std::string& target) {
  const size_t scheme = target.find("://");
  // Without "://" there is no scheme, so a bare path or a program name is refused.
  if (scheme == std::string::npos) return false;
  const std::string name = Lower(target.substr(0, scheme));
  if (name != "http" && name != "https") return false;
  const std::string rest = target.substr(scheme + 3);
  // When none of "/?#" follows, substr with npos keeps the whole rest as host; "/" straight after
  // "://" leaves the host empty and the target refused.
  const size_t hostEnd = rest.find_first_of("/?#");
  if (rest.substr(0, hostEnd).empty()) return false;
  // Nothing that a shell or a launcher could read as more than one argument.
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '\x7f') return false;
  }
  return true;
}
