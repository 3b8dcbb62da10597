// The web service's long lists are written as JSON by hand: what a browser's parser reads back
// must be what the catalog holds, byte for byte where the text matters.
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>
#include <cmath>
#include <limits>

#include "web/jsonout.h"

using namespace quorvi::web;

// Checks the JsonOut writer byte for byte, then checks that Qt's JSON parser reads the output
// back.
class TstWebJson : public QObject {
  Q_OBJECT
 private slots:
  void valuesAreWrittenExactly_data();
  void valuesAreWrittenExactly();
  void objectsAndListsNest();
};

namespace {

// Chooses which JsonOut call a data row exercises; Missing calls real() with no value.
enum class Kind { Text, Real, Number, Missing };

}  // namespace

// Needed so that Kind can be a QTest data column.
Q_DECLARE_METATYPE(Kind)

void TstWebJson::valuesAreWrittenExactly_data() {
  QTest::addColumn<Kind>("kind");
  QTest::addColumn<QVariant>("value");
  QTest::addColumn<QByteArray>("written");
  QTest::newRow("plain name") << Kind::Text << QVariant("qrv000123.asf")
                              << QByteArray(R"("qrv000123.asf")");
  QTest::newRow("quote and backslash")
      << Kind::Text << QVariant(R"(a"b\c)") << QByteArray(R"("a\"b\\c")");
  QTest::newRow("control characters") << Kind::Text << QVariant(QStringLiteral("a\nb\t\x01"))
                                      << QByteArray(R"("a\u000ab\u0009\u0001")");
  QTest::newRow("accents") << Kind::Text << QVariant(QStringLiteral("sem gravação"))
                           << QByteArray("\"sem grava\xc3\xa7\xc3\xa3o\"");
  // ASCII first, then a character that is not: the whole text again, escaped all the same.
  QTest::newRow("accent after a quote") << Kind::Text << QVariant(QStringLiteral("\"Estação\"\\"))
                                        << QByteArray("\"\\\"Esta\xc3\xa7\xc3\xa3o\\\"\\\\\"");
  // A character beyond the basic plane also stays as its raw four UTF-8 bytes.
  QTest::newRow("outside the basic plane")
      << Kind::Text << QVariant(QString::fromUtf8("canal \xf0\x9f\x93\xba"))
      << QByteArray("\"canal \xf0\x9f\x93\xba\"");
  QTest::newRow("empty") << Kind::Text << QVariant(QString()) << QByteArray(R"("")");
  // Reals are written with one decimal: -23.04 gives -23.0 and 99.95 gives 100.0.
  QTest::newRow("loudness") << Kind::Real << QVariant(-23.04) << QByteArray("-23.0");
  QTest::newRow("rounded up") << Kind::Real << QVariant(99.95) << QByteArray("100.0");
  QTest::newRow("half a tenth") << Kind::Real << QVariant(-0.05) << QByteArray("-0.1");
  // -0.04 rounds to a negative zero, which is expected as plain 0.0.
  QTest::newRow("negative zero") << Kind::Real << QVariant(-0.04) << QByteArray("0.0");
  // Values that are not finite become null, since JSON has no spelling for them.
  QTest::newRow("not a number") << Kind::Real << QVariant(std::nan("")) << QByteArray("null");
  QTest::newRow("infinite") << Kind::Real << QVariant(-std::numeric_limits<double>::infinity())
                            << QByteArray("null");
  QTest::newRow("no value") << Kind::Missing << QVariant() << QByteArray("null");
  QTest::newRow("milliseconds") << Kind::Number << QVariant(qint64(1797206400123))
                                << QByteArray("1797206400123");
  // The lowest qint64, whose negation would overflow, must still be written in full.
  QTest::newRow("lowest") << Kind::Number << QVariant(std::numeric_limits<qint64>::min())
                          << QByteArray("-9223372036854775808");
}

void TstWebJson::valuesAreWrittenExactly() {
  QFETCH(Kind, kind);
  QFETCH(QVariant, value);
  QFETCH(QByteArray, written);
  // The value is wrapped in a one-element array, so the output is a whole document the parser
  // accepts.
  JsonOut j;
  j.begin('[');
  switch (kind) {
    case Kind::Text:
      j.str(value.toString());
      break;
    case Kind::Real:
      j.real(value.toDouble());
      break;
    case Kind::Number:
      j.num(value.toLongLong());
      break;
    case Kind::Missing:
      j.real(std::nullopt);
      break;
  }
  j.end(']');
  const QByteArray bytes = QByteArray::fromStdString(j.take());
  QCOMPARE(bytes, "[" + written + "]");
  QJsonParseError error{};
  const QJsonArray read = QJsonDocument::fromJson(bytes, &error).array();
  QCOMPARE(error.error, QJsonParseError::NoError);
  QCOMPARE(read.size(), 1);
  // Only text is compared after parsing; numbers are already pinned by the exact bytes.
  if (kind == Kind::Text) QCOMPARE(read[0].toString(), value.toString());
}

void TstWebJson::objectsAndListsNest() {
  // The starting size of 16 is far below the roughly 100 bytes written, so growth is exercised.
  JsonOut j(16);  // grows past what it expected
  j.begin('{').key("lista").begin('[');
  for (int i = 0; i < 3; ++i)
    j.begin('{').key("n").num(i).key("ok").boolean(i % 2 == 0).key("x").null().end('}');
  j.end(']').key("fim").str(QStringLiteral("fim")).end('}');
  QCOMPARE(QByteArray::fromStdString(j.bytes()),
           QByteArray(R"({"lista":[{"n":0,"ok":true,"x":null},{"n":1,"ok":false,"x":null},)"
                      R"({"n":2,"ok":true,"x":null}],"fim":"fim"})"));
}

// No GUI application is needed to run these checks.
QTEST_GUILESS_MAIN(TstWebJson)
#include "tst_web_json.moc"
