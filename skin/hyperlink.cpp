/*
 * A label that emits clicked on a left-button release inside it, or on Space or Return while it
 * has focus. Every other mouse release or key goes to QLabel.
 */
#include "skin/hyperlink.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include "skin/theme.h"

CSkinHyperlink::CSkinHyperlink(QWidget* parent, bool underlined) : QLabel(parent) {
  skin::SetRole(this, skin::kRoleLink);
  setCursor(Qt::PointingHandCursor);
  // Tab focus lets the keyboard reach the link, which keyPressEvent needs.
  setFocusPolicy(Qt::TabFocus);
  QFont linkFont = font();
  linkFont.setUnderline(underlined);
  setFont(linkFont);
}

void CSkinHyperlink::mouseReleaseEvent(QMouseEvent* event) {
  // The release must land inside the label, so pressing and then dragging off it does not click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
    return;
  }
  QLabel::mouseReleaseEvent(event);
}

void CSkinHyperlink::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
    emit clicked();
    return;
  }
  QLabel::keyPressEvent(event);
}
