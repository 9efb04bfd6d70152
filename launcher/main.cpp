// KTLiveUpgrade: started by a host product to bring it up to date.
//
// The front-end: the window when a display is there (X11 or Wayland) and the window
// was built, the console otherwise. KT_FRONTEND=console in the environment chooses
// the console; the host's launch line is left alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "app/exit_status.h"
#include "app/upgrade_app.h"
#include "app/usage.h"
#include "common/log4c.h"
#include "common/prompt.h"
#include "consoleui/console_prompt.h"
#include "consoleui/console_view.h"
#ifdef KT_WITH_QT
#include "qtui/windowed_front_end.h"
#endif

#ifdef KT_WITH_QT
namespace {

bool WindowWanted() {
  const char* chosen = std::getenv("KT_FRONTEND");
  if (chosen != nullptr && std::strcmp(chosen, "console") == 0) return false;
  return CWindowedFrontEnd::DisplayAvailable();
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // A question about the program itself is answered before anything starts: no log,
  // no window, no upgrade.
  switch (InfoRequestOf(argc, argv)) {
    case InfoRequest::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kExitInternalError;
    case InfoRequest::kVersion:
      std::fputs(VersionText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kExitInternalError;
    case InfoRequest::kNone:
      break;
  }
  // Nothing may end the process unlogged: whatever escapes the application is
  // written to the log before the process ends with a failure status.
  try {
    CKTTUpgradApp app;
#ifdef KT_WITH_QT
    if (WindowWanted()) {
      CWindowedFrontEnd window;
      LogEvent("[INFO]: Front-end: window.");
      return app.Run(argc, argv, RunWindowedUpgrade);
    }
#endif
    CConsolePrompt console;
    PromptSlot::Set(&console);
    int code = app.Run(argc, argv, ConsoleFrontEnd());
    PromptSlot::Set(nullptr);
    return code;
  } catch (const std::exception& error) {
    LogEvent("[EXCEPTION]: Upgrade app ended by an exception: %s", error.what());
  } catch (...) {
    LogEvent("[EXCEPTION]: Upgrade app ended by an unknown exception.");
  }
  PromptSlot::Set(nullptr);
  return kExitInternalError;
}
