// KTLiveUpgrade: started by a host product to bring it up to date.
#include "app/console_prompt.h"
#include "app/upgrade_app.h"
#include "common/prompt.h"

int main(int argc, char** argv) {
  CKTTUpgradApp app;
  // The windowed front-end replaces this when a display is available.
  CConsolePrompt console;
  PromptSlot::Set(&console);
  int code = app.Run(argc, argv);
  PromptSlot::Set(nullptr);
  return code;
}
