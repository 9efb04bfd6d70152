/*
 * Supplies the theme's colours, pixel sizes, fonts and the application style sheet. The highlight
 * colour fills the sheet's %1 placeholders and the error colour its %2, so the sheet and code that
 * reads the colour functions agree. The UI family is chosen once from a preference list of
 * installed families and cached, and UiFont and HighlightFont build fonts on top of it. ApplyTheme
 * sets both the application font and the sheet.
 */
#include "skin/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>

namespace skin {

QColor HighlightColor() {
  return QColor(2, 97, 171);
}

QColor ErrorColor() {
  return QColor(192, 32, 32);
}

QSize DialogUnitsToPixels(int widthUnits, int heightUnits) {
  // Integer arithmetic truncates: 200 by 100 units gives 300 by 162 pixels, since 1300 / 8 is
  // 162.5.
  return QSize(widthUnits * 3 / 2, heightUnits * 13 / 8);
}

namespace {

QString FirstInstalled(const QStringList& wanted) {
  // Queried afresh on each call, so each call of HighlightFont reads the font database again.
  const QStringList families = QFontDatabase::families();
  for (const QString& name : wanted) {
    // The match ignores case, but the spelling from the wanted list is returned; an empty result
    // means none of them is installed.
    if (families.contains(name, Qt::CaseInsensitive)) return name;
  }
  return QString();
}

}  // namespace

QString UiFontFamily() {
  // A function-local static is initialised once, so the font database is read on the first call
  // only and fonts installed afterwards are not seen.
  static const QString family = [] {
    QString found = FirstInstalled({"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Source Han Sans SC",
                                    "Noto Sans SC", "Droid Sans Fallback", "AR PL UMing CN"});
    // With no listed family installed, the default family of a plain QFont is used.
    return found.isEmpty() ? QFont().defaultFamily() : found;
  }();
  return family;
}

QFont UiFont(int pixelSize, bool bold) {
  QFont font(UiFontFamily());
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

QFont HighlightFont() {
  QString family = FirstInstalled({QStringLiteral("微软雅黑"), "Microsoft YaHei"});
  // Without either listed family the highlight font uses the UI family, still at 16 bold pixels.
  QFont font(family.isEmpty() ? UiFontFamily() : family);
  font.setPixelSize(16);
  font.setBold(true);
  return font;
}

void SetRole(QWidget* widget, const char* role) {
  // The role is stored as a string property, which the sheet's [role="..."] selectors match. Qt
  // does not re-evaluate property selectors on a widget that is already polished, so a role
  // changed later needs the style reapplied to that widget.
  widget->setProperty(kRoleProperty, QString::fromLatin1(role));
}

QString StyleSheet() {
  const QString highlight = HighlightColor().name();
  const QString error = ErrorColor().name();
  // arg with two strings substitutes both placeholders in one pass, each colour as #rrggbb from
  // QColor::name().
  return QStringLiteral(R"(
CSkinDialog { background: #ffffff; border: 1px solid %1; }
#skinTitleBar { background: %1; }
#skinTitleText { color: #ffffff; font-weight: bold; }
#skinTitleBar QToolButton { border: none; background: transparent; }
#skinTitleBar QToolButton:hover { background: rgba(255, 255, 255, 48); }
QLabel { color: #303030; }
QLabel[role="heading"] { color: #202020; font-weight: bold; }
QLabel[role="error"] { color: %2; }
QLabel[role="highlight"] { color: %1; }
QLabel[role="link"] { color: %1; }
QFrame[role="separator"] { background: #d8dde3; border: none; }
QPushButton { background: #f4f6f8; color: #202020; border: 1px solid #aab4be; border-radius: 3px;
              padding: 3px 12px; min-width: 60px; }
QPushButton:hover { background: #e6eef6; border-color: %1; }
QPushButton:pressed { background: #d2e2f2; }
QPushButton:disabled { color: #a0a0a0; border-color: #d0d0d0; }
QPushButton:focus { border-color: %1; }
QProgressBar { border: 1px solid #aab4be; border-radius: 3px; background: #f0f2f4; height: 14px;
               text-align: center; color: transparent; }
QProgressBar::chunk { background: %1; border-radius: 2px; }
QListWidget { border: 1px solid #d8dde3; background: #fafbfc; color: #303030; outline: none; }
QListWidget::item:selected { background: #dce9f5; color: #202020; }
QLineEdit { border: 1px solid #aab4be; border-radius: 3px; padding: 3px; background: #ffffff;
            lineedit-password-character: 42; }
QLineEdit:focus { border-color: %1; }
QCheckBox { color: #303030; }
)")
      .arg(highlight, error);
}

void ApplyTheme(QApplication& app) {
  // UiFont() with its defaults gives 12 regular pixels as the application font.
  app.setFont(UiFont());
  app.setStyleSheet(StyleSheet());
}

}  // namespace skin
