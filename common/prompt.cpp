#include "common/prompt.h"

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
