/*
 * Exercises OperationsLog end to end: each test builds a log on a temporary path, appends inside a
 * scope so that destroying the log finishes the writing, then reads the result back through
 * OperationsLog::read or lastEntry, or as raw bytes. A TickingClock makes every stamp strictly
 * later than the one before, so stamp order can stand for call order even across threads and
 * rotations. The cases cover rotation and its size limit, the escaping of anything that could
 * break or hide a line, the per-day filter, a single signal on write failure, the copy sent to a
 * journal stream on standard error, and settingsChanges, which names a changed secret without
 * showing its value.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <thread>

#include "core/opslog.h"

using namespace quorvi;

namespace {

// A clock that moves one millisecond a call: the order of the stamps is the order of the calls.
struct TickingClock {
  explicit TickingClock(QDateTime from) : start(std::move(from)) {}
  QDateTime start;
  // The counter is shared, not copied, so every function handed out by fn() draws from one count;
  // fetch_add keeps each value distinct even when threads call at once.
  std::shared_ptr<std::atomic<qint64>> ticks = std::make_shared<std::atomic<qint64>>(0);
  std::function<QDateTime()> fn() const {
    // Captures by value so the function outlives the TickingClock; three calls from kMorning give
    // 09:00:00.000, 09:00:00.001 and 09:00:00.002.
    return [start = start, ticks = ticks] { return start.addMSecs(ticks->fetch_add(1)); };
  }
};

const QDateTime kMorning(QDate(2026, 3, 14), QTime(9, 0));

}  // namespace

class OpsLogTest : public QObject {
  Q_OBJECT

 private slots:
  void appendsFromManyThreadsKeepTheirOrderAcrossRotation();
  void rotationKeepsTheNewestLines();
  void nothingIsLostWhenDestroyedRightAfterAppends();
  void fieldsRoundTripAndDaysFilter();
  void anyTextStaysOneEntryOnOneLine_data();
  void anyTextStaysOneEntryOnOneLine();
  void writeFailureIsReportedOnceAndNeverBlocks();
  void linesGoToTheJournalWhenStandardErrorIsIt();
  void settingsChangesNeverShowASecret_data();
  void settingsChangesNeverShowASecret();
};

void OpsLogTest::appendsFromManyThreadsKeepTheirOrderAcrossRotation() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("operacoes.log"));
  constexpr int kThreads = 4, kEach = 1500;
  TickingClock clock(kMorning);
  {
    // A 16 KiB limit against 6000 appends forces many rotations while the four threads are still
    // writing; 100 copies keep every line, so none can be lost to pruning.
    OperationsLog log({path, clock.fn(), QStringLiteral("operador"), 16 * 1024, 100, false});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEach; ++i)
          log.append(QStringLiteral("Rec"), QStringLiteral("%1 %2").arg(t).arg(i));
      });
    for (auto& thread : threads) thread.join();
  }
  // A fifth copy means the file was rotated at least five times during the run.
  QVERIFY(QFile::exists(path + QStringLiteral(".5")));  // it did rotate, several times
  // Reading with the same number of copies gathers all the rotated files, and the loop below
  // expects them in append order, oldest first.
  const QList<OperationEntry> entries = OperationsLog::read(path, {}, 100);
  QCOMPARE(entries.size(), kThreads * kEach);
  QList<int> next(kThreads, 0);
  QString lastWhen;
  for (const OperationEntry& e : entries) {
    // Stamps are compared as text, which the fixed-width date and time form makes sort like time.
    QVERIFY2(e.when > lastWhen, qPrintable(e.when + " after " + lastWhen));
    lastWhen = e.when;
    QCOMPARE(e.user, QStringLiteral("operador"));
    // Each thread's numbers must come back as 0, 1, 2 and so on with no gap or repeat; next[t]
    // holds the one expected from thread t, and with the count above this proves nothing was lost,
    // doubled or reordered.
    const QStringList parts = e.detail.split(u' ');
    const int t = parts[0].toInt();
    QCOMPARE(parts[1].toInt(), next[t]++);
  }
}

void OpsLogTest::rotationKeepsTheNewestLines() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("operacoes.log"));
  constexpr qint64 kMax = 4096;
  constexpr int kLines = 2000;
  TickingClock clock(kMorning);
  {
    // 4096 bytes and 3 copies against 2000 lines means most lines must be dropped, and only the
    // oldest may go.
    OperationsLog log({path, clock.fn(), QStringLiteral("u"), kMax, 3, false});
    for (int i = 0; i < kLines; ++i)
      log.append(QStringLiteral("Clipe excluído"), QString::number(i));
  }
  const QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
  QCOMPARE(files,
           QStringList({"operacoes.log", "operacoes.log.1", "operacoes.log.2", "operacoes.log.3"}));
  for (const QString& f : files) QVERIFY(QFileInfo(dir.filePath(f)).size() <= kMax);
  // What is left is the newest stretch, whole, ending with the last line appended.
  const QList<OperationEntry> entries = OperationsLog::read(path, {}, 3);
  // 3 * 4096 / 80 is 153, so this fails if the kept files were cut down to a few lines instead of
  // being filled.
  QVERIFY(entries.size() > 3 * kMax / 80);
  for (int i = 0; i < entries.size(); ++i)
    QCOMPARE(entries[i].detail.toInt(), kLines - int(entries.size()) + i);
  QCOMPARE(OperationsLog::lastEntry(path, 3)->detail, QString::number(kLines - 1));
  // Right after a rotation the file is empty: the newest entry is in the first copy.
  QFile current(path);
  // Counts the entries in the current file, then empties it to stand for the moment just after a
  // rotation.
  QVERIFY(current.open(QIODevice::ReadWrite));
  const int inCurrent = int(current.readAll().count('\n'));
  QVERIFY(current.resize(0));
  // lastEntry must then fall back to the newest entry of the first copy, the one just before those
  // that were in the current file.
  QCOMPARE(OperationsLog::lastEntry(path, 3)->detail,
           entries[entries.size() - 1 - inCurrent].detail);
}

void OpsLogTest::nothingIsLostWhenDestroyedRightAfterAppends() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("operacoes.log"));
  constexpr int kLines = 20000;
  {
    // A 64 MiB limit rules out rotation; with no clock and no user given, the defaults are used,
    // and destruction must still write all 20001 appends.
    OperationsLog log({path, {}, {}, 64 << 20, 5, false});
    for (int i = 0; i < kLines; ++i) log.append(QStringLiteral("Stop"), QString::number(i));
    log.append(QStringLiteral("Fim do programa"));
  }
  const QList<OperationEntry> entries = OperationsLog::read(path);
  QCOMPARE(entries.size(), kLines + 1);
  QCOMPARE(entries[kLines - 1].detail, QString::number(kLines - 1));
  QCOMPARE(entries.last().action, QStringLiteral("Fim do programa"));
  // An empty user in the options falls back to the login name.
  QCOMPARE(entries.last().user, OperationsLog::loginName());
}

// Details with line breaks, tabs and backslashes stay one line and read back as written; the
// day filter picks the lines of that local day only.
void OpsLogTest::fieldsRoundTripAndDaysFilter() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("operacoes.log"));
  const QString tricky = QStringLiteral("a\nb\tc\\n\r\\ d");
  QDateTime when(QDate(2026, 3, 14), QTime(23, 59, 59, 998));
  {
    // The clock advances the captured time by 1 ms each call and returns it, so the three appends
    // straddle midnight as the side comments show.
    OperationsLog log({path, [&when] { return (when = when.addMSecs(1)); }, {}, 1 << 20, 5, false});
    log.append(QStringLiteral("Exportação"), tricky);                  // 23:59:59.999 on the 14th
    log.append(QStringLiteral("Rec"), QStringLiteral("pela agenda"));  // 00:00:00.000 on the 15th
    log.append(QStringLiteral("Stop"), {});
  }
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = file.readAll().split('\n');
  // Three lines plus the empty piece after the final line break: the line breaks inside the detail
  // were escaped.
  QCOMPARE(lines.size(), 4);  // three lines and the end
  QVERIFY2(lines[0].startsWith("2026-03-14T23:59:59.999"), lines[0].constData());

  // Filtering by the 14th must give only the entry stamped 23:59:59.999, one millisecond before
  // the day changes.
  const QList<OperationEntry> first = OperationsLog::read(path, QDate(2026, 3, 14));
  QCOMPARE(first.size(), 1);
  QCOMPARE(first[0].detail, tricky);
  QCOMPARE(first[0].day(), QDate(2026, 3, 14));
  const QList<OperationEntry> second = OperationsLog::read(path, QDate(2026, 3, 15));
  QCOMPARE(second.size(), 2);
  QCOMPARE(second[0].action, QStringLiteral("Rec"));
  QCOMPARE(second[1].action, QStringLiteral("Stop"));
  QCOMPARE(second[1].detail, QString());
}

void OpsLogTest::anyTextStaysOneEntryOnOneLine_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("written");
  const auto raw = [](const char* s) { return QString::fromUtf8(s); };
  // Each row pairs the text given with how it must appear in the file; the raw strings hold
  // backslashes literally.
  QTest::newRow("tab, line breaks and backslash")
      << QStringLiteral("a\nb\tc\\n\r\\ d") << raw(R"(a\nb\tc\\n\r\\ d)");
  QTest::newRow("an entry forged after a line separator")
      << QStringLiteral(
             "GLOBO\u2028"
             "12:40:00.000  OUTRO  STOP - PELO OPERADOR")
      << raw(R"(GLOBO\u202812:40:00.000  OUTRO  STOP - PELO OPERADOR)");
  QTest::newRow("next line, paragraph separator") << QStringLiteral(
                                                         "a"
                                                         "\u0085"
                                                         "b\u2029"
                                                         "c")
                                                  << raw(R"(a\x85b\u2029c)");
  QTest::newRow("vertical tab, form feed, the information separators")
      << QStringLiteral(
             "a"
             "\v"
             "b"
             "\f"
             "c"
             "\x1c"
             "d"
             "\x1d"
             "e"
             "\x1e"
             "f"
             "\x1f")
      << raw(R"(a\x0bb\x0cc\x1cd\x1de\x1ef\x1f)");
  QTest::newRow("terminal escape sequences") << QStringLiteral(
                                                    "\x1b"
                                                    "[2J"
                                                    "\x1b"
                                                    "]0;x"
                                                    "\x07"
                                                    " "
                                                    "\u009b"
                                                    "31m")
                                             << raw(R"(\x1b[2J\x1b]0;x\x07 \x9b31m)");
  QTest::newRow("NUL and DEL") << (QChar(0) + QStringLiteral("a\x7f")) << raw(R"(\x00a\x7f)");
  QTest::newRow("direction override, zero-width characters") << QStringLiteral(
                                                                    "abc\u202e"
                                                                    "fed\u200b\u2066")
                                                             << raw(R"(abc\u202efed\u200b\u2066)");
  QTest::newRow("a format character beyond the first plane")
      << QString::fromUcs4(U"a\U000E0001b") << raw(R"(a\udb40\udc01b)");
  QTest::newRow("a lone surrogate")
      << (QStringLiteral("a") + QChar(0xd800) + u'b') << raw(R"(a\ud800b)");
  // Backslashes are doubled, so text that merely looks like an escape reads back unchanged.
  QTest::newRow("text that looks like an escape")
      << raw(R"(C:\x41\u2028\)") << raw(R"(C:\\x41\\u2028\\)");
  QTest::newRow("accents and emoji as they are")
      << QStringLiteral("Ção ñ 📺 👩‍👧") << QStringLiteral("Ção ñ 📺 👩\\u200d👧");
}

// Whatever a field holds (a channel name typed on SETUP, a file name), the file gets one line
// per entry in which nothing breaks a line or hides what it says, and reading gives back one
// entry per line with the fields as they were.
void OpsLogTest::anyTextStaysOneEntryOnOneLine() {
  QFETCH(QString, text);
  QFETCH(QString, written);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("operacoes.log"));
  {
    // The text is also the user, so user, action and detail all pass through the same escaping.
    OperationsLog log({path, TickingClock(kMorning).fn(), text, 1 << 20, 5, false});
    log.append(QStringLiteral("Perfil salvo"), text);
    log.append(text, QStringLiteral("pelo operador"));
  }
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QString contents = QString::fromUtf8(file.readAll());
  // Scans every code point of the file: any control character other than tab and line break, any
  // C1 control, line or paragraph separator, format character or surrogate fails the row.
  for (const char32_t c : contents.toUcs4()) {
    const auto kind = QChar::category(c);
    const bool breaks = (c < U' ' && c != U'\t' && c != U'\n') || (c >= 0x7f && c <= 0x9f) ||
                        kind == QChar::Separator_Line || kind == QChar::Separator_Paragraph ||
                        kind == QChar::Other_Format || kind == QChar::Other_Surrogate;
    QVERIFY2(
        !breaks,
        qPrintable(QStringLiteral("U+%1 written as it is").arg(uint(c), 4, 16, QLatin1Char('0'))));
  }
  const QStringList lines = contents.split(u'\n');
  QCOMPARE(lines.size(), 3);  // two lines and the end
  // section from field 1 drops the stamp; the fields are user, action and detail, separated by
  // tabs.
  QCOMPARE(lines[0].section(u'\t', 1), written + QStringLiteral("\tPerfil salvo\t") + written);
  QCOMPARE(lines[1].section(u'\t', 1),
           written + u'\t' + written + QStringLiteral("\tpelo operador"));

  const QList<OperationEntry> entries = OperationsLog::read(path);
  QCOMPARE(entries.size(), 2);
  QCOMPARE(entries[0].user, text);
  QCOMPARE(entries[0].detail, text);
  QCOMPARE(entries[1].action, text);
  QCOMPARE(OperationsLog::lastEntry(path)->action, text);
}

void OpsLogTest::writeFailureIsReportedOnceAndNeverBlocks() {
  QTemporaryDir dir;
  // The parent folder does not exist, so every write fails.
  const QString path = dir.filePath(QStringLiteral("não existe/operacoes.log"));
  std::unique_ptr<OperationsLog> log(new OperationsLog({path, {}, {}, 1 << 20, 5, false}));
  QSignalSpy spy(log.get(), &OperationsLog::writeStateChanged);
  for (int i = 0; i < 100; ++i) log->append(QStringLiteral("Rec"));
  // Destroying the log before reading the spy means the writer can emit no more while the count is
  // checked.
  log.reset();  // the writer is done: the spy is read on this thread only
  // A hundred failing appends give one signal, whose text names the path.
  QCOMPARE(spy.size(), 1);
  QVERIFY2(spy[0][0].toString().contains(path), qPrintable(spy[0][0].toString()));
}

// Standard error made a file that JOURNAL_STREAM names, as systemd hands a unit its journal
// stream: every line goes there too, marked as information.
void OpsLogTest::linesGoToTheJournalWhenStandardErrorIsIt() {
  QTemporaryDir dir;
  const QString journal = dir.filePath(QStringLiteral("journal"));
  // Keeps a copy of standard error so it can be put back after the test.
  const int saved = ::dup(STDERR_FILENO);
  QFile stream(journal);
  QVERIFY(stream.open(QIODevice::WriteOnly));
  QVERIFY(::dup2(stream.handle(), STDERR_FILENO) >= 0);
  struct stat st {};
  ::fstat(STDERR_FILENO, &st);
  const QByteArray invocation = qgetenv("INVOCATION_ID");
  // INVOCATION_ID is cleared for the test and restored afterwards.
  qunsetenv("INVOCATION_ID");
  qputenv("JOURNAL_STREAM",
          QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)));
  const bool detected = OperationsLog::runBySystemd();
  {
    OperationsLog log({dir.filePath(QStringLiteral("operacoes.log")), {}, QStringLiteral("op")});
    log.append(QStringLiteral("Rec"), QStringLiteral("pela agenda"));
    log.append(QStringLiteral("Stop"), QStringLiteral("linha\nnova"));
  }
  // The environment and standard error are restored before any check, since a failing QVERIFY
  // returns at once and would leave them changed.
  qunsetenv("JOURNAL_STREAM");
  if (!invocation.isNull()) qputenv("INVOCATION_ID", invocation);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  stream.close();
  QVERIFY(detected);
  // With JOURNAL_STREAM gone and no INVOCATION_ID, detection must now fail.
  if (invocation.isNull()) QVERIFY(!OperationsLog::runBySystemd());  // stderr is not the journal

  QFile written(journal);
  QVERIFY(written.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = written.readAll().split('\n');
  // Two lines plus the empty piece after the last line break.
  QCOMPARE(lines.size(), 3);
  // <6> is the syslog informational priority; the line ends with the same tab-separated fields the
  // log file gets.
  QVERIFY2(lines[0].startsWith("<6>") && lines[0].endsWith("\top\tRec\tpela agenda"),
           lines[0].constData());
  // The line break in the detail is escaped here too, so one entry stays one journal line.
  QVERIFY2(lines[1].startsWith("<6>") && lines[1].endsWith("\tStop\tlinha\\nnova"),
           lines[1].constData());
}

void OpsLogTest::settingsChangesNeverShowASecret_data() {
  using Map = QMap<QString, QString>;
  QTest::addColumn<Map>("before");
  QTest::addColumn<Map>("after");
  QTest::addColumn<QString>("expected");
  // Identical maps give an empty string.
  QTest::newRow("nothing changed")
      << Map{{"duracao", "60"}, {"streaming_password", "s3nh4"}}
      << Map{{"duracao", "60"}, {"streaming_password", "s3nh4"}} << QString();
  // A changed value shows old and new quoted, an unchanged key is left out, and a password key is
  // only said to be changed.
  QTest::newRow("values and a password")
      << Map{{"duracao", "3600"}, {"streaming_password", "antiga"}, {"descritor", "a"}}
      << Map{{"duracao", "60"}, {"streaming_password", "s3nh4"}, {"descritor", "a"}}
      << QStringLiteral("duracao: \"3600\" → \"60\"; streaming_password alterada");
  // A key missing before shows as ausente; a key like SENHA is treated as a secret whatever its
  // case.
  QTest::newRow("new keys") << Map{} << Map{{"SENHA", "s3nh4"}, {"caminho", "/gravações"}}
                            << QStringLiteral("caminho: ausente → \"/gravações\"; SENHA alterada");
  QTest::newRow("viewers' password and address")
      << Map{{"streaming_endereco", ""}}
      << Map{{"streaming_endereco", "192.168.0.10"}, {"streaming_senha_espectador", "v3r"}}
      << QStringLiteral(
             "streaming_endereco: \"\" → \"192.168.0.10\"; "
             "streaming_senha_espectador alterada");
}

void OpsLogTest::settingsChangesNeverShowASecret() {
  using Map = QMap<QString, QString>;
  QFETCH(Map, before);
  QFETCH(Map, after);
  QFETCH(QString, expected);
  const QString text = settingsChanges(before, after);
  QCOMPARE(text, expected);
  // Neither old nor new secret value may appear anywhere in the text.
  QVERIFY(!text.contains(QStringLiteral("s3nh4")) && !text.contains(QStringLiteral("antiga")));
}

QTEST_GUILESS_MAIN(OpsLogTest)
#include "tst_opslog.moc"
