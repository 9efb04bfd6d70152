// The login dialog: validation in its message line, the MD5 of the password instead
// of the password, the close question, and the account it saves and shows again.
#include "qtui/dlg_auth.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "common/account_store.h"
#include "common/md5.h"
#include "tests/app/presenter_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

// The product number keys the saved account; the test reads it back under
// CAccountStore::ProductKey(kProduct).
constexpr uint32_t kProduct = 4711;

class LoginDialogTest : public ::testing::Test {
 protected:
  // Types into a fresh dialog and presses OK; the dialog is kept for inspection.
  CDlgAuth& Submit(const QString& account, const QString& password) {
    // Each call replaces the previous dialog, so a reference returned by an earlier Submit no
    // longer refers to a live dialog.
    dialog_ = std::make_unique<CDlgAuth>(nullptr, kProduct);
    dialog_->show();
    dialog_->AccountEdit()->setText(account);
    dialog_->PasswordEdit()->setText(password);
    QTest::mouseClick(dialog_->OkButton(), Qt::LeftButton);
    return *dialog_;
  }

  kttest::TempDir dir_;
  // Points XDG_CONFIG_HOME at the temporary directory for the test. It is declared after dir_, so
  // the path already exists when it is set.
  kttest::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.Path().c_str()};
  kttest::ScriptedPrompt prompt_;
  kttest::PromptInstall install_{prompt_};
  std::unique_ptr<CDlgAuth> dialog_;
};

// A failed check keeps the dialog visible and not accepted, with the reason in its message line.
// An account of only blanks and a tab counts as empty.
TEST_F(LoginDialogTest, RejectsMissingAccountOrPasswordInItsMessageLine) {
  struct Case {
    const char* name;
    QString account;
    QString password;
    QString message;
  };
  const Case cases[] = {
      {"blanks only", "   \t ", "secret", QStringLiteral("帐号不能为空！")},
      {"empty account", "", "secret", QStringLiteral("帐号不能为空！")},
      {"empty password", "user", "", QStringLiteral("密码不能为空！")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDlgAuth& dialog = Submit(c.account, c.password);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.MessageText(), c.message);
  }
}

// The account is trimmed of its spaces. Only the digest of the password leaves the dialog, and the
// password field is empty after OK.
TEST_F(LoginDialogTest, ReturnsTheTrimmedAccountAndTheMD5OfThePassword) {
  CDlgAuth& dialog = Submit("  flow-user ", "s3cret-密码");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Account(), "flow-user");
  EXPECT_EQ(dialog.PasswordMD5(), MD5OfText("s3cret-密码"));
  EXPECT_EQ(dialog.PasswordMD5().find("s3cret"), std::string::npos);
  EXPECT_TRUE(dialog.PasswordEdit()->text().isEmpty());
}

TEST_F(LoginDialogTest, SavesTheAccountAndShowsARememberedPasswordAsStars) {
  {
    CDlgAuth& dialog = Submit("flow-user", "secret");
    dialog.RememberBox()->setChecked(true);
    // With remember checked, saving writes the same record under the product key and under the
    // shared key. The record holds the digest, the length 6 of "secret" and the remember flag 1.
    ASSERT_TRUE(dialog.SaveAccount());
  }
  for (const std::string& key : {CAccountStore::ProductKey(kProduct),
                                 std::string(CAccountStore::kShareAccountKey)}) {
    SCOPED_TRACE(key);
    StoredAccount stored;
    ASSERT_TRUE(CAccountStore::Read(key, stored));
    EXPECT_EQ(stored.userName, "flow-user");
    EXPECT_EQ(stored.password, MD5OfText("secret"));
    EXPECT_EQ(stored.passwordLength, 6u);
    EXPECT_EQ(stored.rememberPassword, 1u);
  }

  // The next dialog shows the account and six stars; OK untouched gives the stored digest.
  CDlgAuth again(nullptr, kProduct);
  again.show();
  EXPECT_EQ(again.AccountEdit()->text(), QStringLiteral("flow-user"));
  // Six stars, one per character of the saved length. Pressing OK with them untouched returns the
  // stored digest, not the digest of the stars.
  EXPECT_EQ(again.PasswordEdit()->text(), QStringLiteral("******"));
  EXPECT_TRUE(again.RememberBox()->isChecked());
  QTest::mouseClick(again.OkButton(), Qt::LeftButton);
  EXPECT_EQ(again.result(), QDialog::Accepted);
  EXPECT_EQ(again.PasswordMD5(), MD5OfText("secret"));
  EXPECT_NE(again.PasswordMD5(), MD5OfText("******"));
}

TEST_F(LoginDialogTest, CloseAsksAndStaysOpenOnNo) {
  CDlgAuth dialog(nullptr, kProduct);
  dialog.show();
  // The first answer, No, keeps the dialog open; the second, Yes, is used by close() below, which
  // finishes Rejected.
  prompt_.answers = {PromptAnswer::kNo, PromptAnswer::kYes};
  emit dialog.closeRequested();
  ASSERT_EQ(prompt_.questions.size(), 1u);
  EXPECT_EQ(prompt_.questions[0].text, "确定退出本次更新？");
  EXPECT_EQ(prompt_.questions[0].caption, "在线升级");
  EXPECT_EQ(prompt_.questions[0].buttons, PromptButtons::kYesNo);
  EXPECT_TRUE(dialog.isVisible());
  dialog.close();  // the window manager's close is the same question
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
