// The dialog base of the theme: a fixed-size frameless dialog with a drawn title bar
// (title, minimise, close) that can be dragged. The close button, Alt+F4 and a
// window manager's close all become closeRequested(): the dialog decides what a close
// means, nothing closes it behind its back. Escape is handled the same way.
#pragma once

#include <QDialog>
#include <QPoint>

class QLabel;
class QToolButton;
class QWidget;

class CSkinDialog : public QDialog {
  Q_OBJECT

 public:
  CSkinDialog(QWidget* parent, QSize size, bool minimisable);

  void SetTitleText(const QString& title);
  QString TitleText() const;
  QToolButton* CloseButton() const { return close_; }
  QToolButton* MinimiseButton() const { return minimise_; }
  // Ends the dialog with the answer that is safe when nobody is asked (the process is
  // being stopped). By default the close command's answer.
  virtual void Dismiss() { emit closeRequested(); }

 signals:
  // The window's close command (title-bar button, Alt+F4, Escape).
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* titleBar_ = nullptr;
  QLabel* title_ = nullptr;
  QToolButton* minimise_ = nullptr;
  QToolButton* close_ = nullptr;
  QPoint dragOffset_;
  bool dragging_ = false;
};
