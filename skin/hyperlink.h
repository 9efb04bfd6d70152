// A text that acts on a click, drawn in the theme's link colour.
#pragma once

#include <QLabel>

class CSkinHyperlink : public QLabel {
  Q_OBJECT

 public:
  CSkinHyperlink(QWidget* parent, bool underlined);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};
