#include "qtui/windowed_front_end.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/exit_status.h"
#include "common/log4c.h"
#include "common/prompt.h"
#include "platform/terminal.h"
#include "qtui/dlg_smart_upgrade.h"
#include "qtui/qt_prompt.h"
#include "qtui/ui_service.h"
#include "skin/theme.h"

#ifdef KT_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace {

constexpr int kStopPollMs = 100;

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool XDisplayAccepts() {
  if (!EnvSet("DISPLAY")) return false;
#ifdef KT_HAVE_XCB
  // Qt ends the process when it cannot reach the display: ask first.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return ok;
#else
  return true;
#endif
}

bool WaylandSupported() {
  if (!EnvSet("WAYLAND_DISPLAY")) return false;
  QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
  return !platforms.entryList({"libqwayland*.so"}, QDir::Files).isEmpty();
}

}  // namespace

bool CWindowedFrontEnd::DisplayAvailable() {
  if (const char* platform = std::getenv("QT_QPA_PLATFORM")) {
    if (std::strncmp(platform, "offscreen", 9) == 0 || std::strncmp(platform, "minimal", 7) == 0) {
      return true;
    }
  }
  return XDisplayAccepts() || WaylandSupported();
}

CWindowedFrontEnd::CWindowedFrontEnd() {
  // Qt removes its own options from the arguments it is given; the host's launch line
  // must reach the intake unchanged, so Qt gets a line of its own.
  static int argc = 1;
  static char name[] = "KTLiveUpgrade";
  static char* argv[] = {name, nullptr};
  app_ = std::make_unique<QApplication>(argc, argv);
  // The window hides to the notification area and message boxes come and go: the
  // upgrade's end ends the run, not the last visible window.
  QApplication::setQuitOnLastWindowClosed(false);
  skin::ApplyTheme(*app_);
  CUIService::Instance().Start();
  prompt_ = std::make_unique<CQtPrompt>();
  PromptSlot::Set(prompt_.get());
  LogEvent("[INFO]: Windowed front-end on '%s', font '%s'.",
           QApplication::platformName().toLocal8Bit().constData(),
           skin::UiFontFamily().toLocal8Bit().constData());
}

CWindowedFrontEnd::~CWindowedFrontEnd() {
  PromptSlot::Set(nullptr);
  CUIService::Instance().Stop();
}

int RunWindowedUpgrade(IUpgradeController& controller, const UpgradeDialogInfo& info,
                       std::function<void()> sendReport) {
  try {
    platform::InstallStopSignalHandlers();
    CDlgSmartUpgrade dialog(controller, info, std::move(sendReport));
    // Not exec(): a modal loop ends when the dialog is hidden, and hiding to the
    // notification area must not end the upgrade.
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, &dialog, [&dialog] {
      if (int signal = platform::StopSignalReceived(); signal != 0) {
        LogEvent("[INFO]: Stop signal %d: the upgrade is cancelled.", signal);
        dialog.Presenter().OnInterrupt();
        // A question that is up gets its safe answer, so that its loop unwinds.
        for (int i = 0; i < 8; ++i) {
          auto* modal = qobject_cast<CSkinDialog*>(QApplication::activeModalWidget());
          if (modal == nullptr || modal == &dialog) break;
          modal->Dismiss();
        }
      }
    });
    stopPoll.start(kStopPollMs);
    dialog.Open();
    if (!dialog.Presenter().Ended()) loop.exec();
    const int status = ExitStatusOf(dialog.Presenter().Outcome());
    // A preparation still under way (the user quit while the servers were asked) is
    // joined when the dialog goes; a question it asks from now on cannot wait for this
    // thread's event loop, so it gets its safe answer.
    if (dialog.Presenter().Preparing()) CUIService::Instance().Stop();
    return status;
  } catch (const std::exception& error) {
    LogException("[EXCEPTION]: Windowed upgrade failed: %s", error.what());
  } catch (...) {
    LogException("[EXCEPTION]: Windowed upgrade failed.");
  }
  return kExitInternalError;
}
