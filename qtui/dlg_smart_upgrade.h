// The upgrade window: a fixed-size skinned dialog with a notification-area icon. It
// draws what the presenter decides and forwards clicks, timer ticks and icon events
// to it; it decides nothing itself. Everything runs on the GUI thread.
#pragma once

#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/upgrade_presenter.h"
#include "app/upgrade_view.h"
#include "skin/skin_dialog.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class CSkinList;

class CDlgSmartUpgrade : public CSkinDialog, public IUpgradeView {
  Q_OBJECT

 public:
  // The notification-area icon's tool tip.
  static constexpr const char* kTrayToolTip = "卡托自动更新程序";
  // The row text pads the name to this many characters before the status.
  static constexpr int kListNameWidth = 48;

  CDlgSmartUpgrade(IUpgradeController& controller, const UpgradeDialogInfo& info,
                   std::function<void()> sendReport);
  ~CDlgSmartUpgrade() override;

  // Shows the window and the icon; the presenter initialises from the event loop.
  void Open();
  CUpgradePresenter& Presenter() { return *presenter_; }

  // IUpgradeView
  void SetTitle(const std::string& title) override;
  void SetText(UpgradeControl control, const std::string& text) override;
  void Show(UpgradeControl control, bool shown) override;
  void Enable(UpgradeControl control, bool enabled) override;
  void MoveMainButtonToCancelPlace() override;
  void SetProgress(int value) override;
  void ShowProgressFigures(const UpgradeProgress&) override {}
  void SetListName(const std::string& name) override;
  void SetListStatus(const std::string& status) override;
  void ShowFinishedLines(const std::string& first, const std::string& second) override;
  void ShowPhase(UpgradePhase phase) override { phase_ = phase; }
  bool IsShownNormally() const override;
  void ShowNormally() override;
  void HideToTray() override;
  void ShowBalloon(const std::string& title, const std::string& text) override;
  void OpenLink(const std::string& target) override;
  void StartTimer(int id, int periodMs) override;
  void StopTimer(int id) override;
  void EndDialog(bool accepted) override;

  // What is drawn, for tests and the icon's menu.
  QWidget* Control(UpgradeControl control) const;
  QString RowText() const;
  QLabel* FinishedLine(int index) const { return finished_[index]; }
  UpgradePhase ShownPhase() const { return phase_; }
  QSystemTrayIcon* TrayIcon() const { return tray_; }
  QMenu* TrayMenu() const { return trayMenu_; }
  QAction* TrayOpenAction() const { return openAction_; }
  QAction* TrayCloseAction() const { return closeAction_; }
  bool TimerRunning(int id) const;
  // The text of the last balloon (also kept where no notification area exists).
  const QString& LastBalloon() const { return lastBalloon_; }

 private:
  void BuildControls();
  void BuildTray();
  void UpdateRow();
  // Runs a presenter call from an event; nothing it throws leaves the event loop.
  void Guarded(const char* what, const std::function<void()>& call);

  std::map<UpgradeControl, QWidget*> controls_;
  QPushButton* main_ = nullptr;
  QPushButton* cancel_ = nullptr;
  CSkinList* list_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* finished_[2] = {nullptr, nullptr};
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QAction* openAction_ = nullptr;
  QAction* closeAction_ = nullptr;
  std::map<int, QTimer*> timers_;
  QString listName_;
  QString listStatus_;
  QString lastBalloon_;
  UpgradePhase phase_ = UpgradePhase::kInitial;
  std::unique_ptr<CUpgradePresenter> presenter_;
};
