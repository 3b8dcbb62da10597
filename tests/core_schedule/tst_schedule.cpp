/*
 * Drives Scheduler, which turns a table of daily time slots into actions that select a channel,
 * save it, show the recording tab, and start or stop a recording. The helpers turn short clock
 * texts into moments on kDay and parse "start-end chN" rows into ScheduleSlot lists. They also
 * turn actions, state and the pending start back into text, so each case can be compared as words.
 * Each case calls setSlots, then setAutomatic to switch the mode on at a given moment, then tick
 * at increasing moments. Each call returns a ScheduleUpdate carrying banner text, actions and the
 * grid row to select. FakeWindow replays those actions the way the window would. This lets the
 * multi-day test check which channel each recording used and when it stopped. The remaining tests
 * cover picker defaults, end correction, countdown text and conversion of stored rows.
 */
#include <QtTest>

#include "core/error.h"
#include "core/schedule.h"

using namespace quorvi;

namespace {

// Every moment is taken relative to this day, so "+1" is the following day and "-1" the one
// before.
const QDate kDay(2017, 3, 20);

QTime timeOf(const QString& text) {
  // Text longer than eight characters carries milliseconds: "09:59:59.500" has twelve. A short
  // "10:00" fails the seconds format and falls back to "HH:mm".
  const QTime t = QTime::fromString(text, text.size() > 8 ? "HH:mm:ss.zzz" : "HH:mm:ss");
  return t.isValid() ? t : QTime::fromString(text, "HH:mm");
}

// "10:00:00", "+1 00:04:59.500" (the next day), "-1 09:59:59.500"; UTC keeps the machine's
// clock changes out of the tests.
QDateTime moment(const QString& text) {
  // The day offset is the first space-separated word: "+1" gives 1 and "-1" gives -1.
  int days = 0;
  QString time = text;
  if (text.startsWith('+') || text.startsWith('-')) {
    days = text.section(' ', 0, 0).toInt();
    time = text.section(' ', 1);
  }
  return QDateTime(kDay.addDays(days), timeOf(time), Qt::UTC);
}

// "10:00-11:00 ch2; 09:00-09:30 ch3", in table order.
QList<ScheduleSlot> slotsOf(const QString& text) {
  // Each row needs exactly one space between times and channel. mid(2) drops the two leading
  // letters, so "ch2" gives channel 2. Rows are not checked.
  QList<ScheduleSlot> list;
  for (const QString& row : text.split(';', Qt::SkipEmptyParts)) {
    const QStringList parts = row.trimmed().split(' ');
    const QStringList times = parts[0].split('-');
    list.append({timeOf(times[0]), timeOf(times[1]), parts[1].mid(2).toInt()});
  }
  return list;
}

// Actions are joined in the order given, so comparing "channel 2, save, show rec, rec" also checks
// their order.
QString describe(const QList<ScheduleAction>& actions) {
  QStringList words;
  for (const ScheduleAction& a : actions) {
    switch (a.kind) {
      case ScheduleAction::Kind::SelectChannel:
        words << QStringLiteral("channel %1").arg(a.channel);
        break;
      case ScheduleAction::Kind::SaveProfile:
        words << "save";
        break;
      case ScheduleAction::Kind::ShowRecTab:
        words << "show rec";
        break;
      case ScheduleAction::Kind::Rec:
        words << "rec";
        break;
      case ScheduleAction::Kind::Stop:
        words << "stop";
        break;
    }
  }
  return words.join(", ");
}

// The final return only handles a value outside the listed states.
QString describe(ScheduleState state) {
  switch (state) {
    case ScheduleState::Idle:
      return "idle";
    case ScheduleState::Waiting:
      return "waiting";
    case ScheduleState::Recording:
      return "recording";
  }
  return {};
}

// "+1 10:00:00" relative to kDay, or "" when nothing is pending.
QString describePending(const Scheduler& s) {
  // An invalid start means no slot is pending, which gives the empty string.
  const QDateTime start = s.pendingStart();
  if (!start.isValid()) return {};
  const qint64 days = kDay.daysTo(start.date());
  const QString time = start.time().toString("HH:mm:ss");
  // A start on kDay + 1 at 10:00 gives "+1 10:00:00". A negative day count brings its own minus
  // sign, giving "-1 10:00:00".
  return days == 0 ? time : QStringLiteral("%1%2 %3").arg(days > 0 ? "+" : "").arg(days).arg(time);
}

// The window's side of the actions, reduced to what decides which channel gets recorded.
struct FakeWindow {
  // The channel passes down a chain. SelectChannel sets selected, SaveProfile copies it into
  // current, ShowRecTab copies current into recorderChannel, and Rec records on recorderChannel.
  // If a step is missing or out of order, the recording uses an older channel.
  int selected = 1;         // rgcanal
  int current = 1;          // the saved current channel
  int recorderChannel = 1;  // the profile the recorder was last configured with
  bool recording = false;
  struct Take {
    QDateTime start, end;
    int channel;
  };
  QList<Take> takes;

  void apply(const ScheduleUpdate& u, const QDateTime& now) {
    for (const ScheduleAction& a : u.actions) {
      switch (a.kind) {
        case ScheduleAction::Kind::SelectChannel:
          selected = a.channel;
          break;
        case ScheduleAction::Kind::SaveProfile:
          current = selected;
          break;
        case ScheduleAction::Kind::ShowRecTab:
          recorderChannel = current;
          break;
        case ScheduleAction::Kind::Rec:
          recording = true;
          // A take starts now and stays open until a Stop arrives.
          takes.append({now, {}, recorderChannel});
          break;
        case ScheduleAction::Kind::Stop:
          // A Stop with no recording running changes nothing. Otherwise it closes only the last
          // take.
          if (recording) takes.last().end = now;
          recording = false;
          break;
      }
    }
  }
};

}  // namespace

class ScheduleTest : public QObject {
  Q_OBJECT

 private slots:
  void tickDecisions_data();
  void tickDecisions();
  void chosenRowAndLabel();
  void emptyTable();
  void modeOffWhileRecording();
  void everySlotEveryDay();
  void pickers_data();
  void pickers();
  void countdown_data();
  void countdown();
  void rowConversion();
};

// The mode is switched on at `on` with `rows`, `added` rows are appended after that, the ticks
// in `before` run, then the tick at `at` is checked.
void ScheduleTest::tickDecisions_data() {
  QTest::addColumn<QString>("rows");
  QTest::addColumn<QString>("on");
  QTest::addColumn<QString>("added");
  QTest::addColumn<QStringList>("before");
  QTest::addColumn<QString>("at");
  QTest::addColumn<QString>("banner");
  QTest::addColumn<QString>("actions");
  QTest::addColumn<QString>("state");
  QTest::addColumn<QString>("next");

  // The full sequence expected whenever the channel-2 slot starts.
  const QString start2 = "channel 2, save, show rec, rec";
  const QString one = "10:00-11:00 ch2";
  // A tick half a second before 10:00 starts the one-slot recording, so cases that begin
  // mid-recording run it first.
  const QStringList started{"09:59:59.500"};

  // The banner counts down to the pending start: at 09:59:00 it shows one minute.
  QTest::newRow("countdown") << one << "08:00:00"
                             << "" << QStringList{} << "09:59:00"
                             << "00:01:00"
                             << ""
                             << "waiting"
                             << "10:00:00";
  QTest::newRow("one second left") << one << "08:00:00"
                                   << "" << QStringList{} << "09:59:59"
                                   << "00:00:01"
                                   << ""
                                   << "waiting"
                                   << "10:00:00";
  // With exactly one second left the scheduler still waits. With under a second left (0.999 s) the
  // banner shows 00:00:00 and the start fires.
  QTest::newRow("last second starts") << one << "08:00:00"
                                      << "" << QStringList{} << "09:59:59.001"
                                      << "00:00:00" << start2 << "recording"
                                      << "10:00:00";
  // The tick 1.9 s early does nothing. The next tick arrives 3 s late and still starts the slot.
  QTest::newRow("late tick 3 s") << one << "08:00:00"
                                 << "" << QStringList{"09:59:58.100"} << "10:00:03"
                                 << "00:00:00" << start2 << "recording"
                                 << "10:00:00";
  // Together these two rows place the late-start limit between 9.9 s and 10 s. Past it the slot
  // waits for tomorrow, counting 23:59:50.
  QTest::newRow("late tick 9.9 s") << one << "08:00:00"
                                   << "" << QStringList{} << "10:00:09.900"
                                   << "00:00:00" << start2 << "recording"
                                   << "10:00:00";
  QTest::newRow("10 s late waits for tomorrow") << one << "08:00:00"
                                                << "" << QStringList{} << "10:00:10"
                                                << "23:59:50"
                                                << ""
                                                << "waiting"
                                                << "+1 10:00:00";
  // Switching the mode on 4 s after a start is still inside the late window, so the next tick
  // starts the slot.
  QTest::newRow("switched on just after a start") << one << "10:00:04"
                                                  << "" << QStringList{} << "10:00:05"
                                                  << "00:00:00" << start2 << "recording"
                                                  << "10:00:00";
  // When the clock jumps back a day, the pending start follows it to that day's 10:00 instead of
  // staying on kDay.
  QTest::newRow("clock set back a day") << one << "08:00:00"
                                        << "" << QStringList{} << "-1 09:59:59.500"
                                        << "00:00:00" << start2 << "recording"
                                        << "-1 10:00:00";
  // While recording, the banner counts down to the end (11:00 minus 10:30 is 30 minutes). The
  // pending start stays on the running slot.
  QTest::newRow("recording countdown") << one << "08:00:00"
                                       << "" << started << "10:30:00"
                                       << "00:30:00"
                                       << ""
                                       << "recording"
                                       << "10:00:00";
  // The stop fires under a second before the end, and the same slot becomes pending for the next
  // day.
  QTest::newRow("end stops, same slot tomorrow") << one << "08:00:00"
                                                 << "" << started << "10:59:59.500"
                                                 << "00:00:00"
                                                 << "stop"
                                                 << "waiting"
                                                 << "+1 10:00:00";
  // Unlike a start, a stop has no late limit: even hours late, the end tick stops the recording.
  QTest::newRow("late end tick still stops") << one << "08:00:00"
                                             << "" << started << "11:00:05"
                                             << "00:00:00"
                                             << "stop"
                                             << "waiting"
                                             << "+1 10:00:00";
  QTest::newRow("hours late end still stops") << one << "08:00:00"
                                              << "" << started << "15:00:00"
                                              << "00:00:00"
                                              << "stop"
                                              << "waiting"
                                              << "+1 10:00:00";

  // The table is not sorted, and the earliest upcoming start is chosen regardless of row order.
  const QString twisted = "10:00-10:30 ch1; 09:00-09:30 ch3";
  QTest::newRow("out of order: earlier start first") << twisted << "08:00:00"
                                                     << "" << QStringList{} << "08:00:01"
                                                     << "00:59:59"
                                                     << ""
                                                     << "waiting"
                                                     << "09:00:00";
  QTest::newRow("out of order: its own channel") << twisted << "08:00:00"
                                                 << "" << QStringList{} << "08:59:59.500"
                                                 << "00:00:00"
                                                 << "channel 3, save, show rec, rec"
                                                 << "recording"
                                                 << "09:00:00";
  QTest::newRow("out of order: then the later one")
      << twisted << "08:00:00"
      << "" << QStringList{"08:59:59.500"} << "09:29:59.500"
      << "00:00:00"
      << "stop"
      << "waiting"
      << "10:00:00";
  // After the last slot of the day ends, the scan wraps to the next day's earliest start.
  QTest::newRow("out of order: after the last, tomorrow's first")
      << twisted << "08:00:00"
      << "" << QStringList{"08:59:59.500", "09:29:59.500", "09:59:59.500"} << "10:29:59.500"
      << "00:00:00"
      << "stop"
      << "waiting"
      << "+1 09:00:00";
  // Switched on at noon after every slot has passed, the banner counts from 12:00:01 to 09:00 the
  // next day: 20:59:59.
  QTest::newRow("all passed: tomorrow's first") << twisted << "12:00:00"
                                                << "" << QStringList{} << "12:00:01"
                                                << "20:59:59"
                                                << ""
                                                << "waiting"
                                                << "+1 09:00:00";
  // With equal starts, the earlier table row wins.
  QTest::newRow("same start: first in table") << "10:00-10:30 ch1; 10:00-11:00 ch2"
                                              << "08:00:00"
                                              << "" << QStringList{} << "09:59:59.500"
                                              << "00:00:00"
                                              << "channel 1, save, show rec, rec"
                                              << "recording"
                                              << "10:00:00";

  const QString backToBack = "10:00-11:00 ch1; 11:00-12:00 ch2";
  // The stop and the next start come on separate ticks. The stop fires at 10:59:59.500 and the
  // following tick starts channel 2.
  QTest::newRow("back to back: next starts a tick after the stop")
      << backToBack << "08:00:00"
      << "" << QStringList{"09:59:59.500", "10:59:59.500"} << "11:00:00.500"
      << "00:00:00" << start2 << "recording"
      << "11:00:00";
  // The first tick after the end is 2 s late. It only stops, but the pending start has already
  // moved to 11:00.
  QTest::newRow("back to back: late stop still chooses the next")
      << backToBack << "08:00:00"
      << "" << QStringList{"09:59:59.500"} << "11:00:02"
      << "00:00:00"
      << "stop"
      << "waiting"
      << "11:00:00";
  // The tick one second later starts that slot, still inside the late window.
  QTest::newRow("back to back: and starts it")
      << backToBack << "08:00:00"
      << "" << QStringList{"09:59:59.500", "11:00:02"} << "11:00:03"
      << "00:00:00" << start2 << "recording"
      << "11:00:00";
  // A 5 s slot is still inside its late window at 10:00:05.500 but is not started a second time.
  // From 10:00:05.5 to 10:00 the next day is 23:59:54.5, shown truncated as 23:59:54.
  QTest::newRow("short slot is not recorded twice")
      << "10:00:00-10:00:05 ch1"
      << "08:00:00"
      << "" << QStringList{"09:59:59.500", "10:00:04.500"} << "10:00:05.500"
      << "23:59:54"
      << ""
      << "waiting"
      << "+1 10:00:00";

  // A row added after the scan does not replace the slot already chosen, so no start happens at
  // 09:00 and the 10:00 slot starts on channel 2.
  QTest::newRow("row added while waiting keeps the channel")
      << one << "08:00:00"
      << "09:00-09:30 ch4" << QStringList{"08:59:59.500"} << "09:59:59.500"
      << "00:00:00" << start2 << "recording"
      << "10:00:00";
  // The added row is picked up only by the scan after the next stop, which chooses tomorrow's
  // 09:00.
  QTest::newRow("row added while waiting: next scan takes it")
      << one << "08:00:00"
      << "09:00-09:30 ch4" << QStringList{"09:59:59.500"} << "10:59:59.500"
      << "00:00:00"
      << "stop"
      << "waiting"
      << "+1 09:00:00";

  const QString midnight = "23:55-00:05 ch4";
  QTest::newRow("midnight: starts") << midnight << "23:00:00"
                                    << "" << QStringList{} << "23:54:59.500"
                                    << "00:00:00"
                                    << "channel 4, save, show rec, rec"
                                    << "recording"
                                    << "23:55:00";
  // The banner counts to the end across midnight: from 00:04 to 00:05 is one minute.
  QTest::newRow("midnight: counts down past midnight")
      << midnight << "23:00:00"
      << "" << QStringList{"23:54:59.500"} << "+1 00:04:00"
      << "00:01:00"
      << ""
      << "recording"
      << "23:55:00";
  QTest::newRow("midnight: stops the next day")
      << midnight << "23:00:00"
      << "" << QStringList{"23:54:59.500"} << "+1 00:04:59.500"
      << "00:00:00"
      << "stop"
      << "waiting"
      << "+1 23:55:00";
  // Switched on at 00:01, inside a slot that began the previous evening, the scheduler chooses
  // that slot and issues its Stop at 00:05 without having started it. From 00:04:59.5 to 23:55 the
  // banner reads 23:50:00.
  QTest::newRow("midnight: chosen inside its span, Stop at its end")
      << midnight << "00:01:00"
      << "" << QStringList{} << "00:04:59.500"
      << "23:50:00"
      << "stop"
      << "waiting"
      << "23:55:00";
  // A start 31 s away that falls after midnight is pending on the next day.
  QTest::newRow("midnight: start just after midnight") << "00:00:30-00:01:00 ch1"
                                                       << "23:59:50"
                                                       << "" << QStringList{} << "23:59:59"
                                                       << "00:00:31"
                                                       << ""
                                                       << "waiting"
                                                       << "+1 00:00:30";
}

void ScheduleTest::tickDecisions() {
  QFETCH(QString, rows);
  QFETCH(QString, on);
  QFETCH(QString, added);
  QFETCH(QStringList, before);
  QFETCH(QString, at);
  QFETCH(QString, banner);
  QFETCH(QString, actions);
  QFETCH(QString, state);
  QFETCH(QString, next);

  Scheduler s;
  s.setSlots(slotsOf(rows));
  s.setAutomatic(true, moment(on));
  // The extra rows are set only after the mode is on, so the scan made when switching on has not
  // seen them.
  if (!added.isEmpty()) s.setSlots(slotsOf(rows + ';' + added));
  for (const QString& t : before) s.tick(moment(t));

  const ScheduleUpdate u = s.tick(moment(at));
  QCOMPARE(u.banner.value_or("<none>"), banner);
  QCOMPARE(describe(u.actions), actions);
  QCOMPARE(describe(s.state()), state);
  QCOMPARE(describePending(s), next);
  // With slots present and the mode on, the timer stays on in every case.
  QVERIFY(s.timerEnabled());
}

// The scan puts the grid on the chosen row and Label14 on its start; ticks that choose nothing
// leave both alone.
void ScheduleTest::chosenRowAndLabel() {
  // Row 1 starts at 09:00:15, so the scan started when the mode is switched on picks it over the
  // earlier-listed 10:00 row.
  Scheduler s;
  s.setSlots(slotsOf("10:00-10:30 ch1; 09:00:15-09:30 ch3"));
  // Before any scan has chosen a slot, the label text reads 00:00:00.
  QCOMPARE(s.nextEventText(), "00:00:00");

  ScheduleUpdate u = s.setAutomatic(true, moment("08:00:00"));
  QCOMPARE(u.currentRow, 1);
  QVERIFY(!u.banner);  // the first tick writes the banner
  QCOMPARE(s.nextEventText(), "09:00:15");

  u = s.tick(moment("08:00:01"));
  // -1 means this tick leaves the grid row as it is.
  QCOMPARE(u.currentRow, -1);
  u = s.tick(moment("09:29:59.500"));
  // The stop at the end of row 1 rescans, and the scan moves the grid to row 0.
  QCOMPARE(u.currentRow, 0);
  QCOMPARE(s.nextEventText(), "10:00:00");
  QCOMPARE(s.pendingEnd(), moment("10:30:00"));
}

void ScheduleTest::emptyTable() {
  // With no slots, switching on leaves the timer off and the state idle, and a tick returns no
  // banner and no actions.
  Scheduler s;
  const ScheduleUpdate u = s.setAutomatic(true, moment("08:00:00"));
  QCOMPARE(u.currentRow, -1);
  QVERIFY(!s.timerEnabled());
  QCOMPARE(s.state(), ScheduleState::Idle);
  QCOMPARE(s.nextEventText(), "00:00:00");
  const ScheduleUpdate t = s.tick(moment("08:00:01"));
  QVERIFY(!t.banner);
  QVERIFY(t.actions.isEmpty());
}

// Switching off during a scheduled recording clicks nothing: the recording goes on.
void ScheduleTest::modeOffWhileRecording() {
  // Switching the mode off must leave a running scheduled recording alone.
  Scheduler s;
  s.setSlots(slotsOf("10:00-11:00 ch2"));
  s.setAutomatic(true, moment("08:00:00"));
  // The four actions are the select, save, show and rec steps of a start.
  QCOMPARE(s.tick(moment("09:59:59.500")).actions.size(), 4);
  s.tick(moment("10:15:00"));

  const ScheduleUpdate off = s.setAutomatic(false, moment("10:15:00.300"));
  QVERIFY(!off.banner);
  QVERIFY(off.actions.isEmpty());
  QVERIFY(!s.timerEnabled());
  QCOMPARE(s.state(), ScheduleState::Idle);
  // After switching off, the label keeps the last chosen start, and the end tick no longer stops
  // anything.
  QCOMPARE(s.nextEventText(), "10:00:00");
  QVERIFY(s.tick(moment("10:59:59.500")).actions.isEmpty());

  // On again while that recording still runs: the slot already started is not started again.
  s.setAutomatic(true, moment("10:20:00"));
  // The slot's end is still ahead, but since it already started, the next start is pending on the
  // following day.
  QCOMPARE(describePending(s), "+1 10:00:00");
}

// Three days of ticks, a few of them late, with slots in no particular order, two of them back
// to back and one across midnight: every slot records once a day on its own channel.
void ScheduleTest::everySlotEveryDay() {
  // There are five slots, one of them crossing midnight.
  const QList<ScheduleSlot> rows = slotsOf(
      "20:00-21:00 ch1; 12:30-13:00 ch2; 23:55-00:05 ch4; 06:00-07:00 ch1; "
      "12:00-12:30 ch3");
  Scheduler s;
  s.setSlots(rows);
  FakeWindow window;
  // Starting 250 ms past the second puts each tick a quarter second after a whole second.
  QDateTime now = moment("05:00:00.250");
  window.apply(s.setAutomatic(true, now), now);
  // The GUI thread is busy for a few seconds now and then, and across some starts and ends.
  const QList<std::pair<QDateTime, QDateTime>> stalls{
      {moment("+1 05:59:58.700"), moment("+1 06:00:06")},
      {moment("+1 12:29:58.900"), moment("+1 12:30:04")},
      {moment("+2 00:04:58"), moment("+2 00:05:09")},
      {moment("+2 19:59:59.100"), moment("+2 20:00:09.500")}};
  // The loop runs ticks one second apart. Every 997th step jumps 1000 + (n % 9) * 1000 ms instead:
  // at n = 997, 997 % 9 is 7, giving 8 s. A tick that lands inside a stall is moved to the stall's
  // end.
  const QDateTime last = moment("+3 05:00:00");
  for (int n = 0; now < last; ++n) {
    QDateTime next = now.addMSecs(n % 997 == 0 ? 1000 + (n % 9) * 1000 : 1000);
    for (const auto& [from, to] : stalls)
      if (next > from && next < to) next = to;
    now = next;
    window.apply(s.tick(now), now);
  }

  // From 05:00 on kDay to 05:00 three days later each slot falls three times, so five slots give
  // fifteen takes.
  QCOMPARE(window.takes.size(), 3 * rows.size());
  for (const FakeWindow::Take& take : window.takes) {
    const auto slot = std::find_if(rows.begin(), rows.end(), [&](const ScheduleSlot& r) {
      // A take belongs to the slot whose start lies between one second before and the late-start
      // limit after it, since starts fire under a second early.
      const qint64 late = QDateTime(take.start.date(), r.start, Qt::UTC).msecsTo(take.start);
      return late > -1000 && late < Scheduler::kLateStartMs;
    });
    QVERIFY2(slot != rows.end(), qPrintable(take.start.toString()));
    QCOMPARE(take.channel, slot->channel);
    QDateTime end(take.start.date(), slot->end, Qt::UTC);
    // The 23:55 slot ends at 00:05, so its end moves to the next day.
    if (end <= take.start) end = end.addDays(1);
    const qint64 stoppedAfter = end.msecsTo(take.end);
    QVERIFY2(stoppedAfter > -1000 && stoppedAfter < Scheduler::kLateStartMs,
             qPrintable(take.end.toString()));
  }
}

void ScheduleTest::pickers_data() {
  QTest::addColumn<QString>("now");
  QTest::addColumn<QString>("start");
  QTest::addColumn<QString>("end");
  QTest::addColumn<QString>("setEnd");
  QTest::addColumn<QString>("corrected");  // "" when the end stays

  // Defaults: start is now plus 30 s and end is start plus 20 s, so 10:00:00 gives 10:00:30 and
  // 10:00:50. Both wrap at midnight: 23:59:50 gives 00:00:20 and 00:00:40.
  QTest::newRow("morning defaults") << "10:00:00"
                                    << "10:00:30"
                                    << "10:00:50"
                                    << "10:00:50"
                                    << "";
  QTest::newRow("defaults wrap at 23:59:50") << "23:59:50"
                                             << "00:00:20"
                                             << "00:00:40"
                                             << "00:00:40"
                                             << "";
  // An end that is not after the start by time of day is corrected to start plus ten minutes. Here
  // 23:59:50 plus ten minutes gives 00:09:50, even though 00:00:10 was the default end.
  QTest::newRow("only the end wraps") << "23:59:20"
                                      << "23:59:50"
                                      << "00:00:10"
                                      << "00:00:10"
                                      << "00:09:50";
  QTest::newRow("end equal to start") << "10:00:00"
                                      << "10:00:30"
                                      << "10:00:50"
                                      << "10:00:30"
                                      << "10:10:30";
  QTest::newRow("end before start") << "10:00:00"
                                    << "10:00:30"
                                    << "10:00:50"
                                    << "09:00:00"
                                    << "10:10:30";
  // An end one second after the start is accepted, so correctedEnd returns nothing.
  QTest::newRow("end a second after start") << "10:00:00"
                                            << "10:00:30"
                                            << "10:00:50"
                                            << "10:00:31"
                                            << "";
}

// Showing the tab fills both pickers; typing an end checks it against the start.
void ScheduleTest::pickers() {
  QFETCH(QString, now);
  QFETCH(QString, start);
  QFETCH(QString, end);
  QFETCH(QString, setEnd);
  QFETCH(QString, corrected);

  // The pickers are filled from the current time alone.
  const SlotPickers p = defaultSlotPickers(timeOf(now));
  QCOMPARE(timeText(p.start), start);
  QCOMPARE(timeText(p.end), end);
  const std::optional<QTime> fixed = correctedEnd(p.start, timeOf(setEnd));
  QCOMPARE(fixed ? timeText(*fixed) : QString(), corrected);
}

void ScheduleTest::countdown_data() {
  QTest::addColumn<QString>("target");
  QTest::addColumn<QString>("now");
  QTest::addColumn<QString>("text");
  // Countdowns are truncated to whole seconds: 0.999 s shows 00:00:00.
  QTest::newRow("under a second") << "10:00:00"
                                  << "09:59:59.001"
                                  << "00:00:00";
  QTest::newRow("exactly a second") << "10:00:00"
                                    << "09:59:59"
                                    << "00:00:01";
  QTest::newRow("across midnight") << "00:00:20"
                                   << "23:59:50"
                                   << "00:00:30";
  // A target already passed counts to the next day, so from 10:00 to 09:00 is 23 hours. A target
  // equal to now shows zero, not a full day.
  QTest::newRow("passed: tomorrow") << "09:00:00"
                                    << "10:00:00"
                                    << "23:00:00";
  QTest::newRow("now") << "10:00:00"
                       << "10:00:00"
                       << "00:00:00";
}

void ScheduleTest::countdown() {
  QFETCH(QString, target);
  QFETCH(QString, now);
  QFETCH(QString, text);
  QCOMPARE(countdownText(timeOf(target), timeOf(now)), text);
}

void ScheduleTest::rowConversion() {
  // The start picker moved to 23:55 puts the end past midnight, and that is a valid slot.
  QCOMPARE(timeText(endForStart(QTime(23, 55))), "00:05:00");
  // Only the time of each stored value is used: the start is on 1899-12-30 and the end on another
  // day. The channel text "4" becomes 4, and non-numeric channel text throws ConvertError.
  const ScheduleSlot slot = scheduleSlotFromRow(QDateTime(QDate(1899, 12, 30), QTime(23, 55)),
                                                QDateTime(QDate(2017, 3, 21), QTime(0, 5)), "4");
  QCOMPARE(slot, (ScheduleSlot{QTime(23, 55), QTime(0, 5), 4}));
  QVERIFY_THROWS_EXCEPTION(ConvertError, scheduleSlotFromRow({}, {}, "quatro"));
  // The message is expected to begin with a space.
  QVERIFY(endBeforeStartMessage().startsWith(u' '));
}

// No GUI is created: a core application is enough for the scheduler.
QTEST_GUILESS_MAIN(ScheduleTest)
#include "tst_schedule.moc"
