#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace quorvi {

class IniFile;

// The signal faults the program watches for while it records; the Ts kinds are the
// transport-stream checks of a network source ([SAUDE_TS]); Integrity: a cataloged file no
// longer matches its ledger row (missing, another size, another hash).
enum class AlarmKind {
  Black,
  Frozen,
  Silence,
  NoSignal,
  Loudness,
  TruePeak,
  TsSyncLoss,
  TsSyncByte,
  TsPat,
  TsContinuity,
  TsPmt,
  TsPid,
  Integrity,
};

// The code stored in settings and sent in notices: "preto", "congelado", "silencio",
// "sem_sinal", "loudness", "pico", "ts_sincronismo", "ts_byte_sincronismo", "ts_pat",
// "ts_continuidade", "ts_pmt", "ts_pid" and "integridade".
QString alarmCode(AlarmKind kind);
// The name shown to the operator.
QString alarmTitle(AlarmKind kind);
std::optional<AlarmKind> alarmKindFromCode(const QString& code);

// Thresholds and durations, section [ALARMES] of system.ini. Every key is optional; a missing
// key, one that is no number or one out of its range keeps the default below.
struct AlarmSettings {
  bool enabled = true;               // ativo
  double blackLumaPercent = 10;      // preto_luma: darker than this % of full luma is black
  double blackPicturePercent = 98;   // preto_proporcao: % of the picture that must be dark
  double blackSeconds = 5;           // preto_segundos
  double frozenNoiseDb = -60;        // congelado_ruido: difference below this is no change
  double frozenSeconds = 10;         // congelado_segundos
  double silenceDbfs = -60;          // silencio_dbfs
  double silenceSeconds = 10;        // silencio_segundos
  QString loudnessStandard = "EBU";  // loudness_padrao: "EBU" (-23 LUFS) or "ATSC" (-24 LKFS)
  double loudnessToleranceLu = 2;    // loudness_tolerancia
  double loudnessSeconds = 10;       // loudness_segundos
  double truePeakDbtp = -1;          // pico_dbtp
  QString command;                   // notificar_comando: program and arguments; empty = none
  QString url;                       // notificar_url: http(s) address to POST to; empty = none

  double loudnessTarget() const;  // in LUFS, from the standard
  bool operator==(const AlarmSettings&) const = default;
};

// A value out of its key's range (or no number) keeps that key's default alone and, when
// refused is given, adds one message naming the key there: one bad value never takes the
// detectors down with it.
AlarmSettings readAlarmSettings(const IniFile& ini, QStringList* refused = nullptr);
// Writes every key, defaults included, so an operator finds them all in the file.
void writeAlarmSettings(IniFile& ini, const AlarmSettings& settings);

}  // namespace quorvi
