// A day of 10-s segments (8,640 ledger rows, with gaps and alarms) read from a SQLite catalog
// and drawn into a picture the size of the PLAYER tab's timeline, whole day and zoomed to a
// minute. The budget for one drawing is 50 ms; the figure is printed as a share of it.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "catalog/timelineview.h"
#include "core/catalogschema.h"
#include "core/filter.h"
#include "core/timeline.h"

using namespace quorvi;

namespace {

// One drawing is reported as its median time divided by this budget, so 0.5 means half of it.
constexpr double kBudgetMs = 50;

}  // namespace

int main(int argc, char** argv) {
  // A platform the caller has set is kept; otherwise offscreen lets the drawing run without a
  // display.
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  QTemporaryDir dir;
  const QDate day(2026, 12, 13);
  const QDateTime midnight(day, QTime(0, 0));
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bench");
    db.setDatabaseName(dir.filePath("data.db"));
    if (!db.open()) return 1;
    prepareCatalog(db);
    // One transaction around the 8,640 inserts avoids a commit per row.
    db.transaction();
    QSqlQuery q(db);
    q.prepare(
        "INSERT INTO segmentos (arquivo, canal, inicio, fim, quadros, estado, sha256, "
        "loudness, pico) VALUES (?, 'CANAL1', ?, ?, 300, 'completo', ?, ?, ?)");
    for (int i = 0; i < 8640; ++i) {
      // Rows abut with a 137-ms phase. For example, i=1 runs from 00:00:10.137 to 00:00:20.137.
      const QDateTime a = midnight.addMSecs(qint64(i) * 10'000 + 137);
      // The number is zero-padded to six digits, so i=42 gives qrv000042.asf.
      q.addBindValue(QStringLiteral("/g/2026/12/13/qrv%1.asf").arg(i, 6, 10, QChar('0')));
      q.addBindValue(toStoredDateTime(a));
      q.addBindValue(toStoredDateTime(a.addMSecs(10'000)));
      q.addBindValue(QString(64, 'f'));
      // Loudness swings by ±6 around −23, so the rows do not all carry one value.
      q.addBindValue(-23.0 + 6 * std::sin(i / 90.0));
      q.addBindValue(-3.0);
      q.exec();
    }
    // A gap and an alarm every ten minutes.
    QSqlQuery g(db), e(db);
    g.prepare("INSERT INTO lacunas (inicio, fim, causa) VALUES (?, ?, ?)");
    e.prepare(
        "INSERT INTO eventos (evento, tipo, canal, inicio, fim) VALUES (?, 'preto', "
        "'CANAL1', ?, ?)");
    // There are 144 passes. Each adds a 2-s gap 5 minutes after minute m and a 10-s alarm starting
    // 60 s after the gap. The cause alternates: m=0, 20, 40… give "dispositivo ausente".
    for (int m = 0; m < 24 * 60; m += 10) {
      const QDateTime a = midnight.addSecs(m * 60 + 300);
      g.addBindValue(toStoredDateTime(a));
      g.addBindValue(toStoredDateTime(a.addSecs(2)));
      g.addBindValue(m % 20 ? "sem sinal" : "dispositivo ausente");
      g.exec();
      e.addBindValue(QStringLiteral("e%1").arg(m));
      e.addBindValue(toStoredDateTime(a.addSecs(60)));
      e.addBindValue(toStoredDateTime(a.addSecs(70)));
      e.exec();
    }
    db.commit();
  }

  std::vector<double> load;
  Timeline timeline;
  // Nine loads give a median; the last load's result is the one that is drawn.
  for (int i = 0; i < 9; ++i) {
    QElapsedTimer t;
    t.start();
    timeline = Timeline::load("bench", midnight, midnight.addDays(1));
    load.push_back(t.nsecsElapsed() / 1e6);
  }
  std::printf("catalog: %lld segments, %lld gaps, %lld alarms\n",
              qint64(timeline.segments().size()), qint64(timeline.gaps().size()),
              qint64(timeline.alarms().size()));
  std::printf("read the day from the catalog: %.2f ms (median of %zu)\n", median(load),
              load.size());

  QImage image(977, 160, QImage::Format_RGB32);
  const qint64 from = midnight.toMSecsSinceEpoch();
  // Both marks are in ms after midnight: 43,200,000 is noon, and the pair spans
  // 40,000,000–41,000,000, about 11:06:40 to 11:23:20.
  const TimelineMarks marks{from + 43'200'000,
                            std::make_pair(from + 40'000'000, from + 41'000'000)};
  struct View {
    const char* name;
    qint64 a, b;
  } views[] = {{"whole day", from, from + 86'400'000},
               {"one hour", from + 36'000'000, from + 39'600'000},
               {"one minute", from + 43'200'000, from + 43'260'000}};
  for (const View& v : views) {
    std::vector<double> runs;
    for (int i = 0; i < 50; ++i) {
      QElapsedTimer t;
      t.start();
      // A painter is opened and ended inside the timed part, so its setup counts as part of each
      // drawing.
      QPainter p(&image);
      paintTimeline(p, image.rect(), timeline, v.a, v.b, marks);
      p.end();
      runs.push_back(t.nsecsElapsed() / 1e6);
    }
    const double ms = median(runs);
    std::printf("draw %-10s: %.2f ms (median of %zu), %.3f of the %.0f ms budget\n", v.name, ms,
                runs.size(), ms / kBudgetMs, kBudgetMs);
  }
  // With a path argument, the picture left from the last view (one minute) is saved for
  // inspection.
  if (argc > 1) image.save(QString::fromLocal8Bit(argv[1]));
  QSqlDatabase::removeDatabase("bench");
  return 0;
}
