#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <limits>
#include <optional>

namespace quorvi::web {

// JSON written straight into bytes, for the long lists (a day is 8,640 files): building it
// through QJsonObject costs more than reading the rows.
class JsonOut {
 public:
  JsonOut() { bytes_.reserve(1 << 16); }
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
  JsonOut& str(const QString& text);
  JsonOut& num(qint64 n) {
    comma();
    bytes_ += QByteArray::number(n);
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
  const QByteArray& bytes() const { return bytes_; }

 private:
  void comma() {
    if (needComma_) bytes_ += ',';
  }
  QByteArray bytes_;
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
