// One Qt application for the offscreen tests of the windowed front-end: the theme,
// the UI service and the platform that needs no display.
#include <gtest/gtest.h>

#include <QApplication>

#include "qtui/ui_service.h"
#include "skin/theme.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  skin::ApplyTheme(app);
  CUIService::Instance().Start();
  const int result = RUN_ALL_TESTS();
  CUIService::Instance().Stop();
  return result;
}
