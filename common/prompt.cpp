#include "common/prompt.h"

#include "common/text.h"

PromptAnswer SafeDefaultAnswer(PromptButtons buttons) {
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
  PromptAnswer answer = ShowMessage(InstallTipText(productName), kInstallTipCaption,
                                    PromptButtons::kRetryCancel, PromptIcon::kExclamation);
  return answer == PromptAnswer::kRetry ? PromptAnswer::kRetry : PromptAnswer::kCancel;
}
