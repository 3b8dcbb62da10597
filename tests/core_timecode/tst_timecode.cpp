/*
 * Tests the conversion between a 30-frames-per-second frame count and HH:MM:SS:FF text in both
 * directions. Data rows pin down how edge counts are formatted: field carries, a full day and
 * negative counts. Further rows cover how in-range and out-of-range fields are parsed, and the
 * error message raised for unreadable fields. A final loop formats every frame of one day,
 * compares it with independently built text and parses it back. FrameToHMSF30 and HMSFToFrame30
 * are the code under test, and ConvertError carries a parse failure.
 */
#include <QtTest>
#include <limits>

#include "core/error.h"
#include "core/timecode.h"

using namespace quorvi;

class TimecodeTest : public QObject {
  Q_OBJECT

 private slots:
  void frameToText_data();
  void frameToText();
  void textToFrame_data();
  void textToFrame();
  void unreadable_data();
  void unreadable();
  void roundTripWholeDay();
};

void TimecodeTest::frameToText_data() {
  QTest::addColumn<qint64>("frames");
  QTest::addColumn<QString>("text");
  QTest::newRow("zero") << qint64(0) << "00:00:00:00";
  QTest::newRow("single digit frame") << qint64(7) << "00:00:00:07";
  QTest::newRow("last frame of first second") << qint64(29) << "00:00:00:29";
  QTest::newRow("one second") << qint64(30) << "00:00:01:00";
  QTest::newRow("last frame of first minute") << qint64(1799) << "00:00:59:29";
  QTest::newRow("one minute") << qint64(1800) << "00:01:00:00";
  QTest::newRow("last frame of first hour") << qint64(107999) << "00:59:59:29";
  QTest::newRow("one hour") << qint64(108000) << "01:00:00:00";
  // 123456 splits as 1 h (108000), 8 min (14400), 35 s (1050) and 6 frames.
  QTest::newRow("all fields") << qint64(123456) << "01:08:35:06";
  QTest::newRow("last frame of the day") << qint64(2591999) << "23:59:59:29";
  // A count of a whole day or more formats as empty text rather than wrapping to 00 hours.
  QTest::newRow("24 hours") << qint64(2592000) << "";
  QTest::newRow("largest count") << std::numeric_limits<qint64>::max() << "";
  // A negative count puts the whole signed value in the frame field, padded to two digits, with
  // the other fields at zero.
  QTest::newRow("minus one") << qint64(-1) << "00:00:00:-01";
  QTest::newRow("minus five") << qint64(-5) << "00:00:00:-05";
  QTest::newRow("minus hundred") << qint64(-100) << "00:00:00:-100";
  QTest::newRow("smallest count") << std::numeric_limits<qint64>::min()
                                  << "00:00:00:-9223372036854775808";
}

void TimecodeTest::frameToText() {
  QFETCH(qint64, frames);
  QFETCH(QString, text);
  QCOMPARE(FrameToHMSF30(frames), text);
}

void TimecodeTest::textToFrame_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<qint64>("frames");
  QTest::newRow("zero") << "00:00:00:00" << qint64(0);
  QTest::newRow("one hour") << "01:00:00:00" << qint64(108000);
  // Only the two-digit fields at positions 0, 3, 6 and 9 are read, so any separator character is
  // accepted.
  QTest::newRow("separators unread") << "01x00y00z00" << qint64(108000);
  QTest::newRow("all fields") << "01:08:35:06" << qint64(123456);
  // Fields are not range checked; each is scaled as it stands, here 99 × 1800 = 178200.
  QTest::newRow("minutes out of range") << "00:99:00:00" << qint64(178200);
  QTest::newRow("beyond a day") << "99:59:59:29" << qint64(10799999);
  // 99 × 108000 + 99 × 1800 + 99 × 30 + 99 = 10873269.
  QTest::newRow("every field at 99") << "99:99:99:99" << qint64(10873269);
  // Characters after the eleventh are ignored.
  QTest::newRow("only 11 characters read") << "00:00:00:0012" << qint64(0);
}

void TimecodeTest::textToFrame() {
  QFETCH(QString, text);
  QFETCH(qint64, frames);
  QCOMPARE(HMSFToFrame30(text), frames);
}

void TimecodeTest::unreadable_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("offending");
  // Negative frame text from FrameToHMSF30 cannot be read back. The message quotes the field's
  // characters up to and including the first one that is not an ASCII digit.
  QTest::newRow("negative frames") << "00:00:00:-05"
                                   << "-";
  QTest::newRow("negative hundred") << "00:00:00:-100"
                                    << "-";
  QTest::newRow("letter first") << "a0:00:00:00"
                                << "a";
  QTest::newRow("letter second") << "0a:00:00:00"
                                 << "0a";
  QTest::newRow("letter in seconds") << "00:00:5s:00"
                                     << "5s";
  QTest::newRow("blank first") << " 1:00:00:00"
                               << " ";
  QTest::newRow("blank second") << "1 :00:00:00"
                                << "1 ";
  QTest::newRow("plus sign") << "+1:00:00:00"
                             << "+";
  QTest::newRow("sign after digit") << "00:00:00:5-"
                                    << "5-";
  QTest::newRow("non-ASCII digit")
      << QString::fromUtf8("\u0661\u0661:00:00:00") << QString::fromUtf8("\u0661");
  // The empty text that FrameToHMSF30 gives for a full day fails with an empty quote, and text
  // shorter than eleven characters is quoted whole.
  QTest::newRow("empty text of a full day") << ""
                                            << "";
  QTest::newRow("ten characters") << "00:00:00:0"
                                  << "00:00:00:0";
}

void TimecodeTest::unreadable() {
  QFETCH(QString, text);
  QFETCH(QString, offending);
  try {
    HMSFToFrame30(text);
    QFAIL("no error raised");
  } catch (const ConvertError& e) {
    // Only ConvertError is caught here; an exception of any other type is not handled by this
    // test.
    QCOMPARE(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(offending));
  }
}

void TimecodeTest::roundTripWholeDay() {
  // Buffer for the expected text; only the digit positions are rewritten, so the colons stay in
  // place.
  char16_t expected[] = u"00:00:00:00";
  // Every frame of one day, 0 to 2591999, is formatted, compared and parsed back.
  for (qint64 v = 0; v < 2592000; ++v) {
    // The plain field formula, independent of the five ranges.
    const qint64 fields[] = {v / 108000, v % 108000 / 1800, v % 1800 / 30, v % 30};
    for (int i = 0; i < 4; ++i) {
      expected[3 * i] = char16_t(u'0' + fields[i] / 10);
      expected[3 * i + 1] = char16_t(u'0' + fields[i] % 10);
    }
    const QString text = FrameToHMSF30(v);
    // QFAIL stops at the first mismatch, naming the count and the text it gave.
    if (text != QStringView(expected))
      QFAIL(qPrintable(QStringLiteral("%1 gave %2").arg(v).arg(text)));
    const qint64 back = HMSFToFrame30(text);
    if (back != v) QFAIL(qPrintable(QStringLiteral("%1 read back as %2").arg(text).arg(back)));
  }
}

QTEST_APPLESS_MAIN(TimecodeTest)
#include "tst_timecode.moc"
