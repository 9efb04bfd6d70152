/*
 * Implements the upgrade window as a passive view. The constructor lays out the widgets and the
 * notification-area icon, registers each widget the presenter may address in controls_ under its
 * UpgradeControl id, and only then creates the presenter. Every user event, icon event and timer
 * tick is wrapped by Guarded and passed to the presenter. The presenter calls back through the
 * IUpgradeView methods to change texts, visibility, progress and timers, and finally to end the
 * dialog. Open must be called to show the window and start the presenter, and EndDialog stops the
 * timers and the icon before the modal result is set.
 */
#include "qtui/dlg_smart_upgrade.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "common/log4c.h"
#include "platform/spawn.h"
#include "qtui/qt_text.h"
#include "qtui/ui_service.h"
#include "skin/hyperlink.h"
#include "skin/images.h"
#include "skin/skin_list.h"
#include "skin/theme.h"

CDlgSmartUpgrade::CDlgSmartUpgrade(IUpgradeController& controller, const UpgradeDialogInfo& info,
                                   std::function<void()> sendReport)
    : CSkinDialog(nullptr, skin::DialogUnitsToPixels(328, 175), true) {
  // The widgets and the icon exist before the presenter is made, so every control is already
  // registered when the presenter is constructed. The connected lambdas read presenter_ only when
  // an event arrives.
  BuildControls();
  BuildTray();
  presenter_ = std::make_unique<CUpgradePresenter>(controller, *this, info, std::move(sendReport));
  connect(this, &CSkinDialog::closeRequested, this,
          [this] { Guarded("close", [this] { presenter_->OnClose(); }); });
}

CDlgSmartUpgrade::~CDlgSmartUpgrade() {
  // The presenter unlinks itself from the controller before the widgets go.
  presenter_.reset();
  // Clears the main-window slot that Open set, after the presenter is gone.
  SetMainWindow(nullptr);
}

// what only names the event in the log line, for example "timer". An exception is logged and
// swallowed so that the Qt event loop goes on.
void CDlgSmartUpgrade::Guarded(const char* what, const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    LogException("[EXCEPTION]: Upgrade window %s failed: %s", what, error.what());
  } catch (...) {
    LogException("[EXCEPTION]: Upgrade window %s failed.", what);
  }
}

void CDlgSmartUpgrade::BuildControls() {
  const int width = size().width();
  const int height = size().height();
  const int left = 20;
  const int inner = width - 2 * left;
  const int top = skin::kTitleBarHeight;

  // Each label is registered under its id so that SetText, Show and Enable can reach it; role is
  // null for plain text.
  auto label = [this](UpgradeControl control, const QRect& place, const char* role) {
    auto* text = new QLabel(this);
    text->setGeometry(place);
    if (role != nullptr) skin::SetRole(text, role);
    controls_[control] = text;
    return text;
  };
  label(UpgradeControl::kHeading, QRect(left, top + 12, inner - 60, 22), skin::kRoleHeading);
  auto* details = new CSkinHyperlink(this, true);
  details->setGeometry(width - left - 56, top + 12, 56, 22);
  details->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  details->setText(QStringLiteral("了解详情"));
  controls_[UpgradeControl::kDetailsLink] = details;
  connect(details, &CSkinHyperlink::clicked, this,
          [this] { Guarded("details link", [this] { presenter_->OnDetailsLink(); }); });

  list_ = new CSkinList(this);
  list_->setGeometry(left, top + 40, inner, 28);
  controls_[UpgradeControl::kFileList] = list_;
  // The hint and the progress bar sit in almost the same band (top+76 and top+78), so the
  // presenter chooses which of them shows through Show.
  label(UpgradeControl::kHint, QRect(left, top + 76, inner, 20), nullptr)
      ->setText(QStringLiteral("点击“更新”将开始升级"));
  progress_ = new QProgressBar(this);
  progress_->setGeometry(left, top + 78, inner, 16);
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  controls_[UpgradeControl::kProgress] = progress_;
  label(UpgradeControl::kSpeed, QRect(left, top + 102, inner / 2, 20), nullptr)
      ->setText(QStringLiteral("速度"));
  QLabel* sizeLine = label(UpgradeControl::kSize, QRect(left + inner / 2, top + 102, inner / 2, 20), nullptr);
  sizeLine->setText(QStringLiteral("下载大小："));
  sizeLine->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QLabel* error = label(UpgradeControl::kError, QRect(left, top + 126, inner, 40), skin::kRoleError);
  error->setText(QStringLiteral("错误提示"));
  error->setWordWrap(true);
  error->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* action = new CSkinHyperlink(this, true);
  action->setGeometry(left, top + 168, inner / 2, 22);
  controls_[UpgradeControl::kActionLink] = action;
  connect(action, &CSkinHyperlink::clicked, this,
          [this] { Guarded("action link", [this] { presenter_->OnActionLink(); }); });

  // The two finished lines start hidden and appear only through ShowFinishedLines.
  for (int i = 0; i < 2; ++i) {
    finished_[i] = new QLabel(this);
    finished_[i]->setGeometry(left, top + 50 + i * 40, inner, 32);
    finished_[i]->setAlignment(Qt::AlignCenter);
    finished_[i]->setFont(skin::HighlightFont());
    skin::SetRole(finished_[i], skin::kRoleHighlight);
    finished_[i]->hide();
  }

  auto* separator = new QFrame(this);
  skin::SetRole(separator, skin::kRoleSeparator);
  separator->setGeometry(0, height - 52, width, 1);

  main_ = new QPushButton(QStringLiteral("更新"), this);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  // Main and cancel are each 88 pixels wide with a 12-pixel gap between them;
  // MoveMainButtonToCancelPlace copies cancel's rectangle onto main.
  main_->setGeometry(width - left - 188, height - 40, 88, 28);
  cancel_->setGeometry(width - left - 88, height - 40, 88, 28);
  controls_[UpgradeControl::kMainButton] = main_;
  controls_[UpgradeControl::kCancelButton] = cancel_;
  connect(main_, &QPushButton::clicked, this,
          [this] { Guarded("main button", [this] { presenter_->OnMainButton(); }); });
  connect(cancel_, &QPushButton::clicked, this,
          [this] { Guarded("cancel button", [this] { presenter_->OnCancelButton(); }); });
}

void CDlgSmartUpgrade::BuildTray() {
  tray_ = new QSystemTrayIcon(skin::AppIcon(), this);
  tray_->setToolTip(FromLocal(kTrayToolTip));
  trayMenu_ = new QMenu(this);
  openAction_ = trayMenu_->addAction(QStringLiteral("打开"));
  closeAction_ = trayMenu_->addAction(QStringLiteral("关闭"));
  tray_->setContextMenu(trayMenu_);
  // "关闭" is offered only while the main button may be clicked.
  connect(trayMenu_, &QMenu::aboutToShow, this,
          [this] { closeAction_->setEnabled(presenter_->TrayCloseEnabled()); });
  connect(openAction_, &QAction::triggered, this,
          [this] { Guarded("icon menu", [this] { presenter_->OnTrayMenuOpen(); }); });
  connect(closeAction_, &QAction::triggered, this,
          [this] { Guarded("icon menu", [this] { presenter_->OnTrayMenuClose(); }); });
  // Only a double click on the icon reaches the presenter; single clicks and other activations are
  // ignored.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) {
      Guarded("icon", [this] { presenter_->OnTrayDoubleClick(); });
    }
  });
  connect(tray_, &QSystemTrayIcon::messageClicked, this,
          [this] { Guarded("balloon", [this] { presenter_->OnBalloonClick(); }); });
}

void CDlgSmartUpgrade::Open() {
  SetMainWindow(this);
  show();
  tray_->show();
  LogEvent("[INFO]: Upgrade window shown; notification icon %s.",
           QSystemTrayIcon::isSystemTrayAvailable() ? "added" : "unavailable");
  // A zero-delay single shot runs OnInit from the event loop after the window and the icon are
  // shown, so it needs a running loop, such as one started by exec.
  QTimer::singleShot(0, this, [this] { Guarded("initialisation", [this] { presenter_->OnInit(); }); });
}

QWidget* CDlgSmartUpgrade::Control(UpgradeControl control) const {
  auto found = controls_.find(control);
  // An unregistered id gives null, which makes Show and Enable do nothing.
  return found != controls_.end() ? found->second : nullptr;
}

void CDlgSmartUpgrade::SetTitle(const std::string& title) {
  SetTitleText(FromLocal(title));
}

void CDlgSmartUpgrade::SetText(UpgradeControl control, const std::string& text) {
  QWidget* widget = Control(control);
  // Buttons take the text as a single line and labels go through FromLocalLines; a widget that is
  // neither a QPushButton nor a QLabel is left unchanged.
  if (auto* button = qobject_cast<QPushButton*>(widget)) {
    button->setText(FromLocal(text));
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(FromLocalLines(text));
  }
}

void CDlgSmartUpgrade::Show(UpgradeControl control, bool shown) {
  if (QWidget* widget = Control(control)) widget->setVisible(shown);
}

void CDlgSmartUpgrade::Enable(UpgradeControl control, bool enabled) {
  if (QWidget* widget = Control(control)) widget->setEnabled(enabled);
}

void CDlgSmartUpgrade::MoveMainButtonToCancelPlace() {
  main_->setGeometry(cancel_->geometry());
}

void CDlgSmartUpgrade::SetProgress(int value) {
  // Values are clamped to the bar's 0..100 range: for example, 130 shows as 100 and -5 shows as 0.
  progress_->setValue(std::clamp(value, 0, 100));
}

void CDlgSmartUpgrade::SetListName(const std::string& name) {
  listName_ = FromLocal(name);
  UpdateRow();
}

void CDlgSmartUpgrade::SetListStatus(const std::string& status) {
  listStatus_ = FromLocal(status);
  UpdateRow();
}

void CDlgSmartUpgrade::UpdateRow() {
  // Pads the name with spaces to kListNameWidth characters, so a 10-character name gets 38 spaces
  // before the status. leftJustified does not truncate by default, so a name longer than 48
  // characters runs straight into the status.
  list_->SetRowText(listName_.leftJustified(kListNameWidth, QLatin1Char(' ')) + listStatus_);
}

QString CDlgSmartUpgrade::RowText() const {
  return list_->RowText();
}

void CDlgSmartUpgrade::ShowFinishedLines(const std::string& first, const std::string& second) {
  finished_[0]->setText(FromLocal(first));
  finished_[1]->setText(FromLocal(second));
  finished_[0]->show();
  finished_[1]->show();
}

bool CDlgSmartUpgrade::IsShownNormally() const {
  return isVisible() && !isMinimized();
}

void CDlgSmartUpgrade::ShowNormally() {
  showNormal();
  raise();
  activateWindow();
  // A window manager keeps a transient above its owner; without one, raising the
  // window would bury an open question under it and leave the window unanswering.
  for (QDialog* question : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
    if (question->isVisible() && question->isModal()) {
      question->raise();
      question->activateWindow();
    }
  }
}

void CDlgSmartUpgrade::HideToTray() {
  // Without a notification area a hidden window could not be brought back.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    hide();
  } else {
    showMinimized();
  }
}

void CDlgSmartUpgrade::ShowBalloon(const std::string& title, const std::string& text) {
  // The text is kept before the visibility check, so LastBalloon holds it even when the icon is
  // hidden; the balloon shows for 10000 ms.
  lastBalloon_ = FromLocal(text);
  if (tray_->isVisible()) tray_->showMessage(FromLocal(title), lastBalloon_, skin::AppIcon(), 10000);
}

void CDlgSmartUpgrade::OpenLink(const std::string& target) {
  // A failure to open is only logged, and the presenter is not told.
  if (!platform::OpenWithDesktop(target)) {
    LogEvent("[ERROR]: Open '%s' failed!", target.c_str());
  }
}

void CDlgSmartUpgrade::StartTimer(int id, int periodMs) {
  // Each id gets one timer, made on first use and reused afterwards; starting it again restarts it
  // with the new period.
  QTimer*& timer = timers_[id];
  if (timer == nullptr) {
    timer = new QTimer(this);
    // The id is captured so that the presenter learns which timer ticked.
    connect(timer, &QTimer::timeout, this,
            [this, id] { Guarded("timer", [this, id] { presenter_->OnTimer(id); }); });
  }
  timer->start(periodMs);
}

void CDlgSmartUpgrade::StopTimer(int id) {
  auto found = timers_.find(id);
  // An unknown id is ignored.
  if (found != timers_.end()) found->second->stop();
}

bool CDlgSmartUpgrade::TimerRunning(int id) const {
  auto found = timers_.find(id);
  return found != timers_.end() && found->second->isActive();
}

void CDlgSmartUpgrade::EndDialog(bool accepted) {
  // The timers stop first so that no tick reaches the presenter once the dialog is finishing. The
  // icon and the main-window slot are cleared before done sets the exec result.
  for (auto& [id, timer] : timers_) timer->stop();
  tray_->hide();
  SetMainWindow(nullptr);
  done(accepted ? QDialog::Accepted : QDialog::Rejected);
}
