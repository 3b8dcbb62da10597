#pragma once

#include <QList>
#include <QString>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/alarms.h"

namespace quorvi {

class IniFile;
struct CatalogRow;

// The six first-priority checks of a transport stream, in the order of their columns in table
// saude_ts and of their keys in [SAUDE_TS].
enum class TsCheck { SyncLoss, SyncByte, Pat, Continuity, Pmt, Pid };
constexpr int kTsCheckCount = 6;
constexpr std::array<TsCheck, kTsCheckCount> kTsChecks{TsCheck::SyncLoss, TsCheck::SyncByte,
                                                       TsCheck::Pat,      TsCheck::Continuity,
                                                       TsCheck::Pmt,      TsCheck::Pid};

// Column of table saude_ts and key of [SAUDE_TS] for each check.
QString tsCheckColumn(TsCheck check);
AlarmKind tsCheckAlarm(TsCheck check);

// What one stretch of the stream held: packets read and errors of each check, counted over
// [startMs, startMs + durationMs) on the wall clock (ms since the epoch).
struct TsHealthBin {
  int64_t startMs = 0;
  int64_t durationMs = 1000;
  int64_t packets = 0;
  std::array<int64_t, kTsCheckCount> errors{};

  int64_t count(TsCheck check) const { return errors[size_t(check)]; }
  bool clean() const;
  bool operator==(const TsHealthBin&) const = default;
};

// Section [SAUDE_TS] of system.ini. Every key is optional; a value that is not a whole number in
// its range stops the reading with a message naming the key.
struct TsHealthSettings {
  bool enabled = true;     // ativo
  int windowSeconds = 10;  // janela_segundos: errors are added up over this many seconds
  // Errors of each check within the window that raise its alarm (0: never raised), in kTsChecks'
  // order: perda_sincronismo, byte_sincronismo, pat, continuidade, pmt, pid.
  std::array<int, kTsCheckCount> thresholds{1, 1, 1, 10, 1, 1};
  int pidSeconds = 5;  // pid_segundos: a PID a PMT names and that is absent this long is an error

  int threshold(TsCheck check) const { return thresholds[size_t(check)]; }
  bool operator==(const TsHealthSettings&) const = default;
};

// What the operator is shown of a stream's health: the errors of each check since the program
// started, and when the last one was seen.
struct TsHealthTotals {
  int64_t packets = 0;
  std::array<int64_t, kTsCheckCount> errors{};
  int64_t lastErrorMs = 0;  // end of the last stretch that held an error; 0: none yet

  void add(const TsHealthBin& bin);
  // "TS desde o início: perda de sincronismo 0 · … · PID ausente 0 (última falha 14/12 10:31:05)"
  QString text() const;
};

TsHealthSettings readTsHealthSettings(const IniFile& ini);  // raises Error on a bad value
void writeTsHealthSettings(IniFile& ini, const TsHealthSettings& settings);

// Rows of table saude_ts from consecutive bins: a bin with any error is a row of its own;
// error-free bins that follow one another are merged into one row of up to a minute, so a
// healthy channel writes 1440 rows a day and every error keeps its second.
class TsHealthLedger {
 public:
  TsHealthLedger(QString canal, QString descritor);
  QList<CatalogRow> add(const TsHealthBin& bin);
  QList<CatalogRow> flush();  // the error-free stretch still open
  static CatalogRow row(const QString& canal, const QString& descritor, const TsHealthBin& bin);

 private:
  QString canal_, descritor_;
  std::optional<TsHealthBin> clean_;
};

// A check's alarm began (endMs -1) or ended; count: its errors since it began.
struct TsHealthAlarm {
  TsCheck check = TsCheck::SyncLoss;
  bool started = true;
  int64_t startMs = 0, endMs = -1;
  int64_t count = 0;
};

// Raises a check's alarm when its errors within the window reach the threshold, and ends it
// once a whole window has passed without another (at the end of the last erroneous second).
class TsHealthAlarms {
 public:
  explicit TsHealthAlarms(const TsHealthSettings& settings);
  QList<TsHealthAlarm> add(const TsHealthBin& bin);
  QList<TsHealthAlarm> finish();  // alarms still open end at their last error

 private:
  struct State {
    std::deque<std::pair<int64_t, int64_t>> recent;  // (bin start, errors), inside the window
    bool active = false;
    int64_t startMs = 0, lastErrorEndMs = 0, count = 0;
  };
  TsHealthSettings s_;
  std::array<State, kTsCheckCount> states_{};
};

}  // namespace quorvi
