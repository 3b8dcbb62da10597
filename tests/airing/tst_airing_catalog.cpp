// The pieces' and airings' tables on both stores, the airing report (CSV and PDF) and the
// planned schedule's verdicts.
#include <QSqlDatabase>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>
#include <random>

#include "../pgserver/teststore.h"
#include "airing/piecelibrary.h"
#include "airing/report.h"
#include "airingcorpus.h"
#include "core/catalogschema.h"

using namespace quorvi::airing;

// Each test gets a fresh catalog from init() and loses its connection in cleanup(). Whether the
// store is a server is recorded in server_ because some results differ by store kind.
class TestAiringCatalog : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void piecesAndAirings();
  void planVerdicts();
  void reportFiles();

 private:
  // The named connection is added in init() and removed in cleanup().
  QSqlDatabase db() const { return QSqlDatabase::database(QStringLiteral("airing")); }
  qint64 airing(qint64 piece, const QString& station, const QDateTime& start, double seconds,
                double aired);

  TestStore store_;
  QTemporaryDir dir_;
  QString sound_;
  bool server_ = false;
};

// Six seconds of 60 tone bursts, each 2000 samples (125 ms) at 200 to 3199 Hz. Starts are below
// size - 4000, so every burst fits, and overlapping bursts add.
void TestAiringCatalog::initTestCase() {
  store_.startServer();
  // Tone bursts at random pitches and times: plenty to fingerprint, no tools needed.
  std::mt19937 rng(5);
  airingcorpus::Sound s(size_t(airingcorpus::kRate) * 6, 0.f);
  for (int burst = 0; burst < 60; ++burst) {
    const size_t at = rng() % (s.size() - 4000);
    const double f = 200 + rng() % 3000;
    for (size_t i = 0; i < 2000; ++i)
      s[at + i] += float(0.2 * std::sin(2 * M_PI * f * double(i) / airingcorpus::kRate));
  }
  sound_ = dir_.filePath(QStringLiteral("peca.wav"));
  QVERIFY(airingcorpus::writeWav(sound_, s));
}

void TestAiringCatalog::init() {
  // Any data.db left in the temporary directory from an earlier test is removed so a file catalog
  // starts empty.
  QDir::setCurrent(dir_.path());
  QFile::remove(QStringLiteral("data.db"));
  const quorvi::CatalogStore store = store_.fresh(QStringLiteral("canal1"));
  server_ = store.server;
  QSqlDatabase db = quorvi::addCatalogConnection(store, QStringLiteral("airing"), 5000);
  QVERIFY2(db.open(), qPrintable(db.lastError().text()));
  quorvi::prepareCatalog(db);
}

void TestAiringCatalog::cleanup() {
  { db().close(); }
  QSqlDatabase::removeDatabase(QStringLiteral("airing"));
}

// Adds one airing lasting seconds from start, with score 42.26, which the readback expects as
// 42.3. It returns 0 and logs the error on failure.
qint64 TestAiringCatalog::airing(qint64 piece, const QString& station, const QDateTime& start,
                                 double seconds, double aired) {
  AiringRecord a;
  a.idPeca = piece;
  a.estacao = station;
  a.canal = QStringLiteral("1");
  a.inicio = start;
  a.fim = start.addMSecs(qint64(seconds * 1000));
  a.veiculado = aired;
  a.pontuacao = 42.26;
  QString error;
  QSqlDatabase d = db();
  const qint64 id = addAiring(d, a, &error);
  if (!id) qWarning("%s", qPrintable(error));
  return id;
}

// A piece is kept with its fingerprint and found again in the library; the same piece twice
// is refused; airings are kept to a tenth of a second and read back by campaign and station.
void TestAiringCatalog::piecesAndAirings() {
  QSqlDatabase d = db();
  QVERIFY(d.record(QStringLiteral("veiculacoes")).contains(QStringLiteral("veiculado")));
  // Only a server store has a station column.
  QCOMPARE(d.record(QStringLiteral("veiculacoes")).contains(QStringLiteral("estacao")), server_);
  PieceFingerprint fp;
  QString error;
  QVERIFY2(fingerprintFile(sound_, &fp, &error), qPrintable(error));
  QVERIFY(std::fabs(fp.seconds - 6.0) < 0.01);
  PieceRecord piece{0,
                    QStringLiteral("Padaria Pão Quente"),
                    QStringLiteral("Verão"),
                    QStringLiteral("Pão 15s"),
                    sound_,
                    0};
  const qint64 id = addPiece(d, piece, fp, QStringLiteral("canal1"), &error);
  QVERIFY2(id > 0, qPrintable(error));
  // Adding the same piece a second time returns id 0 and an error saying it is already in the
  // library.
  QCOMPARE(addPiece(d, piece, fp, QStringLiteral("canal1"), &error), qint64(0));
  QVERIFY2(error.contains(QStringLiteral("já está na biblioteca")), qPrintable(error));
  std::vector<PieceRecord> pieces;
  const auto index = loadLibrary(d, &pieces, &error);
  QVERIFY2(index, qPrintable(error));
  QCOMPARE(pieces.size(), size_t(1));
  QCOMPARE(pieces[0].peca, QStringLiteral("Pão 15s"));
  QCOMPARE(index->size(), 1);
  // More than 30 landmarks, that is more than 5 per second of the 6 s sound.
  QVERIFY(index->landmarkCount() > 6 * 5);

  const QDateTime start(QDate(2026, 12, 13), QTime(14, 2, 10, 249));
  QVERIFY(airing(id, QStringLiteral("canal1"), start, 6.0, 1.0));
  QVERIFY(airing(id, QStringLiteral("canal2"), start.addSecs(60), 3.0, 0.5));
  QVERIFY(airing(id, QStringLiteral("canal1"), start.addDays(2), 6.0, 1.0));  // out of range
  ReportQuery q;
  q.from = q.to = QDate(2026, 12, 13);
  q.by = ReportQuery::By::Campaign;
  q.value = QStringLiteral("Verão");
  std::vector<ReportLine> lines;
  QVERIFY2(readAirings(d, q, &lines, &error), qPrintable(error));
  QCOMPARE(lines.size(), size_t(2));
  // The .249 s start comes back as .200, kept to a tenth of a second.
  QCOMPARE(lines[0].inicio, QDateTime(QDate(2026, 12, 13), QTime(14, 2, 10, 200)));
  QCOMPARE(lines[0].secundagem(), 6.0);
  QCOMPARE(lines[0].pontuacao, 42.3);
  QCOMPARE(lines[1].veiculado, 0.5);
  q.stations = {QStringLiteral("canal2")};
  QVERIFY(readAirings(d, q, &lines, &error));
  // A station filter narrows the result only on a server store.
  QCOMPARE(lines.size(), server_ ? size_t(1) : size_t(2));  // a file catalog has one station
  q.value = QStringLiteral("Inverno");
  QVERIFY(readAirings(d, q, &lines, &error));
  QCOMPARE(lines.size(), size_t(0));
}

void TestAiringCatalog::planVerdicts() {
  const QDateTime t(QDate(2026, 12, 13), QTime(20, 0));
  auto line = [](const QString& peca, const QDateTime& inicio, double seconds, double aired) {
    ReportLine l;
    l.peca = peca;
    l.canal = QStringLiteral("1");
    l.inicio = inicio;
    l.fim = inicio.addMSecs(qint64(seconds * 1000));
    l.veiculado = aired;
    return l;
  };
  const std::vector<ReportLine> lines{
      line(QStringLiteral("A"), t.addSecs(20), 30, 1.0),     // on time
      line(QStringLiteral("B"), t.addSecs(600), 30, 1.0),    // ten minutes late
      line(QStringLiteral("C"), t.addSecs(-10), 12, 0.4),    // cut short
      line(QStringLiteral("A"), t.addSecs(7200), 30, 1.0)};  // another A, not planned
  QFile file(dir_.filePath(QStringLiteral("plano.csv")));
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(
      "peca;inicio;estacao;canal\n"
      "A;13/12/2026 20:00;;1\n"
      "B;2026-12-13 20:00:00\n"
      "C;13/12/2026 20:00\n"
      "D;13/12/2026 20:00\n"
      "A;13/12/2026 21:00\n"
      "sem data\n");
  file.close();
  std::vector<PlannedAiring> plan;
  QStringList problems;
  QVERIFY(readPlan(file.fileName(), &plan, &problems));
  QCOMPARE(plan.size(), size_t(5));
  QCOMPARE(problems.size(), 1);
  QVERIFY(problems[0].startsWith(QStringLiteral("linha 7")));
  const auto checks = checkPlan(plan, lines);
  QStringList verdicts;
  for (const PlanCheck& c : checks) verdicts << verdictText(c.verdict);
  // The second A (21:00) is not the 22:00 airing: that is beyond the hour allowed.
  QCOMPARE(verdicts, QStringList({QStringLiteral("conforme"), QStringLiteral("atrasada"),
                                  QStringLiteral("incompleta"), QStringLiteral("não veiculada"),
                                  QStringLiteral("atrasada")}));
  // B aired exactly 600 s after its planned time.
  QCOMPARE(checks[1].delaySeconds, 600.0);
  // The fifth planned line is paired with the fourth airing line, the later A.
  QCOMPARE(checks[4].airing, 3);
}

void TestAiringCatalog::reportFiles() {
  ReportTitle title;
  title.query.from = title.query.to = QDate(2026, 12, 13);
  title.query.by = ReportQuery::By::Advertiser;
  title.query.value = QStringLiteral("Padaria Pão Quente");
  title.generated = QStringLiteral("Quorvi, 13/12/2026 23:00");
  ReportLine l;
  l.estacao = QStringLiteral("canal1");
  l.canal = QStringLiteral("1");
  l.anunciante = title.query.value;
  l.campanha = QStringLiteral("Verão; 2026");
  l.peca = QStringLiteral("Pão 15s");
  l.inicio = QDateTime(QDate(2026, 12, 13), QTime(14, 2, 10, 200));
  l.fim = l.inicio.addMSecs(14900);
  l.duracao = 15;
  l.veiculado = 0.993;
  l.pontuacao = 42.3;
  PlanCheck c;
  c.planned.line = 2;
  c.planned.peca = l.peca;
  c.planned.previsto = l.inicio.addSecs(-5);
  c.verdict = Verdict::AsPlanned;
  c.airing = 0;
  c.delaySeconds = 5.2;
  QString error;
  const QString csv = dir_.filePath(QStringLiteral("relatorio.csv"));
  // The plan check is written alongside the airing line in the same CSV.
  QVERIFY2(writeReportCsv(csv, title, {l}, {c}, &error), qPrintable(error));
  QFile f(csv);
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QStringList rows = QString::fromUtf8(f.readAll()).split(u'\n');
  QVERIFY(
      rows[0].startsWith(QStringLiteral("Relatório de veiculação;anunciante Padaria Pão Quente")));
  QCOMPARE(rows[1].split(u';').size(), 13);
  // Fields are separated by semicolons and use decimal commas. A field holding a semicolon is
  // quoted. The aired fraction 0.993 prints as 99, and the 14.9 s span ends at 14:02:25.1.
  QCOMPARE(rows[2], QStringLiteral("canal1;1;Padaria Pão Quente;\"Verão; 2026\";Pão 15s;13/12/2026;"
                                   "14:02:10.2;14:02:25.1;14,9;15,0;99;42,3;"));
  QVERIFY(
      rows.contains(QStringLiteral("2;Pão 15s;;;13/12/2026 14:02:05;conforme;"
                                   "13/12/2026 14:02:10.2;5,2;99")));
  const QString pdf = dir_.filePath(QStringLiteral("relatorio.pdf"));
  QVERIFY2(writeReportPdf(pdf, title, {l}, {c}, &error), qPrintable(error));
  QFile p(pdf);
  QVERIFY(p.open(QIODevice::ReadOnly));
  const QByteArray bytes = p.readAll();
  // Only the PDF signature and a minimum size are checked, not the page content.
  QVERIFY(bytes.startsWith("%PDF"));
  QVERIFY(bytes.size() > 2000);
}

QTEST_MAIN(TestAiringCatalog)
#include "tst_airing_catalog.moc"
