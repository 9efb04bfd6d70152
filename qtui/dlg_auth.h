// The login dialog: asks for the account when the services need a new login. It
// hands back the account (trimmed) and the MD5 text of the typed password, never the
// password itself. A remembered password is shown as a row of '*' of its stored
// length; left untouched, OK hands back the stored MD5 text.
#pragma once

#include <cstdint>
#include <string>

#include "common/account_store.h"
#include "skin/skin_dialog.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class CSkinHyperlink;

class CDlgAuth : public CSkinDialog {
  Q_OBJECT

 public:
  static constexpr const char* kDefaultMessage = "您必须输入卡托通行证才能继续操作";
  static constexpr const char* kEmptyAccount = "帐号不能为空！";
  static constexpr const char* kEmptyPassword = "密码不能为空！";
  // Vendor pages; the password-reset page is "resetPwd.htm" of the same site.
  static constexpr const char* kRegisterUrl = "https://passport.kaltosoft.example/register.htm";
  static constexpr const char* kResetPasswordUrl = "https://passport.kaltosoft.example/resetPwd.htm";

  // Reads the stored account of `productId` (product key, shared account, root key).
  CDlgAuth(QWidget* parent, uint32_t productId, const std::string& message = kDefaultMessage);

  const std::string& Account() const { return account_; }
  // After OK: the MD5 text (32 lower-case hexadecimal digits) of the typed password.
  const std::string& PasswordMD5() const { return password_; }
  bool Remember() const { return remember_; }

  // After OK: what a confirmed login keeps (account, password MD5 and its length, the
  // remember flag, the host's login key as read).
  StoredAccount AccountToSave() const;
  // After a confirmed login: writes AccountToSave() to the product's key and to the
  // shared-account key. False when a write failed.
  bool SaveAccount() const;
  // Gives up without the close question.
  void Dismiss() override { done(QDialog::Rejected); }

  QLineEdit* AccountEdit() const { return accountEdit_; }
  QLineEdit* PasswordEdit() const { return passwordEdit_; }
  QCheckBox* RememberBox() const { return rememberBox_; }
  QPushButton* OkButton() const { return ok_; }
  QString MessageText() const;

 private:
  void OnOk();
  void OnClose();

  uint32_t productId_;
  std::string account_;
  std::string password_;  // stored or computed MD5 text
  bool remember_ = false;
  uint32_t storedLength_ = 0;
  uint32_t typedLength_ = 0;
  std::string loginKey_;
  bool hasLoginKey_ = false;
  bool placeholderShown_ = false;  // the box shows the remembered password's '*'
  bool passwordTyped_ = false;

  QLabel* message_ = nullptr;
  QLineEdit* accountEdit_ = nullptr;
  QLineEdit* passwordEdit_ = nullptr;
  QCheckBox* rememberBox_ = nullptr;
  QPushButton* ok_ = nullptr;
};
