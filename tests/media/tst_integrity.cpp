// The integrity check of a real station: files cataloged through its own writer (hashed there,
// into a real SQLite catalog), changed on disk, found by the periodic round.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "core/alarms.h"
#include "core/catalogwriter.h"
#include "core/inifile.h"
#include "core/opslog.h"
#include "station/alarmdesk.h"
#include "station/continuity.h"
#include "station/events.h"
#include "station/integrity.h"
#include "station/ledgerrows.h"
#include "station/station.h"

using namespace quorvi;

namespace {

// The ways a test alters a cataloged file on disk; None changes nothing and is the control case,
// for which no alarm may be raised.
enum class Change { None, Truncate, Grow, SameSizeOtherBytes, Delete };

// Members are destroyed in reverse order, so the station and its open catalog go before the
// temporary folder that holds system.ini, data.db and the recordings is removed.
struct StationKit {
  QTemporaryDir dir;
  std::unique_ptr<Station> station;
  QList<StationEvent> events;

  // A null period leaves the key out of system.ini, which the "ausente" case relies on; any other
  // string, numeric or not, is written unchanged so the station's own parsing decides.
  explicit StationKit(const QString& period) {
    IniFile ini(dir.filePath("system.ini"));
    if (!period.isNull()) ini.WriteString("INTEGRIDADE", "intervalo_minutos", period);
    Station::Options o;
    o.settingsDir = dir.path() + "/";
    o.recordingsDir = dir.filePath("rec");
    o.store = CatalogStore::sqlite(dir.filePath("data.db"));
    station = std::make_unique<Station>(std::move(o));
    // Connected only after the Station is built, so events published by its constructor are not
    // collected; readSettings runs later in each test, and its status events are caught.
    QObject::connect(station.get(), &Station::published,
                     [this](const StationEvent& e) { events.append(e); });
  }
  QString catalog() const { return dir.filePath("data.db"); }
  // Rereads the whole log file on each call and keeps the detail of entries with the given action,
  // which lets QTRY polls see lines written since the last call.
  QStringList logLines(const QString& action) const {
    QStringList lines;
    for (const OperationEntry& e : OperationsLog::read(dir.filePath("operacoes.log")))
      if (e.action == action) lines << e.detail;
    return lines;
  }
  // Opens its own connection named "peek" beside the station's and returns -1 when the catalog
  // does not open or the query yields no row.
  int rows(const QString& sql) const {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "peek");
    db.setDatabaseName(catalog());
    int n = -1;
    if (db.open()) {
      QSqlQuery q(sql, db);
      if (q.next()) n = q.value(0).toInt();
    }
    // The handle is dropped before removeDatabase, because Qt warns when a connection is removed
    // while a QSqlDatabase still refers to it.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("peek");
    return n;
  }
};

// A file of some bytes cataloged as a closed segment of today.
QString catalogFile(StationKit& kit, const QString& name, int bytes) {
  // The day folder under rec follows the yyyy/MM/dd layout of today's date.
  const QString day = kit.dir.filePath("rec/" + QDate::currentDate().toString("yyyy/MM/dd"));
  QDir().mkpath(day);
  const QString path = QDir(day).filePath(name);
  QFile f(path);
  // An empty path comes back on failure, so later checks on the file fail instead of testing some
  // other file.
  if (!f.open(QIODevice::WriteOnly)) return {};
  QByteArray data(bytes, '\0');
  // The bytes depend on position and on the name's length, so the three files differ in content as
  // well as in size.
  for (int i = 0; i < bytes; ++i) data[i] = char((i * 131 + name.size()) & 0xff);
  f.write(data);
  f.close();
  TSegmentInfo measured;
  measured.inicio = QDateTime::currentDateTime().addSecs(-60);
  measured.fim = measured.inicio.addSecs(60);
  // The row goes through the station's own writer, which is where the hash is taken; the test then
  // waits for sha256 to be filled.
  kit.station->catalogWriter().write(clipRow(
      measured.inicio, measured.fim, path, {"CANAL1", "Teste"}, SegmentState::Complete, measured));
  return path;
}

// Returns false when the change could not be made, so a round is never run on a file that was
// meant to change but did not.
bool change(const QString& path, Change how) {
  QFile f(path);
  switch (how) {
    case Change::None:
      return true;
    case Change::Delete:
      return f.remove();
    case Change::Truncate:
      // Halves the size in place, e.g. the 200000-byte target becomes 100000 bytes.
      return f.resize(f.size() / 2);
    case Change::Grow:
      return f.open(QIODevice::Append) && f.write("mais bytes no fim") > 0;
    case Change::SameSizeOtherBytes:
      // In place, the size kept: only the hash can tell.
      return f.open(QIODevice::ReadWrite) && f.seek(1000) && f.write("XXXX") == 4;
  }
  // Reached only by a value outside the enum.
  return false;
}

// The spy exists before checkNow, so even a round that finishes at once is caught; false means the
// round was refused or did not finish within 20 s, and the counts come from the first emission's
// two arguments.
bool roundRuns(Station& station, int* checked = nullptr, int* mismatches = nullptr) {
  QSignalSpy done(&station.integrity(), &Integrity::roundFinished);
  if (!station.integrity().checkNow()) return false;
  if (!done.wait(20000)) return false;
  if (checked) *checked = done[0][0].toInt();
  if (mismatches) *mismatches = done[0][1].toInt();
  return true;
}

}  // namespace

class TstIntegrity : public QObject {
  Q_OBJECT
 private slots:
  void changedFileRaisesOnce_data();
  void changedFileRaisesOnce();
  void period_data();
  void period();
};

void TstIntegrity::changedFileRaisesOnce_data() {
  QTest::addColumn<int>("how");
  QTest::addColumn<QString>("said");  // what the log line says of it; empty: no line
  QTest::newRow("truncado no lugar") << int(Change::Truncate) << "Tamanho alterado";
  QTest::newRow("crescido") << int(Change::Grow) << "Tamanho alterado";
  QTest::newRow("mesmo tamanho, outros bytes")
      << int(Change::SameSizeOtherBytes) << "Conteúdo alterado";
  QTest::newRow("apagado") << int(Change::Delete) << "não existe mais";
  QTest::newRow("intocado") << int(Change::None) << QString();
}

// Each case changes one of three cataloged files; the round after finds it (and only it), says
// what differs in one alarm row and one log line, and the rounds after that raise nothing new
// as long as the file stays as it is.
void TstIntegrity::changedFileRaisesOnce() {
  QFETCH(int, how);
  QFETCH(QString, said);
  StationKit kit("0");  // no timer: the rounds run when the test says
  Station& station = *kit.station;
  // Settings are read before start, so the "0" period is in force when the station starts.
  station.readSettings();
  station.start();
  QTRY_VERIFY_WITH_TIMEOUT(!station.continuity().recovering(), 20000);
  const QString steady = catalogFile(kit, "antes.asf", 300000);
  const QString target = catalogFile(kit, "alvo.asf", 200000);
  const QString late = catalogFile(kit, "depois.asf", 100000);
  // Hashing happens after the write returns, so the test polls until all three rows have a hash.
  QTRY_COMPARE_WITH_TIMEOUT(kit.rows("SELECT COUNT(*) FROM segmentos WHERE sha256 IS NOT NULL"), 3,
                            20000);

  int checked = 0, mismatches = -1;
  // A baseline round: every file checked and none different, so later mismatches come only from
  // the change.
  QVERIFY(roundRuns(station, &checked, &mismatches));
  QCOMPARE(checked, 3);
  QCOMPARE(mismatches, 0);

  QVERIFY(change(target, Change(how)));
  QVERIFY(roundRuns(station, &checked, &mismatches));
  // Mismatches are counted in each round while the file stays changed, yet only one log line and
  // one row are expected below, so counting is separate from raising.
  QCOMPARE(mismatches, said.isEmpty() ? 0 : 1);
  QVERIFY(roundRuns(station, &checked, &mismatches));  // the same change, not raised again
  QCOMPARE(mismatches, said.isEmpty() ? 0 : 1);

  const int expected = said.isEmpty() ? 0 : 1;
  QTRY_COMPARE_WITH_TIMEOUT(kit.logLines("Alarme").size(), expected, 10000);
  // Counts only integrity rows whose fim is set.
  QTRY_COMPARE_WITH_TIMEOUT(
      kit.rows("SELECT COUNT(*) FROM eventos WHERE tipo = 'integridade' AND fim IS NOT NULL"),
      expected, 10000);
  if (!said.isEmpty()) {
    const QString line = kit.logLines("Alarme").value(0);
    QVERIFY2(line.startsWith("Arquivo alterado; "), qPrintable(line));
    QVERIFY2(line.contains(target) && line.contains(said), qPrintable(line));
    QVERIFY(!line.contains(steady) && !line.contains(late));
    const AlarmsChanged alarms = station.alarms().snapshot();
    QCOMPARE(alarms.today.size(), 1);
    QCOMPARE(alarms.today[0].kind, AlarmKind::Integrity);
  }
  // Changed again: a new change, raised again.
  if (Change(how) == Change::Truncate) {
    // Truncating again halves 100000 bytes to 50000, a size other than the one already raised, so
    // a second log line must follow.
    QVERIFY(change(target, Change::Truncate));
    QVERIFY(roundRuns(station));
    QTRY_COMPARE_WITH_TIMEOUT(kit.logLines("Alarme").size(), 2, 10000);
  }
}

void TstIntegrity::period_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<int>("minutes");
  QTest::addColumn<bool>("refused");
  // Each refused value falls back to 60 minutes; "0" is accepted and means no periodic round.
  QTest::newRow("ausente") << QString() << 60 << false;
  QTest::newRow("desligado") << "0" << 0 << false;
  QTest::newRow("15") << "15" << 15 << false;
  QTest::newRow("texto") << "uma hora" << 60 << true;
  QTest::newRow("negativo") << "-5" << 60 << true;
  QTest::newRow("fração") << "1.5" << 60 << true;
  QTest::newRow("mais de uma semana") << "20000" << 60 << true;
}

// A wrong period keeps checking hourly and says so, naming the key.
void TstIntegrity::period() {
  QFETCH(QString, value);
  QFETCH(int, minutes);
  QFETCH(bool, refused);
  StationKit kit(value);
  kit.station->readSettings();
  QCOMPARE(kit.station->integrity().periodMinutes(), minutes);
  QString shown;
  // If several status events come from integridade_config, the last one is the one checked.
  for (const StationEvent& e : kit.events)
    if (const auto* s = std::get_if<StatusChanged>(&e); s && s->source == "integridade_config")
      shown = s->text;
  QCOMPARE(shown.startsWith("[INTEGRIDADE] intervalo_minutos: valor inválido"), refused);
  // The refusal must quote the value that was written.
  if (refused) QVERIFY2(shown.contains(value), qPrintable(shown));
}

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  TstIntegrity test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_integrity.moc"
