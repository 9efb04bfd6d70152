// The images of the theme, drawn with vectors at 1x and 2x so that they stay sharp on
// scaled screens. Nothing is read from disk.
#pragma once

#include <QIcon>

namespace skin {

enum class Glyph { kClose, kMinimise };
enum class MessageKind { kInformation, kExclamation, kError, kQuestion };

// The program's icon (window and notification area).
QIcon AppIcon();
// A title-bar button's glyph, white on the title bar's colour.
QIcon GlyphIcon(Glyph glyph);
// A message box's icon, 32 logical pixels.
QIcon MessageIcon(MessageKind kind);

}  // namespace skin
