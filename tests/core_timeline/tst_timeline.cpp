// The day's timeline and continuity report read back from a small catalog written here.
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

#include "core/catalogschema.h"
#include "core/filter.h"
#include "core/timeline.h"
#include "station/timelinepaint.h"

using namespace quorvi;

namespace {

// Fixture day; the times on it are built by at() and stored with toStoredDateTime.
const QDate kDay(2026, 12, 13);
// A time of day on kDay from "HH:mm:ss" text plus ms milliseconds, e.g. at("10:00:30", 500) is
// 10:00:30.500.
QDateTime at(const char* hms, int ms = 0) {
  return QDateTime(kDay, QTime::fromString(QString::fromLatin1(hms), "HH:mm:ss").addMSecs(ms));
}

// The fixture day: a file across midnight, three 10-s files back to back from 10:00:00.000, a
// lost signal, one more file with 1 s of pictures missing inside, and a black alarm.
class Catalog {
 public:
  // Opens the catalog under the connection name "tl" and lays out its tables with prepareCatalog
  // before any row is added. A failing QVERIFY returns from the constructor early, and the test
  // records the failure.
  Catalog() {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "tl");
    db.setDatabaseName(dir.filePath("data.db"));
    QVERIFY(db.open());
    prepareCatalog(db);
    // Yesterday's last file runs from 23:59:55 to 00:00:05, so only its 5 s after midnight lie in
    // the day.
    segment("/g/a.asf", QDateTime(kDay.addDays(-1), QTime(23, 59, 55)), at("00:00:05"), -30, -9);
    // Three files back to back; the third ends at 10:00:30.500 and has no loudness or peak
    // measured.
    segment("/g/1.asf", at("10:00:00"), at("10:00:10"), -20, -3);
    segment("/g/2.asf", at("10:00:10"), at("10:00:20"), -30, -1.5);
    segment("/g/3.asf", at("10:00:20"), at("10:00:30", 500), std::nullopt, std::nullopt);
    // Starts after the 4.5 s lost signal that follows file 3.
    segment("/g/4.asf", at("10:00:35"), at("10:00:45"), -23, -2);
    exec("INSERT INTO lacunas (inicio, fim, causa) VALUES (?, ?, ?)",
         {toStoredDateTime(at("10:00:30", 500)), toStoredDateTime(at("10:00:35")), "sem sinal"});
    // One second with no pictures inside file 4, taken off that file's coverage in the report.
    exec("INSERT INTO lacunas (inicio, fim, causa) VALUES (?, ?, ?)",
         {toStoredDateTime(at("10:00:40")), toStoredDateTime(at("10:00:41")), "quadros perdidos"});
    // Black from 10:00:12.250 to 10:00:18.750, 6.5 s, inside file 2.
    exec("INSERT INTO eventos (evento, tipo, canal, inicio, fim) VALUES (?, ?, ?, ?, ?)",
         {"e1", "preto", "CANAL1", toStoredDateTime(at("10:00:12", 250)),
          toStoredDateTime(at("10:00:18", 750))});
    // A silence lying wholly on the previous day, which the day's report must leave out.
    exec("INSERT INTO eventos (evento, tipo, canal, inicio, fim) VALUES (?, ?, ?, ?, ?)",
         {"e0", "silencio", "CANAL1", toStoredDateTime(QDateTime(kDay.addDays(-1), QTime(8, 0))),
          toStoredDateTime(QDateTime(kDay.addDays(-1), QTime(9, 0)))});
  }
  // Closes the connection before removing its name, so the next test's Catalog can add "tl" again.
  // dir is destroyed after this body, so data.db is closed before its folder goes.
  ~Catalog() {
    QSqlDatabase::database("tl", false).close();
    QSqlDatabase::removeDatabase("tl");
  }
  // Runs one statement with the values bound positionally in order; on failure the SQL error text
  // is reported.
  void exec(const QString& sql, const QVariantList& values) {
    QSqlQuery q(QSqlDatabase::database("tl", false));
    QVERIFY(q.prepare(sql));
    for (const QVariant& v : values) q.addBindValue(v);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
  }
  // Adds a complete CANAL1 file. Its frame count is the length rounded to the nearest frame, e.g.
  // 10.5 s gives (10500 × 30 + 500) / 1000 = 315. A missing loudness or peak is stored as a typed
  // null double.
  void segment(const QString& path, const QDateTime& from, const QDateTime& to,
               std::optional<double> lufs, std::optional<double> peak) {
    exec(
        "INSERT INTO segmentos (arquivo, canal, descritor, inicio, fim, quadros, estado, sha256, "
        "loudness, pico) VALUES (?, 'CANAL1', 'GLOBO', ?, ?, ?, 'completo', ?, ?, ?)",
        {path, toStoredDateTime(from), toStoredDateTime(to), (from.msecsTo(to) * 30 + 500) / 1000,
         "hash-" + path.section('/', -1),
         lufs ? QVariant(*lufs) : QVariant(QMetaType(QMetaType::Double)),
         peak ? QVariant(*peak) : QVariant(QMetaType(QMetaType::Double))});
  }
  // The timeline over kDay, from its midnight to the next.
  Timeline day() const {
    return Timeline::load("tl", QDateTime(kDay, QTime(0, 0)),
                          QDateTime(kDay.addDays(1), QTime(0, 0)));
  }
  // Temporary folder holding data.db, removed along with the Catalog.
  QTemporaryDir dir;
};

}  // namespace

// Each test builds its own Catalog, so rows added in one test never reach another.
class TstTimeline : public QObject {
  Q_OBJECT
 private slots:
  void coverageGapsAndAlarms();
  void clipAt_data();
  void clipAt();
  void piecesFor_data();
  void piecesFor();
  void loudnessPerHour();
  void streamErrors();
  void airings();
};

void TstTimeline::coverageGapsAndAlarms() {
  Catalog c;
  const Timeline t = c.day();
  QCOMPARE(t.segments().size(), 5);  // yesterday's last file reaches into the day
  // The report over the same day; the file from yesterday counts only 5000 ms, so coverage is
  // clipped to the range.
  const ContinuityReport r =
      continuityReport(t, QDateTime(kDay, QTime(0, 0)), QDateTime(kDay.addDays(1), QTime(0, 0)));
  // 5 s after midnight, 30.5 s from 10:00:00, and 10 s less the second with no pictures.
  QCOMPARE(r.coveredMs, 5000 + 30500 + 9000);
  QCOMPARE(r.segments, 5);
  QCOMPARE(r.gaps.size(), 2);
  QCOMPARE(r.gaps[0].causa, QStringLiteral("sem sinal"));
  // The lost signal runs from 10:00:30.500 to 10:00:35, which is 4500 ms.
  QCOMPARE(r.gaps[0].endMs - r.gaps[0].startMs, 4500);
  QCOMPARE(r.gaps[1].causa, QStringLiteral("quadros perdidos"));
  QCOMPARE(r.alarms.size(), 1);  // yesterday's silence is not the day's
  QCOMPARE(r.alarms[0].tipo, QStringLiteral("preto"));
  QCOMPARE(r.alarms[0].startMs, at("10:00:12", 250).toMSecsSinceEpoch());

  const QString csv = c.dir.filePath("r.csv");
  // An empty string means the CSV was written.
  QCOMPARE(writeReportCsv(csv, r), QString());
  QFile f(csv);
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  // Gap rows give the start and end as dd/MM/yyyy HH:mm:ss.zzz and the length as HH:mm:ss.zzz,
  // then the cause, separated by ';'.
  QVERIFY2(text.contains("13/12/2026 10:00:30.500;13/12/2026 10:00:35.000;00:00:04.500;sem sinal"),
           qPrintable(text));
  // Alarm rows lead with the type capitalised, then its start, end and length.
  QVERIFY(text.contains("Preto;13/12/2026 10:00:12.250;13/12/2026 10:00:18.750;00:00:06.500"));
  // The total coverage line, 44500 ms written as 00:00:44.500.
  QVERIFY(text.contains("tempo coberto;00:00:44.500"));
}

void TstTimeline::clipAt_data() {
  QTest::addColumn<QDateTime>("time");
  QTest::addColumn<QString>("path");  // empty: nothing recorded then
  QTest::addColumn<qint64>("frame");
  // A frame is the offset into the file times 30 / 1000, rounded down: 1050 ms gives 31.5, so 31,
  // and 9999 ms gives 299.
  QTest::newRow("first picture") << at("10:00:00") << "/g/1.asf" << 0LL;
  QTest::newRow("inside a frame's span") << at("10:00:01", 50) << "/g/1.asf" << 31LL;
  QTest::newRow("last moment of a file") << at("10:00:09", 999) << "/g/1.asf" << 299LL;
  QTest::newRow("next file's first picture") << at("10:00:10") << "/g/2.asf" << 0LL;
  // Times in a gap or outside every file give no position.
  QTest::newRow("in the lost signal") << at("10:00:32") << "" << 0LL;
  QTest::newRow("before the day's recording") << at("09:00:00") << "" << 0LL;
  // 7 s into the file that began at 23:59:55 yesterday, so 7 × 30 = 210.
  QTest::newRow("after midnight") << at("00:00:02") << "/g/a.asf" << 210LL;
}

void TstTimeline::clipAt() {
  QFETCH(QDateTime, time);
  QFETCH(QString, path);
  QFETCH(qint64, frame);
  Catalog c;
  const auto pos = c.day().clipAt(time);
  // A position is expected exactly when the row names a path.
  QCOMPARE(pos.has_value(), !path.isEmpty());
  if (!pos) return;
  QCOMPARE(pos->path, path);
  QCOMPARE(pos->frame, frame);
}

void TstTimeline::piecesFor_data() {
  QTest::addColumn<QDateTime>("from");
  QTest::addColumn<QDateTime>("to");
  // A stop of -1 runs to the file's end. It is used whenever the range reaches or passes that end,
  // as at 10:00:10 for file 1 rather than 300.
  QTest::addColumn<QStringList>("pieces");  // path:start:stop
  QTest::newRow("inside one file")
      << at("10:00:01") << at("10:00:02", 500) << QStringList{"/g/1.asf:30:75"};
  // 5.1 s into file 1 is frame 153, and 10:00:25 is 5 s into file 3, frame 150.
  QTest::newRow("across three files")
      << at("10:00:05", 100) << at("10:00:25")
      << QStringList{"/g/1.asf:153:-1", "/g/2.asf:0:-1", "/g/3.asf:0:150"};
  QTest::newRow("exactly one file")
      << at("10:00:10") << at("10:00:20") << QStringList{"/g/2.asf:0:-1"};
  QTest::newRow("ends on a boundary")
      << at("10:00:08") << at("10:00:10") << QStringList{"/g/1.asf:240:-1"};
  // A start on a boundary begins the next file at frame 0 instead of ending file 1.
  QTest::newRow("starts on a boundary")
      << at("10:00:10") << at("10:00:11") << QStringList{"/g/2.asf:0:30"};
  // The lost signal is skipped: file 3 from 10 s (frame 300) to its end, then file 4's first
  // second.
  QTest::newRow("across the lost signal")
      << at("10:00:30") << at("10:00:36") << QStringList{"/g/3.asf:300:-1", "/g/4.asf:0:30"};
  QTest::newRow("nothing recorded") << at("10:00:31") << at("10:00:34") << QStringList{};
}

void TstTimeline::piecesFor() {
  QFETCH(QDateTime, from);
  QFETCH(QDateTime, to);
  QFETCH(QStringList, pieces);
  Catalog c;
  const Timeline t = c.day();
  QStringList got;
  // Pieces must come in time order, and each is also checked against its own segment's start and
  // stored hash.
  for (const TimelinePiece& p : t.piecesFor(from, to)) {
    got.append(QStringLiteral("%1:%2:%3").arg(p.path).arg(p.startFrame).arg(p.stopFrame));
    // The engine places each piece by its file's measured first picture; the manifest needs the
    // ledger's hash.
    QCOMPARE(p.firstPicture.toMSecsSinceEpoch(), t.segments()[t.segmentOf(p.path)].startMs);
    QCOMPARE(p.sha256, "hash-" + p.path.section('/', -1));
  }
  QCOMPARE(got, pieces);
}

void TstTimeline::loudnessPerHour() {
  Catalog c;
  // A file across the 11:00 turn, with 10 s falling in each hour.
  c.segment("/g/5.asf", at("10:59:50"), at("11:00:10"), -14, -0.5);
  // Report over 10:00 to 12:00, one entry per hour.
  const ContinuityReport r = continuityReport(c.day(), at("10:00:00"), at("12:00:00"));
  QCOMPARE(r.hours.size(), 2);
  // 10 h: 10 s at -20, 10 s at -30, 10 s at -23, 10 s at -14 (file 3 has no sound measured).
  const double ten = 10 * std::log10((std::pow(10, -2.0) + std::pow(10, -3.0) + std::pow(10, -2.3) +
                                      std::pow(10, -1.4)) /
                                     4);
  // The hour's loudness averages the files' 10^(L/10) energies weighted by time, then converts
  // back; it must match ten to within 1e-9.
  QVERIFY2(std::abs(*r.hours[0].lufs - ten) < 1e-9, qPrintable(QString::number(*r.hours[0].lufs)));
  QCOMPARE(*r.hours[0].peak, -0.5);
  // Hour coverage counts file 3's 10.5 s, file 4's full 10 s without taking off the second with no
  // pictures, and file 5's first 10 s.
  QCOMPARE(r.hours[0].coveredMs, 10000 + 10000 + 10500 + 10000 + 10000);
  QVERIFY(std::abs(*r.hours[1].lufs - -14) < 1e-9);  // only the file across the hour's turn
  QCOMPARE(r.hours[1].coveredMs, 10000);
  // The report's peak is the highest over all its hours.
  QCOMPARE(*r.maxPeak, -0.5);
}

// A network source's seconds with stream errors are read with the day (clean stretches and
// other days left out) and marked along the foot of the recorded span.
void TstTimeline::streamErrors() {
  Catalog c;
  // Adds a CANAL1 stream-health row with the given continuity and PAT error counts; every other
  // count is zero.
  auto health = [&](const QDateTime& from, const QDateTime& to, int continuity, int pat) {
    c.exec(
        "INSERT INTO saude_ts (canal, inicio, fim, pacotes, perda_sincronismo, "
        "byte_sincronismo, pat, continuidade, pmt, pid) VALUES ('CANAL1', ?, ?, 900, 0, 0, ?, "
        "?, 0, 0)",
        {toStoredDateTime(from), toStoredDateTime(to), pat, continuity});
  };
  health(at("10:00:00"), at("10:00:05"), 0, 0);  // clean
  // The only row read back: 3 continuity + 1 PAT = 4 errors.
  health(at("10:00:05"), at("10:00:06"), 3, 1);
  health(QDateTime(kDay.addDays(-1), QTime(12, 0)), QDateTime(kDay.addDays(-1), QTime(12, 0, 1)), 7,
         0);
  const Timeline t = c.day();
  // The clean row and yesterday's row are both left out.
  QCOMPARE(t.tsErrors().size(), 1);
  QCOMPARE(t.tsErrors()[0].startMs, at("10:00:05").toMSecsSinceEpoch());
  QCOMPARE(t.tsErrors()[0].errors, qint64(4));

  // Drawn over 10:00:00-10:00:20 on 200 px: the mark at x 50-60, at the span's foot.
  QImage image(200, 120, QImage::Format_RGB32);
  QPainter painter(&image);
  // Drawn at 10 px per second on 200 px, so 10:00:05 to 10:00:06 covers x 50 to 60.
  paintTimeline(painter, image.rect(), t, at("10:00:00").toMSecsSinceEpoch(),
                at("10:00:20").toMSecsSinceEpoch(), {});
  painter.end();
  // Whether any pixel in column x has the stream-error colour.
  auto marked = [&](int x) {
    for (int y = 0; y < image.height(); ++y)
      if (image.pixelColor(x, y) == QColor(0xff, 0x2d, 0x55)) return true;
    return false;
  };
  QVERIFY(marked(55));
  // x 20 is the clean 10:00:02, and x 150 is 10:00:15, past the errors.
  QVERIFY(!marked(20));
  QVERIFY(!marked(150));
}

// Airings of the day, named after their piece; a cut-short one in its own colour.
void TstTimeline::airings() {
  Catalog c;
  // Piece 3, 'Chamada', 10 s long.
  c.exec("INSERT INTO pecas (id, peca, duracao) VALUES (3, 'Chamada', 10)", {});
  // Adds an airing of piece 3 on CANAL1 with the share of it that was aired.
  auto aired = [&](const QDateTime& from, const QDateTime& to, double share) {
    c.exec(
        "INSERT INTO veiculacoes (id_peca, canal, inicio, fim, veiculado, pontuacao) VALUES "
        "(3, 'CANAL1', ?, ?, ?, 50)",
        {toStoredDateTime(from), toStoredDateTime(to), share});
  };
  // Full airing from 10:00:02 to 10:00:12, x 20 to 120 in the drawing below.
  aired(at("10:00:02"), at("10:00:12"), 1.0);
  // Cut short at a share of 0.4, 10:00:14 to 10:00:18, x 140 to 180.
  aired(at("10:00:14"), at("10:00:18"), 0.4);
  aired(QDateTime(kDay.addDays(-1), QTime(12, 0)), QDateTime(kDay.addDays(-1), QTime(12, 0, 10)),
        1.0);
  const Timeline t = c.day();
  // Yesterday's airing is left out; the two of the day come in time order, each named after its
  // piece.
  QCOMPARE(t.airings().size(), 2);
  QCOMPARE(t.airings()[0].peca, QStringLiteral("Chamada"));
  QVERIFY(t.airings()[0].complete);
  QVERIFY(!t.airings()[1].complete);

  QImage image(200, 120, QImage::Format_RGB32);
  QPainter painter(&image);
  paintTimeline(painter, image.rect(), t, at("10:00:00").toMSecsSinceEpoch(),
                at("10:00:20").toMSecsSinceEpoch(), {});
  painter.end();
  // Returns 1 for the complete-airing colour, 2 for the cut-short one and 0 for neither, found
  // anywhere in column x.
  auto colourAt = [&](int x) {
    for (int y = 0; y < image.height(); ++y) {
      const QColor colour = image.pixelColor(x, y);
      if (colour == QColor(0x74, 0xc0, 0xfc)) return 1;
      if (colour == QColor(0xe6, 0x49, 0x80)) return 2;
    }
    return 0;
  };
  QCOMPARE(colourAt(60), 1);
  QCOMPARE(colourAt(160), 2);
  // x 130 is 10:00:13, between the two airings.
  QCOMPARE(colourAt(130), 0);
}

QTEST_MAIN(TstTimeline)
#include "tst_timeline.moc"
