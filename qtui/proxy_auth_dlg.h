// Asks for the credentials a proxy demands. The user name is required, then the
// password; each missing one is named in a message box and the dialog stays open.
// The "remember" choice is one flag for the whole process.
#pragma once

#include <string>

#include "skin/skin_dialog.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CProxyAuthDlg : public CSkinDialog {
  Q_OBJECT

 public:
  static constexpr const char* kCaption = "代理服务器身份验证";

  CProxyAuthDlg(QWidget* parent, const std::string& prompt, const std::string& userName);

  std::string UserName() const { return userName_; }
  std::string Password() const { return password_; }
  static bool RememberFlag();
  static void SetRememberFlag(bool remember);

  QLineEdit* UserEdit() const { return user_; }
  QLineEdit* PasswordEdit() const { return password_edit_; }
  QCheckBox* RememberBox() const { return remember_; }
  QPushButton* LoginButton() const { return login_; }
  QPushButton* CancelButton() const { return cancel_; }
  QString PromptText() const;

 private:
  void OnLogin();

  QLineEdit* user_ = nullptr;
  QLineEdit* password_edit_ = nullptr;
  QLabel* prompt_ = nullptr;
  QCheckBox* remember_ = nullptr;
  QPushButton* login_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::string userName_;
  std::string password_;
};

// Runs the dialog owned by the main window's last active pop-up. True, with the
// values, when the user pressed "登录". GUI thread.
bool ShowProxyAuthDialog(const std::string& prompt, std::string& userName, std::string& password,
                         bool& remember);
