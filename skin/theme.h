// The one theme of the updater's windows: colours, fonts, sizes and the style sheet.
// Widgets take their looks from here (by object name or the "role" property), so no
// dialog carries colours of its own.
#pragma once

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>

class QApplication;
class QWidget;

namespace skin {

// The finished state's lines and the title bar.
QColor HighlightColor();  // RGB(2, 97, 171)
QColor ErrorColor();

// Height of the drawn title bar, in logical pixels.
constexpr int kTitleBarHeight = 30;

// A dialog template's size in dialog units, as logical pixels of a 96-dpi screen with
// the usual dialog font (a unit is 1.5 pixels across and 1.625 down). The screen's
// scale factor is applied by Qt on top of that.
QSize DialogUnitsToPixels(int widthUnits, int heightUnits);

// The installed family that draws Chinese text: a CJK sans-serif where one is
// installed, so that no text falls back to empty boxes.
QString UiFontFamily();
QFont UiFont(int pixelSize = 12, bool bold = false);
// The finished state's font: "微软雅黑" where installed, else the CJK sans-serif.
QFont HighlightFont();

// Values of the "role" property the style sheet knows.
inline constexpr const char* kRoleProperty = "role";
inline constexpr const char* kRoleError = "error";
inline constexpr const char* kRoleHighlight = "highlight";
inline constexpr const char* kRoleLink = "link";
inline constexpr const char* kRoleHeading = "heading";
inline constexpr const char* kRoleSeparator = "separator";

void SetRole(QWidget* widget, const char* role);

QString StyleSheet();
// Sets the application's font and style sheet; called once by the front-end.
void ApplyTheme(QApplication& app);

}  // namespace skin
