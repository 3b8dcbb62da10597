/*
 * Checks the filter text helpers against fixed strings. Each builder's output must match an exact
 * text, `parseFilter` must read back its kind, day and hour, and `translateFilter` must turn it
 * into a WHERE clause with `?` slots and the values bound apart. Texts off the strict grammar,
 * from spacing and case to added clauses, must throw an `Error` that repeats the text. A last pair
 * of cases checks that stored date-time strings round-trip, with milliseconds present only in the
 * row whose time has them.
 */
#include <QtTest>

#include "core/error.h"
#include "core/filter.h"

using namespace quorvi;

class FilterText : public QObject {
  Q_OBJECT
 private slots:
  void written_data();
  void written();
  void rejected_data();
  void rejected();
  void storedDateTime_data();
  void storedDateTime();
};

// Each row pairs a builder's output with the literal text it must equal, the kind `parseFilter`
// should report, and the hour it should read back; rows with no hour expect a null `QTime`.
void FilterText::written_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("expected");
  QTest::addColumn<int>("kind");
  QTest::addColumn<QTime>("time");
  // Day 9 of month 3 is written day first as 09/03/2017, so a swapped day and month would show in
  // the text.
  const QDate day(2017, 3, 9);
  using K = ParsedFilter::Kind;
  QTest::newRow("day") << filterDateEquals(day) << "data='09/03/2017'" << int(K::DateEquals)
                       << QTime();
  QTest::newRow("start after") << filterDateAndStartAfter(day, "14:30:00")
                               << "(data='09/03/2017') and (inicio > '14:30:00')"
                               << int(K::DateAndStartAfter) << QTime(14, 30);
  QTest::newRow("end before") << filterDateAndEndBefore(day, "14:30:00")
                              << "(data='09/03/2017') and (fim < '14:30:00')"
                              << int(K::DateAndEndBefore) << QTime(14, 30);
  QTest::newRow("before") << filterDateBefore(QDate(2017, 2, 18)) << "data<'18/02/2017'"
                          << int(K::DateBefore) << QTime();
  // The first of January checks that both day and month are padded to two digits (01/01/2017).
  QTest::newRow("first of year") << filterDateBefore(QDate(2017, 1, 1)) << "data<'01/01/2017'"
                                 << int(K::DateBefore) << QTime();
}

// What is written reads back to the same day and hour, with no value left in the SQL text.
void FilterText::written() {
  QFETCH(QString, text);
  QFETCH(QString, expected);
  QFETCH(int, kind);
  QFETCH(QTime, time);
  QCOMPARE(text, expected);
  const ParsedFilter parsed = parseFilter(text);
  QCOMPARE(int(parsed.kind), kind);
  // The day is checked against the ten characters after the first quote, for example 09/03/2017 in
  // data='09/03/2017', which also works for the bracketed forms.
  QCOMPARE(parsed.day.toString("dd/MM/yyyy"), text.mid(text.indexOf('\'') + 1, 10));
  QCOMPARE(parsed.time, time);
  const SqlCondition cond = translateFilter(text);
  // No quote may survive in the SQL text and no bound value may appear in it, and each value must
  // have exactly one `?` slot.
  QVERIFY(!cond.where.contains('\''));
  for (const QVariant& v : cond.values) QVERIFY(!cond.where.contains(v.toString()));
  QCOMPARE(cond.where.count('?'), cond.values.size());
}

// The grammar is strict: one space, a letter case, a date layout, a quote or a bracket out of
// place is enough to refuse the text.
void FilterText::rejected_data() {
  QTest::addColumn<QString>("text");
  const QDate day(2017, 3, 9);
  QTest::newRow("spaces") << "data = '09/03/2017'";
  QTest::newRow("upper case") << "DATA='09/03/2017'";
  QTest::newRow("iso date") << "data='2017-03-09'";
  QTest::newRow("one-digit day") << "data='9/03/2017'";
  QTest::newRow("no such day") << "data='31/02/2017'";
  QTest::newRow("other operator") << "data>'09/03/2017'";
  QTest::newRow("unquoted") << "data=09/03/2017";
  QTest::newRow("unterminated") << "data='09/03/2017";
  // A single trailing space after the closing quote is already too much.
  QTest::newRow("trailing text") << "data='09/03/2017' ";
  QTest::newRow("or clause") << "data='09/03/2017' or 1=1";
  QTest::newRow("other column") << "(data='09/03/2017') and (canal > '1')";
  // Hours must carry seconds, so 14:30 alone is refused.
  QTest::newRow("short hour") << filterDateAndStartAfter(day, "14:30");
  // 24:00:00 is not a valid time of day and is refused like any other bad hour.
  QTest::newRow("hour 24") << filterDateAndEndBefore(day, "24:00:00");
  QTest::newRow("missing bracket") << "(data='09/03/2017') and (fim < '14:30:00'";
  QTest::newRow("day only in brackets") << "(data='09/03/2017')";
  // Quotes in a value are doubled when written, so they stay inside the value and fail there.
  QTest::newRow("quote in hour") << filterDateAndStartAfter(day, "14:30:00' or inicio > '00:00:00");
  QTest::newRow("quote in date") << "data='09/03/2017'' or ''1''=''1'";
}

void FilterText::rejected() {
  QFETCH(QString, text);
  try {
    translateFilter(text);
    QFAIL("accepted");
  } catch (const Error& e) {
    // The message is exactly the fixed Portuguese prefix followed by the refused text, unchanged.
    QCOMPARE(e.message(), QString("Filtro inválido: ") + text);
  }
}

void FilterText::storedDateTime_data() {
  QTest::addColumn<QDateTime>("value");
  QTest::addColumn<QString>("stored");
  QTest::newRow("midnight") << QDateTime(QDate(2017, 3, 9), QTime(0, 0)) << "2017-03-09 00:00:00";
  QTest::newRow("seconds") << QDateTime(QDate(2017, 3, 9), QTime(14, 30, 5))
                           << "2017-03-09 14:30:05";
  QTest::newRow("milliseconds") << QDateTime(QDate(2017, 12, 31), QTime(23, 59, 59, 7))
                                << "2017-12-31 23:59:59.007";
}

void FilterText::storedDateTime() {
  QFETCH(QDateTime, value);
  QFETCH(QString, stored);
  // Written with a space between date and time; the second check reads the same string back into
  // the same `QDateTime`, milliseconds included.
  QCOMPARE(toStoredDateTime(value), stored);
  QCOMPARE(fromStoredDateTime(stored), value);
}

QTEST_GUILESS_MAIN(FilterText)
#include "tst_filter.moc"
