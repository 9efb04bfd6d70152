/*
 * Sets up a single-selection list without scroll bars or focus and treats item 0 as its one row:
 * SetRowText adds that row on first use, and RowText gives an empty string while no row exists.
 */
#include "skin/skin_list.h"

CSkinList::CSkinList(QWidget* parent) : QListWidget(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::NoFocus);
}

void CSkinList::SetRowText(const QString& text) {
  if (count() == 0) addItem(QString());
  item(0)->setText(text);
}

QString CSkinList::RowText() const {
  return count() == 0 ? QString() : item(0)->text();
}
