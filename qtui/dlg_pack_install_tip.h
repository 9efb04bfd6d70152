// The install tip: the running host product must be closed before the package
// installer may replace its files. Runs modally; "重试" gives kRetry, "退出" and the
// window's close give kExit.
#pragma once

#include <cstdint>
#include <string>

#include "skin/skin_dialog.h"

class QPushButton;

class CDlgPackInstallTip : public CSkinDialog {
  Q_OBJECT

 public:
  static constexpr int kRetry = 1;
  static constexpr int kExit = 2;

  CDlgPackInstallTip(QWidget* parent, const std::string& productName, uint32_t hostPid);

  QPushButton* RetryButton() const { return retry_; }
  QPushButton* ExitButton() const { return exit_; }
  // Created with the dialog and never shown: nothing ends the host from here.
  QPushButton* ForceCloseButton() const { return forceClose_; }
  QString Text() const;
  uint32_t HostPid() const { return hostPid_; }

 private:
  QPushButton* retry_ = nullptr;
  QPushButton* exit_ = nullptr;
  QPushButton* forceClose_ = nullptr;
  class QLabel* text_ = nullptr;
  uint32_t hostPid_;
};
