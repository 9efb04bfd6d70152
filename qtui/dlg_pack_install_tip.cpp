/*
 * Builds the modal install tip: an exclamation icon, the tip text for the named product and three
 * buttons. The button clicks end the dialog with kRetry or kExit as the exec result. The caller's
 * host process id is only kept, for reading back through HostPid.
 */
#include "qtui/dlg_pack_install_tip.h"

#include <QLabel>
#include <QPushButton>

#include "common/prompt.h"
#include "qtui/qt_text.h"
#include "skin/images.h"
#include "skin/theme.h"

CDlgPackInstallTip::CDlgPackInstallTip(QWidget* parent, const std::string& productName,
                                       uint32_t hostPid)
    : CSkinDialog(parent, skin::DialogUnitsToPixels(228, 113), false), hostPid_(hostPid) {
  SetTitleText(FromLocal(IPrompt::kInstallTipCaption));
  const int width = size().width();
  const int height = size().height();
  auto* icon = new QLabel(this);
  icon->setPixmap(skin::MessageIcon(skin::MessageKind::kExclamation).pixmap(32, 32));
  icon->setGeometry(18, skin::kTitleBarHeight + 18, 32, 32);
  text_ = new QLabel(FromLocalLines(IPrompt::InstallTipText(productName)), this);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text_->setGeometry(62, skin::kTitleBarHeight + 16, width - 80, height - skin::kTitleBarHeight - 70);

  forceClose_ = new QPushButton(QStringLiteral("强制关闭"), this);
  forceClose_->setGeometry(18, height - 44, 90, 28);
  // The force-close button is created at the lower left but hidden, and nothing is connected to
  // its click.
  forceClose_->hide();
  retry_ = new QPushButton(QStringLiteral("重试"), this);
  retry_->setGeometry(width - 196, height - 44, 84, 28);
  exit_ = new QPushButton(QStringLiteral("退出"), this);
  exit_->setGeometry(width - 102, height - 44, 84, 28);
  // Retry is the default button, so pressing Enter gives kRetry.
  retry_->setDefault(true);
  connect(retry_, &QPushButton::clicked, this, [this] { done(kRetry); });
  connect(exit_, &QPushButton::clicked, this, [this] { done(kExit); });
  connect(this, &CSkinDialog::closeRequested, this, [this] { done(kExit); });
}

QString CDlgPackInstallTip::Text() const {
  return text_->text();
}
