// The theme's message box: a caption, an icon, a multi-line text, optional links
// under it and a row of buttons. Each button closes the box with its result; the
// window's close command gives `closeResult`.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "skin/images.h"
#include "skin/skin_dialog.h"

class QPushButton;

class CSkinMessageBox : public CSkinDialog {
  Q_OBJECT

 public:
  struct Button {
    QString caption;
    int result;
  };

  CSkinMessageBox(QWidget* parent, const QString& caption, const QString& text,
                  skin::MessageKind kind, const std::vector<Button>& buttons, int closeResult);
  // A link under the text; its action runs on a click, the box stays open.
  void AddLink(const QString& text, std::function<void()> action);
  QPushButton* ButtonAt(size_t index) const { return buttons_.at(index); }
  QString Text() const;

 private:
  std::vector<QPushButton*> buttons_;
  class QLabel* text_ = nullptr;
  class QVBoxLayout* links_ = nullptr;
};
