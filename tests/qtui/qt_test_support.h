// Helpers for the tests of the windowed front-end.
#pragma once

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <functional>

namespace kttest {

// Calls `answer` with the first top-level window of type T that shows up, from the GUI
// thread's event loop (also from inside a modal dialog's loop), then stops looking.
template <typename T>
QTimer* AnswerWhenShown(std::function<void(T*)> answer) {
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* found = qobject_cast<T*>(widget); found != nullptr && found->isVisible()) {
        timer->stop();
        timer->deleteLater();
        answer(found);
        return;
      }
    }
  });
  timer->start(10);
  return timer;
}

// True when some pixel of `image` is within `tolerance` of `colour` in each channel.
inline bool HasPixelNear(const QImage& image, QColor colour, int tolerance = 8) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) <= tolerance &&
          std::abs(c.green() - colour.green()) <= tolerance &&
          std::abs(c.blue() - colour.blue()) <= tolerance) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace kttest
