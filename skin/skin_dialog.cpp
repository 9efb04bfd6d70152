/*
 * Builds a fixed-size frameless dialog whose drawn title bar holds a title label and minimise and
 * close buttons, and lets the user move the window by dragging that bar. The constructor builds
 * and wires the bar. eventFilter, installed on the bar, turns a left press into an offset from the
 * window's top-left corner, and later moves into window moves. closeEvent and reject both only
 * emit closeRequested, so the dialog stays open until its listener decides what the close means.
 */
#include "skin/skin_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>

#include "skin/images.h"
#include "skin/theme.h"

CSkinDialog::CSkinDialog(QWidget* parent, QSize size, bool minimisable)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setFixedSize(size);
  setWindowIcon(skin::AppIcon());
  // The style sheet paints the dialog's own background and border.
  setAttribute(Qt::WA_StyledBackground, true);

  // The bar is a plain child with a fixed geometry rather than a layout item, so it always covers
  // the top kTitleBarHeight pixels. Its object name and the label's are the selectors the theme's
  // style sheet colours.
  titleBar_ = new QWidget(this);
  titleBar_->setObjectName("skinTitleBar");
  titleBar_->setAttribute(Qt::WA_StyledBackground, true);
  titleBar_->setGeometry(0, 0, size.width(), skin::kTitleBarHeight);
  // The filter sees only events sent to the bar itself; presses on the tool buttons are taken by
  // the buttons and never start a drag.
  titleBar_->installEventFilter(this);
  auto* layout = new QHBoxLayout(titleBar_);
  layout->setContentsMargins(10, 0, 4, 0);
  layout->setSpacing(2);
  title_ = new QLabel(titleBar_);
  title_->setObjectName("skinTitleText");
  title_->setFont(skin::UiFont(13, true));
  // Drags on the title text move the window too.
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Stretch factor 1 gives the label all spare width, which pushes both buttons to the right edge.
  layout->addWidget(title_, 1);

  auto makeButton = [this, layout](skin::Glyph glyph, const char* name) {
    auto* button = new QToolButton(titleBar_);
    button->setObjectName(name);
    button->setIcon(skin::GlyphIcon(glyph));
    button->setIconSize(QSize(12, 12));
    button->setFixedSize(26, 22);
    // Without focus the title buttons cannot be triggered by the keyboard, and they never take
    // focus away from the dialog's own controls.
    button->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(button);
    return button;
  };
  minimise_ = makeButton(skin::Glyph::kMinimise, "skinMinimise");
  // The button is always created, so MinimiseButton() is never null; minimisable only decides
  // whether it is shown.
  minimise_->setVisible(minimisable);
  connect(minimise_, &QToolButton::clicked, this, &QWidget::showMinimized);
  close_ = makeButton(skin::Glyph::kClose, "skinClose");
  // The close button ends nothing by itself; whoever listens to closeRequested decides.
  connect(close_, &QToolButton::clicked, this, &CSkinDialog::closeRequested);
}

void CSkinDialog::SetTitleText(const QString& title) {
  title_->setText(title);
  // The window title is set too, so the window manager shows the same text as the drawn bar.
  setWindowTitle(title);
}

QString CSkinDialog::TitleText() const {
  return title_->text();
}

void CSkinDialog::closeEvent(QCloseEvent* event) {
  // Only done() ends the dialog; a close from outside is a request.
  event->ignore();
  emit closeRequested();
}

void CSkinDialog::reject() {
  // QDialog calls reject() on Escape, so Escape also becomes only a close request.
  emit closeRequested();
}

bool CSkinDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == titleBar_) {
    if (event->type() == QEvent::MouseButtonPress) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        dragging_ = true;
        // The offset is kept in global coordinates: a press at (500, 300) on a frame starting at
        // (400, 250) stores (100, 50), and a move to (520, 310) later places the frame at (420,
        // 260).
        dragOffset_ = mouse->globalPosition().toPoint() - frameGeometry().topLeft();
        // Consuming the press keeps the bar's other handling out of a drag.
        return true;
      }
    } else if (event->type() == QEvent::MouseMove && dragging_) {
      move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - dragOffset_);
      return true;
    } else if (event->type() == QEvent::MouseButtonRelease) {
      // The release is not consumed, and a move without a prior left press is passed on unchanged.
      dragging_ = false;
    }
  }
  return QDialog::eventFilter(watched, event);
}
