/*
 * Runs the login dialog. The constructor preloads the stored account. OnOk checks both boxes and
 * turns the password into its MD5 text, and the caller then reads the result through the accessors
 * and may call SaveAccount once the login is confirmed. The password box holds either a typed
 * password or a row of '*' standing for a remembered one, and two flags decide at OK which of the
 * two the digest comes from. Closing through the title bar asks a yes/no question before
 * rejecting.
 */
#include "qtui/dlg_auth.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/account_saving.h"
#include "common/account_store.h"
#include "common/md5.h"
#include "common/prompt.h"
#include "platform/spawn.h"
#include "qtui/qt_text.h"
#include "skin/hyperlink.h"
#include "skin/theme.h"

CDlgAuth::CDlgAuth(QWidget* parent, uint32_t productId, const std::string& message)
    : CSkinDialog(parent, skin::DialogUnitsToPixels(209, 156), false), productId_(productId) {
  StoredAccount stored;
  // When no stored account is found, every field keeps its default, so both boxes start empty and
  // the remember box starts unchecked.
  if (CAccountStore::ReadInLookupOrder(productId, stored)) {
    account_ = stored.userName;
    password_ = stored.password;
    remember_ = stored.rememberPassword != 0;
    storedLength_ = stored.passwordLength;
    loginKey_ = stored.loginKey;
    hasLoginKey_ = stored.hasLoginKey;
  }

  SetTitleText(QStringLiteral("在线升级"));
  const int width = size().width();
  const int top = skin::kTitleBarHeight;
  auto* caption = new QLabel(QStringLiteral("卡托通行证（论坛帐号）"), this);
  skin::SetRole(caption, skin::kRoleHeading);
  caption->setGeometry(24, top + 12, width - 48, 24);
  message_ = new QLabel(FromLocal(message), this);
  message_->setWordWrap(true);
  message_->setGeometry(24, top + 38, width - 48, 36);

  accountEdit_ = new QLineEdit(FromLocal(account_), this);
  accountEdit_->setPlaceholderText(QStringLiteral("帐号/手机号"));
  accountEdit_->setGeometry(24, top + 78, width - 48, 30);
  passwordEdit_ = new QLineEdit(this);
  passwordEdit_->setEchoMode(QLineEdit::Password);
  passwordEdit_->setPlaceholderText(QStringLiteral("密码"));
  passwordEdit_->setGeometry(24, top + 116, width - 48, 30);
  // A remembered password is only its length: the box shows that many '*'.
  if (remember_ && storedLength_ > 0 && !password_.empty()) {
    // The number of '*' follows the stored length: for example, a stored length of 6 shows six
    // '*'.
    passwordEdit_->setText(QString(static_cast<qsizetype>(storedLength_), QLatin1Char('*')));
    placeholderShown_ = true;
  }
  // textEdited fires only on user edits, not on the setText above. This flag therefore tells a
  // changed box from the untouched placeholder, and any keystroke counts as typed, even one that
  // leaves a row of '*'.
  connect(passwordEdit_, &QLineEdit::textEdited, this, [this] { passwordTyped_ = true; });

  rememberBox_ = new QCheckBox(QStringLiteral("记住密码"), this);
  rememberBox_->setGeometry(24, top + 156, 100, 22);
  rememberBox_->setChecked(remember_);
  connect(rememberBox_, &QCheckBox::toggled, this, [this](bool on) { remember_ = on; });

  auto addLink = [this](const char* text, const char* url, int x) {
    auto* link = new CSkinHyperlink(this, false);
    link->setText(QString::fromUtf8(text));
    link->setGeometry(x, skin::kTitleBarHeight + 156, 64, 22);
    // url points at one of the class's static string constants, so the captured pointer stays
    // valid for as long as the link lives.
    connect(link, &CSkinHyperlink::clicked, this, [url] { platform::OpenWithDesktop(url); });
  };
  addLink("免费注册", kRegisterUrl, width - 160);
  addLink("找回密码", kResetPasswordUrl, width - 88);

  ok_ = new QPushButton(QStringLiteral("确定"), this);
  ok_->setGeometry((width - 120) / 2, size().height() - 46, 120, 30);
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, &CDlgAuth::OnOk);
  connect(this, &CSkinDialog::closeRequested, this, &CDlgAuth::OnClose);
  accountEdit_->setFocus();
}

QString CDlgAuth::MessageText() const {
  return message_->text();
}

void CDlgAuth::OnOk() {
  const QString account = accountEdit_->text().trimmed();
  if (account.isEmpty()) {
    message_->setText(FromLocal(kEmptyAccount));
    accountEdit_->setFocus();
    return;
  }
  // The '*' placeholder is never empty, so this check only rejects a box that the user cleared.
  const QString typed = passwordEdit_->text();
  if (typed.isEmpty()) {
    message_->setText(FromLocal(kEmptyPassword));
    passwordEdit_->setFocus();
    return;
  }
  account_ = ToLocal(account);
  // The stored digest stands while the '*' placeholder is untouched; a typed password
  // is never kept, only its digest.
  const bool remembered = placeholderShown_ && !passwordTyped_;
  if (!remembered) {
    const std::string bytes = ToLocal(typed);
    password_ = MD5OfText(bytes);
    // The length is counted in bytes of the local code page text, not in characters.
    typedLength_ = static_cast<uint32_t>(bytes.size());
  } else {
    typedLength_ = storedLength_;
  }
  // The box is cleared before the dialog returns, so the plain text does not stay in the widget.
  passwordEdit_->clear();
  done(QDialog::Accepted);
}

void CDlgAuth::OnClose() {
  if (Prompt().ShowMessage("确定退出本次更新？", "在线升级", PromptButtons::kYesNo,
                           PromptIcon::kQuestion) == PromptAnswer::kYes) {
    // Answering no keeps the dialog open; Dismiss is the way to reject without asking this
    // question.
    done(QDialog::Rejected);
  }
}

StoredAccount CDlgAuth::AccountToSave() const {
  StoredAccount account;
  account.userName = account_;
  account.password = password_;
  // typedLength_ stays zero until OnOk has run, so calling this before OK stores a zero length.
  account.passwordLength = typedLength_;
  account.rememberPassword = remember_ ? 1 : 0;
  account.loginKey = loginKey_;
  account.hasLoginKey = hasLoginKey_;
  return account;
}

bool CDlgAuth::SaveAccount() const {
  return SaveLoggedInAccount(productId_, AccountToSave());
}
