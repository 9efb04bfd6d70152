/*
 * Builds the theme's icons in code. DrawInto runs a paint callback once at device pixel ratio 1
 * and once at ratio 2, adding both pixmaps to one QIcon so Qt can pick the sharper one. The
 * callback receives the logical size, so its coordinates are the same at both scales. AppIcon adds
 * four sizes to a single icon, while GlyphIcon and MessageIcon draw one size each.
 */
#include "skin/images.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

#include "skin/theme.h"

namespace skin {

namespace {

// Adds `paint` drawn into a square of `size` logical pixels at each scale.
void DrawInto(QIcon& icon, int size, const std::function<void(QPainter&, qreal)>& paint) {
  for (int scale : {1, 2}) {
    // For example, size 32 at scale 2 makes a 64×64 pixmap; the ratio of 2 keeps the painter's
    // coordinates within 0 to 32.
    QPixmap pixmap(size * scale, size * scale);
    pixmap.setDevicePixelRatio(scale);
    // The fill clears the pixmap first, so everything outside the shapes stays transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter, size);
    painter.end();
    icon.addPixmap(pixmap);
  }
}

QIcon Draw(int size, const std::function<void(QPainter&, qreal)>& paint) {
  QIcon icon;
  DrawInto(icon, size, paint);
  return icon;
}

}  // namespace

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 22, 32, 48}) {
    DrawInto(icon, size, [](QPainter& p, qreal s) {
      p.setPen(Qt::NoPen);
      p.setBrush(HighlightColor());
      // The corner radius is 20% of the side: 6.4 at 32 pixels.
      p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.2, s * 0.2);
      // A white arrow pointing down onto a bar: an update coming in.
      QPainterPath arrow;
      // All points are fractions of s. At s 32 the shaft spans x 12.8 to 19.2 and the tip reaches
      // y 23.04, and the bar below starts at y 24.96.
      arrow.moveTo(s * 0.40, s * 0.15);
      arrow.lineTo(s * 0.60, s * 0.15);
      arrow.lineTo(s * 0.60, s * 0.45);
      arrow.lineTo(s * 0.78, s * 0.45);
      arrow.lineTo(s * 0.50, s * 0.72);
      arrow.lineTo(s * 0.22, s * 0.45);
      arrow.lineTo(s * 0.40, s * 0.45);
      arrow.closeSubpath();
      p.setBrush(Qt::white);
      p.drawPath(arrow);
      p.drawRect(QRectF(s * 0.2, s * 0.78, s * 0.6, s * 0.08));
    });
  }
  return icon;
}

QIcon GlyphIcon(Glyph glyph) {
  return Draw(12, [glyph](QPainter& p, qreal s) {
    QPen pen(Qt::white, 1.5);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    if (glyph == Glyph::kClose) {
      // The close glyph's two diagonals are inset 2 pixels from each corner.
      p.drawLine(QPointF(2, 2), QPointF(s - 2, s - 2));
      p.drawLine(QPointF(s - 2, 2), QPointF(2, s - 2));
    } else {
      // Any glyph other than kClose draws the minimise bar, 3 pixels above the bottom.
      p.drawLine(QPointF(2, s - 3), QPointF(s - 2, s - 3));
    }
  });
}

QIcon MessageIcon(MessageKind kind) {
  return Draw(32, [kind](QPainter& p, qreal s) {
    QColor colour = HighlightColor();
    QString mark = QStringLiteral("i");
    // Information keeps the highlight colour and "i"; question keeps the colour and changes only
    // the mark.
    if (kind == MessageKind::kExclamation) {
      colour = QColor(230, 160, 20);
      mark = QStringLiteral("!");
    } else if (kind == MessageKind::kError) {
      colour = ErrorColor();
      mark = QStringLiteral("×");
    } else if (kind == MessageKind::kQuestion) {
      mark = QStringLiteral("?");
    }
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(1, 1, s - 2, s - 2));
    p.setPen(Qt::white);
    // The font size is 60% of the side, truncated: 19 for a 32-pixel icon.
    QFont font = UiFont(static_cast<int>(s * 0.6), true);
    p.setFont(font);
    p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, mark);
  });
}

}  // namespace skin
