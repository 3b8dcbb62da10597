#pragma once

#include <QString>
#include <stdexcept>

namespace quorvi {

// The one error type a handler raises; the window layer's guard shows what() in the standard
// error box and the program runs on.
class Error : public std::runtime_error {
 public:
  explicit Error(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// "'%s' is not a valid integer value"
class ConvertError : public Error {
 public:
  explicit ConvertError(const QString& text)
      : Error(QStringLiteral("'%1' is not a valid integer value").arg(text)) {}
};

// "Unable to write to %s"
class WriteError : public Error {
 public:
  explicit WriteError(const QString& path)
      : Error(QStringLiteral("Unable to write to %1").arg(path)) {}
};

// "List index out of bounds (%d)"
class ListIndexError : public Error {
 public:
  explicit ListIndexError(int index)
      : Error(QStringLiteral("List index out of bounds (%1)").arg(index)) {}
};

}  // namespace quorvi
