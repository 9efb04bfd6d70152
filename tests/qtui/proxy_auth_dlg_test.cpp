// The proxy credential dialog: its validation message boxes, its texts and the
// process-wide remember flag.
#include "qtui/proxy_auth_dlg.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/app/presenter_fakes.h"

namespace {

// Each test gets its own scripted prompt, and the dialog's message boxes are read back from its
// questions list.
class ProxyDialogTest : public ::testing::Test {
 protected:
  kttest::ScriptedPrompt prompt_;
  // Declared after prompt_, so it is built after it and torn down before it; swapping the two
  // members would leave it holding a destroyed prompt.
  kttest::PromptInstall install_{prompt_};
};

TEST_F(ProxyDialogTest, NamesTheMissingFieldInAMessageBoxAndStaysOpen) {
  struct Case {
    const char* name;
    QString user;
    QString password;
    const char* message;
    bool focusOnUser;
  };
  const Case cases[] = {
      {"user of blanks", "  ", "pw", "用户名不能为空!", true},
      {"no password", "proxy-user", "", "密码不能为空！", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The questions list is shared across cases, so without this clear the second case would see
    // two entries and fail the size check.
    prompt_.questions.clear();
    CProxyAuthDlg dialog(nullptr, "需要身份验证", "");
    dialog.show();
    // Focus only counts inside an active window, so the hasFocus check at the end needs this call.
    QApplication::setActiveWindow(&dialog);
    dialog.UserEdit()->setText(c.user);
    dialog.PasswordEdit()->setText(c.password);
    QTest::mouseClick(dialog.LoginButton(), Qt::LeftButton);
    ASSERT_EQ(prompt_.questions.size(), 1u);
    EXPECT_EQ(prompt_.questions[0].text, c.message);
    EXPECT_EQ(prompt_.questions[0].caption, "代理服务器身份验证");
    EXPECT_EQ(prompt_.questions[0].icon, PromptIcon::kExclamation);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE((c.focusOnUser ? dialog.UserEdit() : dialog.PasswordEdit())->hasFocus());
  }
}

TEST_F(ProxyDialogTest, ShowsItsTextsAndHandsBackTheTrimmedUser) {
  // The third argument fills the user field, as the check on UserEdit shows.
  CProxyAuthDlg dialog(nullptr, "代理 127.0.0.1 需要身份验证", "stored-user");
  dialog.show();
  EXPECT_EQ(dialog.TitleText(), QStringLiteral("代理服务器需要进行身份验证"));
  EXPECT_EQ(dialog.PromptText(), QStringLiteral("代理 127.0.0.1 需要身份验证"));
  EXPECT_EQ(dialog.UserEdit()->text(), QStringLiteral("stored-user"));
  EXPECT_EQ(dialog.LoginButton()->text(), QStringLiteral("登录"));
  EXPECT_EQ(dialog.CancelButton()->text(), QStringLiteral("取消"));
  EXPECT_EQ(dialog.RememberBox()->text(), QStringLiteral("记住我的密码"));
  EXPECT_EQ(dialog.PasswordEdit()->echoMode(), QLineEdit::Password);
  // The spaces around the name are dropped: "  proxy-user " is handed back as "proxy-user".
  dialog.UserEdit()->setText("  proxy-user ");
  dialog.PasswordEdit()->setText("pw");
  QTest::mouseClick(dialog.LoginButton(), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.UserName(), "proxy-user");
  EXPECT_EQ(dialog.Password(), "pw");
  EXPECT_TRUE(prompt_.questions.empty());
}

TEST_F(ProxyDialogTest, RememberChoiceIsOneForTheProcess) {
  // The flag is process-wide, so it is reset first; otherwise an earlier test could leave the box
  // checked.
  CProxyAuthDlg::SetRememberFlag(false);
  {
    CProxyAuthDlg first(nullptr, "", "");
    EXPECT_FALSE(first.RememberBox()->isChecked());
    first.RememberBox()->setChecked(true);
  }
  // Checking the box set the flag, and the flag outlives the first dialog's scope.
  EXPECT_TRUE(CProxyAuthDlg::RememberFlag());
  CProxyAuthDlg second(nullptr, "", "");
  EXPECT_TRUE(second.RememberBox()->isChecked());
  second.RememberBox()->setChecked(false);
  // Unchecking clears the flag at once, while the second dialog is still open.
  EXPECT_FALSE(CProxyAuthDlg::RememberFlag());
}

}  // namespace
