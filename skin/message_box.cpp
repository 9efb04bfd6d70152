/*
 * Builds a themed message box whose body widget sits below the title bar. A vertical layout stacks
 * the icon and text row, a layout for links, a stretch and a right-aligned button row. Each button
 * finishes the dialog with its own result, and a close request finishes it with closeResult. The
 * constructor fixes the size from the body's size hint, and AddLink later grows the fixed height
 * by one row per link.
 */
#include "skin/message_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "skin/hyperlink.h"
#include "skin/theme.h"

namespace {

constexpr int kWidth = 380;
constexpr int kTextWidth = 300;

}  // namespace

CSkinMessageBox::CSkinMessageBox(QWidget* parent, const QString& caption, const QString& text,
                                 skin::MessageKind kind, const std::vector<Button>& buttons,
                                 int closeResult)
    : CSkinDialog(parent, QSize(kWidth, 200), false) {
  SetTitleText(caption);
  auto* body = new QWidget(this);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(18, 14, 18, 14);
  auto* row = new QHBoxLayout();
  auto* icon = new QLabel(body);
  icon->setPixmap(skin::MessageIcon(kind).pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  row->addWidget(icon);
  row->addSpacing(10);
  text_ = new QLabel(text, body);
  text_->setWordWrap(true);
  // A fixed text width lets word wrapping alone decide how tall the text becomes, while the box's
  // width stays 380.
  text_->setFixedWidth(kTextWidth);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text_, 1);
  layout->addLayout(row);
  links_ = new QVBoxLayout();
  layout->addLayout(links_);
  layout->addStretch(1);
  auto* buttonRow = new QHBoxLayout();
  buttonRow->addStretch(1);
  for (const Button& spec : buttons) {
    auto* button = new QPushButton(spec.caption, body);
    const int result = spec.result;
    // The result is captured by value per button, so each click reports its own spec's result.
    connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    buttonRow->addWidget(button);
    buttons_.push_back(button);
  }
  layout->addLayout(buttonRow);
  if (!buttons_.empty()) {
    // The first button is the default and has focus, so Enter chooses it. For the lists ButtonsOf
    // builds, that is OK, Retry or Yes.
    buttons_.front()->setDefault(true);
    buttons_.front()->setFocus();
  }
  connect(this, &CSkinDialog::closeRequested, this, [this, closeResult] { done(closeResult); });

  // The box grows with its text; the width stays.
  body->adjustSize();
  // The body is never given less than 120 pixels. A body hint of 90 still gives kTitleBarHeight +
  // 120.
  const int height = skin::kTitleBarHeight + std::max(body->sizeHint().height(), 120);
  setFixedSize(kWidth, height);
  body->setGeometry(0, skin::kTitleBarHeight, kWidth, height - skin::kTitleBarHeight);
}

void CSkinMessageBox::AddLink(const QString& text, std::function<void()> action) {
  auto* link = new CSkinHyperlink(this, true);
  link->setText(text);
  connect(link, &CSkinHyperlink::clicked, this, [action = std::move(action)] {
    // An empty action is skipped, so such a link only keeps the box open.
    if (action) action();
  });
  links_->addWidget(link);
  // Each link adds its own hinted height plus 6 pixels; the width never changes.
  setFixedHeight(height() + link->sizeHint().height() + 6);
  // links_ is nested in the body's layout, so its parent widget is the body, which is stretched to
  // the new height.
  if (auto* body = links_->parentWidget()) body->setGeometry(0, skin::kTitleBarHeight, width(), height() - skin::kTitleBarHeight);
}

QString CSkinMessageBox::Text() const {
  return text_->text();
}
