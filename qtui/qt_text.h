// Texts between the core (local code page) and Qt (Unicode).
#pragma once

#include <QString>
#include <string>

inline QString FromLocal(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// A text laid out on several lines: the dialogs' "\r\n" breaks become plain ones.
inline QString FromLocalLines(const std::string& text) {
  QString converted = FromLocal(text);
  converted.remove(QLatin1Char('\r'));
  return converted;
}

inline std::string ToLocal(const QString& text) {
  return text.toLocal8Bit().toStdString();
}
