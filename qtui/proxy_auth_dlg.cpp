/*
 * Shows a modal dialog that asks for the user name and password a proxy demands. The constructor
 * places every widget at fixed offsets below the title bar and sizes them against the dialog's
 * width. It also seeds the check box from a process-wide flag and writes each toggle straight back
 * to it. Login goes through OnLogin, which validates both fields and keeps local-code-page copies
 * before accepting, while Cancel and the title bar's close both reject. ShowProxyAuthDialog runs
 * the dialog on the pop-up owner and copies the values out only on acceptance.
 */
#include "qtui/proxy_auth_dlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <atomic>

#include "common/prompt.h"
#include "qtui/qt_text.h"
#include "qtui/ui_service.h"
#include "skin/theme.h"

namespace {

// One choice for the whole process; only one proxy dialog runs at a time.
std::atomic<bool> rememberFlag{false};

}  // namespace

bool CProxyAuthDlg::RememberFlag() {
  return rememberFlag;
}

void CProxyAuthDlg::SetRememberFlag(bool remember) {
  rememberFlag = remember;
}

CProxyAuthDlg::CProxyAuthDlg(QWidget* parent, const std::string& prompt,
                             const std::string& userName)
    : CSkinDialog(parent, skin::DialogUnitsToPixels(229, 107), false) {
  SetTitleText(QStringLiteral("代理服务器需要进行身份验证"));
  const int width = size().width();
  const int top = skin::kTitleBarHeight;
  prompt_ = new QLabel(FromLocalLines(prompt), this);
  prompt_->setWordWrap(true);
  prompt_->setGeometry(18, top + 8, width - 36, 34);
  auto* userLabel = new QLabel(QStringLiteral("用户名："), this);
  userLabel->setGeometry(18, top + 48, 70, 24);
  user_ = new QLineEdit(FromLocal(userName), this);
  // The edits start at x 90 and end at 90 + (width - 108) = width - 18, the same right margin the
  // prompt keeps.
  user_->setGeometry(90, top + 46, width - 108, 26);
  auto* passwordLabel = new QLabel(QStringLiteral("密码："), this);
  passwordLabel->setGeometry(18, top + 80, 70, 24);
  password_edit_ = new QLineEdit(this);
  password_edit_->setEchoMode(QLineEdit::Password);
  password_edit_->setGeometry(90, top + 78, width - 108, 26);
  remember_ = new QCheckBox(QStringLiteral("记住我的密码"), this);
  remember_->setGeometry(90, top + 108, 140, 22);
  // The box shows the choice last made in this process, not the caller's remember value.
  remember_->setChecked(RememberFlag());
  // The toggle writes the flag at once, so the choice sticks even when the dialog is then
  // cancelled.
  connect(remember_, &QCheckBox::toggled, this, [](bool on) { SetRememberFlag(on); });
  login_ = new QPushButton(QStringLiteral("登录"), this);
  // Both buttons sit 38 pixels above the bottom. Login ends at width - 112 and Cancel starts at
  // width - 102, a 10-pixel gap, and Cancel ends 18 pixels from the right.
  login_->setGeometry(width - 196, size().height() - 38, 84, 28);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  cancel_->setGeometry(width - 102, size().height() - 38, 84, 28);
  login_->setDefault(true);
  connect(login_, &QPushButton::clicked, this, &CProxyAuthDlg::OnLogin);
  connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  // Closing from the title bar takes the same path as Cancel.
  connect(this, &CSkinDialog::closeRequested, this, [this] { done(QDialog::Rejected); });
  user_->setFocus();
}

QString CProxyAuthDlg::PromptText() const {
  return prompt_->text();
}

void CProxyAuthDlg::OnLogin() {
  // Only the user name is trimmed; the password is checked and kept exactly as typed.
  const QString user = user_->text().trimmed();
  if (user.isEmpty()) {
    // The message box is modal; when it returns, the dialog stays open and focus goes back to the
    // empty field.
    Prompt().ShowMessage("用户名不能为空!", kCaption, PromptButtons::kOk, PromptIcon::kExclamation);
    user_->setFocus();
    return;
  }
  if (password_edit_->text().isEmpty()) {
    Prompt().ShowMessage("密码不能为空！", kCaption, PromptButtons::kOk, PromptIcon::kExclamation);
    password_edit_->setFocus();
    return;
  }
  // The strings are stored only after both checks pass, so UserName and Password stay empty when
  // the dialog is rejected.
  userName_ = ToLocal(user);
  password_ = ToLocal(password_edit_->text());
  done(QDialog::Accepted);
}

bool ShowProxyAuthDialog(const std::string& prompt, std::string& userName, std::string& password,
                         bool& remember) {
  CProxyAuthDlg dialog(PopupOwner(), prompt, userName);
  // On rejection the output parameters are left exactly as they came in.
  if (dialog.exec() != QDialog::Accepted) return false;
  userName = dialog.UserName();
  password = dialog.Password();
  // remember comes from the process-wide flag, which the check box keeps current.
  remember = CProxyAuthDlg::RememberFlag();
  return true;
}
