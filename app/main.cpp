// KTLiveUpgrade: started by a host product to bring it up to date.
#include <exception>

#include "app/console_prompt.h"
#include "app/upgrade_app.h"
#include "common/log4c.h"
#include "common/prompt.h"

int main(int argc, char** argv) {
  // Nothing may end the process unlogged: whatever escapes the application is
  // written to the log before the process ends with a failure status.
  try {
    CKTTUpgradApp app;
    // The windowed front-end replaces this when a display is available.
    CConsolePrompt console;
    PromptSlot::Set(&console);
    int code = app.Run(argc, argv);
    PromptSlot::Set(nullptr);
    return code;
  } catch (const std::exception& error) {
    LogEvent("[EXCEPTION]: Upgrade app ended by an exception: %s", error.what());
  } catch (...) {
    LogEvent("[EXCEPTION]: Upgrade app ended by an unknown exception.");
  }
  PromptSlot::Set(nullptr);
  return 7;  // the internal-error status of the front-end
}
