// The one-column report list of the theme: full-row selection, no scroll bars, one
// row of text.
#pragma once

#include <QListWidget>

class CSkinList : public QListWidget {
  Q_OBJECT

 public:
  explicit CSkinList(QWidget* parent);
  // Sets the text of the list's only row, creating it on first use.
  void SetRowText(const QString& text);
  QString RowText() const;
};
