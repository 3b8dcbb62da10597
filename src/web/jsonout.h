#pragma once

#include <QDateTime>
#include <QString>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

namespace quorvi::web {

// JSON written straight into bytes, for the long lists (a day is 8,640 files): building it
// through QJsonObject costs more than reading the rows. The bytes are the answer's body as they
// are, never copied (a day's view is a megabyte).
class JsonOut {
 public:
  explicit JsonOut(size_t expected = 1 << 16) { bytes_.reserve(expected); }
  JsonOut& begin(char bracket) {
    comma();
    bytes_ += bracket;
    needComma_ = false;
    return *this;
  }
  JsonOut& end(char bracket) {
    bytes_ += bracket;
    needComma_ = true;
    return *this;
  }
  JsonOut& key(const char* name) {
    comma();
    bytes_ += '"';
    bytes_ += name;
    bytes_ += "\":";
    needComma_ = false;
    return *this;
  }
  JsonOut& str(QStringView text);
  JsonOut& num(qint64 n) {
    comma();
    char digits[24];
    bytes_.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
    needComma_ = true;
    return *this;
  }
  // One decimal, or null.
  JsonOut& real(const std::optional<double>& v);
  JsonOut& boolean(bool b) {
    comma();
    bytes_ += b ? "true" : "false";
    needComma_ = true;
    return *this;
  }
  JsonOut& null() {
    comma();
    bytes_ += "null";
    needComma_ = true;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  void comma() {
    if (needComma_) bytes_ += ',';
  }
  void escaped(char c);
  std::string bytes_;
  bool needComma_ = false;
};

// "yyyy-MM-ddTHH:mm:ss.zzz" on the local clock, fast: the zone's offset is looked up once per
// hour, the rest is arithmetic.
class IsoClock {
 public:
  QString text(qint64 ms);

 private:
  qint64 hour_ = std::numeric_limits<qint64>::min();
  qint64 offsetMs_ = 0;
};

}  // namespace quorvi::web
