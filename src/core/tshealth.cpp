/*
 * Turns per-stretch transport-stream error counts into settings, operator totals, rows of table
 * saude_ts, and alarm starts and ends. A TsHealthBin is the common input. TsHealthTotals::add sums
 * it for display, TsHealthLedger::add turns it into catalog rows, and TsHealthAlarms::add feeds a
 * per-check sliding window. The ledger and the alarms keep state between calls, so bins are fed in
 * time order. flush() and finish() close what is still open when the stream stops.
 */
#include "core/tshealth.h"

#include <QDateTime>
#include <QStringList>
#include <QUuid>

#include "core/catalogwriter.h"
#include "core/error.h"
#include "core/inifile.h"

namespace quorvi {

namespace {

const QString kSection = QStringLiteral("SAUDE_TS");

// Per-check names. kNames is indexed by size_t(check), so its entries must stay in TsCheck's
// order.
struct CheckNames {
  TsCheck check;
  const char* column;  // also the key of its threshold
  AlarmKind alarm;
};

constexpr std::array<CheckNames, kTsCheckCount> kNames{{
    {TsCheck::SyncLoss, "perda_sincronismo", AlarmKind::TsSyncLoss},
    {TsCheck::SyncByte, "byte_sincronismo", AlarmKind::TsSyncByte},
    {TsCheck::Pat, "pat", AlarmKind::TsPat},
    {TsCheck::Continuity, "continuidade", AlarmKind::TsContinuity},
    {TsCheck::Pmt, "pmt", AlarmKind::TsPmt},
    {TsCheck::Pid, "pid", AlarmKind::TsPid},
}};

// The longest span one merged clean row may cover. Sixty one-second bins make a row, and the 61st
// starts the next one.
constexpr int64_t kMergeCleanMs = 60000;

// A whole number from lowest to highest; absent keeps the fallback, anything else is refused
// with the key named.
int readWhole(const IniFile& ini, const QString& key, int fallback, int lowest, int highest) {
  // A marker default that a stored value is not expected to equal, so an absent key can be told
  // apart from one that is present. A blank value also keeps the fallback.
  const QString absent = QStringLiteral("\x01");
  const QString text = ini.ReadString(kSection, key, absent);
  if (text == absent || text.trimmed().isEmpty()) return fallback;
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok);
  // Text that isn't a whole number and numbers out of range both stop the reading. For example,
  // janela_segundos=0 is refused because its lowest is 1.
  if (!ok || value < lowest || value > highest)
    throw Error(QStringLiteral("[SAUDE_TS] %1: \"%2\" não é um número inteiro de %3 a %4.")
                    .arg(key, text)
                    .arg(lowest)
                    .arg(highest));
  return int(value);
}

QVariant wall(int64_t ms) { return CatalogRow::stored(QDateTime::fromMSecsSinceEpoch(ms)); }

}  // namespace

QString tsCheckColumn(TsCheck check) { return QString::fromLatin1(kNames[size_t(check)].column); }

AlarmKind tsCheckAlarm(TsCheck check) { return kNames[size_t(check)].alarm; }

bool TsHealthBin::clean() const {
  for (int64_t e : errors)
    if (e != 0) return false;
  return true;
}

void TsHealthTotals::add(const TsHealthBin& bin) {
  packets += bin.packets;
  for (size_t i = 0; i < errors.size(); ++i) errors[i] += bin.errors[i];
  // Records the end of the latest erroneous bin, not its start, so the text shows when errors were
  // last seen.
  if (!bin.clean()) lastErrorMs = bin.startMs + bin.durationMs;
}

QString TsHealthTotals::text() const {
  QStringList counts;
  for (const CheckNames& c : kNames) {
    QString title = alarmTitle(c.alarm);
    if (title.startsWith(QLatin1String("TS: "))) title = title.mid(4);
    counts << QStringLiteral("%1 %2").arg(title).arg(errors[size_t(c.check)]);
  }
  QString text = QStringLiteral("TS desde o início: ") + counts.join(QStringLiteral(" · "));
  if (lastErrorMs > 0)
    text += QStringLiteral(" (última falha %1)")
                .arg(QDateTime::fromMSecsSinceEpoch(lastErrorMs)
                         .toString(QStringLiteral("dd/MM HH:mm:ss")));
  return text;
}

TsHealthSettings readTsHealthSettings(const IniFile& ini) {
  TsHealthSettings s;
  // Each fallback is the struct's default, so an absent key keeps it. ativo accepts only 0 or 1.
  s.enabled = readWhole(ini, QStringLiteral("ativo"), s.enabled ? 1 : 0, 0, 1) != 0;
  s.windowSeconds = readWhole(ini, QStringLiteral("janela_segundos"), s.windowSeconds, 1, 3600);
  for (TsCheck check : kTsChecks) {
    int& t = s.thresholds[size_t(check)];
    t = readWhole(ini, tsCheckColumn(check), t, 0, 1000000);
  }
  s.pidSeconds = readWhole(ini, QStringLiteral("pid_segundos"), s.pidSeconds, 1, 3600);
  return s;
}

void writeTsHealthSettings(IniFile& ini, const TsHealthSettings& s) {
  ini.WriteInteger(kSection, QStringLiteral("ativo"), s.enabled ? 1 : 0);
  ini.WriteInteger(kSection, QStringLiteral("janela_segundos"), s.windowSeconds);
  for (TsCheck check : kTsChecks)
    ini.WriteInteger(kSection, tsCheckColumn(check), s.threshold(check));
  ini.WriteInteger(kSection, QStringLiteral("pid_segundos"), s.pidSeconds);
}

// --- ledger rows -------------------------------------------------------------------------------

TsHealthLedger::TsHealthLedger(QString canal, QString descritor)
    : canal_(std::move(canal)), descritor_(std::move(descritor)) {}

CatalogRow TsHealthLedger::row(const QString& canal, const QString& descritor,
                               const TsHealthBin& bin) {
  CatalogRow row;
  row.chave = QUuid::createUuid().toString(QUuid::WithoutBraces);
  row.tabela = QStringLiteral("saude_ts");
  row.campos = {{QStringLiteral("canal"), canal},
                {QStringLiteral("descritor"), descritor},
                {QStringLiteral("inicio"), wall(bin.startMs)},
                {QStringLiteral("fim"), wall(bin.startMs + bin.durationMs)},
                {QStringLiteral("pacotes"), qlonglong(bin.packets)}};
  for (TsCheck check : kTsChecks)
    row.campos.append({tsCheckColumn(check), qlonglong(bin.count(check))});
  return row;
}

QList<CatalogRow> TsHealthLedger::add(const TsHealthBin& bin) {
  QList<CatalogRow> rows;
  if (clean_) {
    // The new bin must start exactly where the open stretch ends. Any gap or overlap closes the
    // stretch.
    const bool follows = clean_->startMs + clean_->durationMs == bin.startMs;
    // The open clean stretch is written first, so rows come out in time order, ahead of an
    // erroneous bin's own row.
    if (!bin.clean() || !follows || clean_->durationMs + bin.durationMs > kMergeCleanMs)
      rows += flush();
  }
  if (!bin.clean()) {
    rows.append(row(canal_, descritor_, bin));
  } else if (clean_) {
    clean_->durationMs += bin.durationMs;
    clean_->packets += bin.packets;
  } else {
    // A clean bin with nothing open starts a new stretch, which is held until something closes it.
    clean_ = bin;
  }
  return rows;
}

QList<CatalogRow> TsHealthLedger::flush() {
  if (!clean_) return {};
  const CatalogRow r = row(canal_, descritor_, *clean_);
  clean_.reset();
  return {r};
}

// --- alarms ------------------------------------------------------------------------------------

TsHealthAlarms::TsHealthAlarms(const TsHealthSettings& settings) : s_(settings) {}

QList<TsHealthAlarm> TsHealthAlarms::add(const TsHealthBin& bin) {
  QList<TsHealthAlarm> out;
  if (!s_.enabled) return out;
  // For example, a 10 s window and a bin at 100000 lasting 1000 give endMs 101000. Entries that
  // started before 91000 are then dropped below.
  const int64_t windowMs = int64_t(s_.windowSeconds) * 1000;
  const int64_t endMs = bin.startMs + bin.durationMs;
  for (TsCheck check : kTsChecks) {
    State& st = states_[size_t(check)];
    const int64_t errors = bin.count(check);
    if (errors > 0) {
      st.recent.emplace_back(bin.startMs, errors);
      st.lastErrorEndMs = endMs;
    }
    while (!st.recent.empty() && st.recent.front().first < endMs - windowMs) st.recent.pop_front();
    // While an alarm is active, errors only add to its count. It ends once a whole window has
    // passed since the last erroneous bin ended, and it is reported as ending there.
    if (st.active) {
      st.count += errors;
      if (endMs - st.lastErrorEndMs >= windowMs) {
        st.active = false;
        out.append({check, false, st.startMs, st.lastErrorEndMs, st.count});
      }
      // The same bin never both ends a check's alarm and raises it again.
      continue;
    }
    const int threshold = s_.threshold(check);
    // A threshold of 0 disables the check, and only a bin with errors can raise it.
    if (threshold <= 0 || errors == 0) continue;
    int64_t sum = 0;
    for (const auto& [start, n] : st.recent) sum += n;
    // For example, with continuidade at 10, bins of 4, 3 and 3 errors within the window sum to 10
    // and raise the alarm, dated from the oldest of them.
    if (sum >= threshold) {
      st.active = true;
      st.startMs = st.recent.front().first;
      st.count = sum;
      out.append({check, true, st.startMs, -1, st.count});
    }
  }
  return out;
}

QList<TsHealthAlarm> TsHealthAlarms::finish() {
  QList<TsHealthAlarm> out;
  for (TsCheck check : kTsChecks) {
    State& st = states_[size_t(check)];
    if (st.active) out.append({check, false, st.startMs, st.lastErrorEndMs, st.count});
    // Every check's state is reset, so later bins start from nothing.
    st = State{};
  }
  return out;
}

}  // namespace quorvi
