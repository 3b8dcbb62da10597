/*
 * Maps each AlarmKind to a stable code and a display title through one table, and reads and writes
 * the ALARMES section of an ini file as AlarmSettings. A number is read as text and accepted only
 * when it parses and lies within its key's range. Otherwise the value already in the struct, its
 * default, is kept and a line describing the refusal is added for the caller. Writing uses the
 * same keys and the shortest number form, so numbers written read back unchanged.
 */
#include "core/alarms.h"

#include <QLocale>
#include <array>
#include <cmath>

#include "core/inifile.h"

namespace quorvi {

namespace {

const QString kSection = QStringLiteral("ALARMES");

// One table row: the code used in the JSON and the command's environment, and the title shown to
// the operator.
struct KindNames {
  AlarmKind kind;
  const char* code;
  const char* title;  // UTF-8
};

// Thirteen rows, one per kind; alarmCode, alarmTitle and alarmKindFromCode all search this table.
constexpr std::array<KindNames, 13> kKinds{{
    {AlarmKind::Black, "preto", "Preto"},
    {AlarmKind::Frozen, "congelado", "Congelado"},
    {AlarmKind::Silence, "silencio", "Silêncio"},
    {AlarmKind::NoSignal, "sem_sinal", "Sem sinal"},
    {AlarmKind::Loudness, "loudness", "Loudness alta"},
    {AlarmKind::TruePeak, "pico", "Pico acima do limite"},
    {AlarmKind::TsSyncLoss, "ts_sincronismo", "TS: perda de sincronismo"},
    {AlarmKind::TsSyncByte, "ts_byte_sincronismo", "TS: byte de sincronismo"},
    {AlarmKind::TsPat, "ts_pat", "TS: erro de PAT"},
    {AlarmKind::TsContinuity, "ts_continuidade", "TS: erro de continuidade"},
    {AlarmKind::TsPmt, "ts_pmt", "TS: erro de PMT"},
    {AlarmKind::TsPid, "ts_pid", "TS: PID ausente"},
    {AlarmKind::Integrity, "integridade", "Arquivo alterado"},
}};

const KindNames& names(AlarmKind kind) {
  for (const KindNames& names : kKinds)
    if (names.kind == kind) return names;
  // A kind missing from the table falls back to the first row, Black.
  return kKinds.front();
}

// What the detectors can take: FFmpeg's own option ranges for the thresholds, at most a day
// for a duration (it becomes microseconds).
struct Range {
  double low, high;
};
// A day in seconds: the upper bound for every duration key.
constexpr double kDay = 86400;

QString numberText(double value) {
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Decimal text with a dot, as operators write it; anything else, or a value out of range,
// keeps the fallback and is said in refused.
double readNumber(const IniFile& ini, const QString& key, double fallback, Range range,
                  QStringList* refused) {
  const QString text = ini.ReadString(kSection, key, QString()).trimmed();
  // A missing or blank key keeps the fallback quietly, with no refusal line.
  if (text.isEmpty()) return fallback;
  bool ok = false;
  const double value = text.toDouble(&ok);
  // A parsed infinity fails isfinite and is reported as out of range; a NaN is reported as not a
  // number.
  if (ok && std::isfinite(value) && value >= range.low && value <= range.high) return value;
  // refused may be null, and then refusals are only applied, not reported.
  if (refused)
    refused->append(QStringLiteral("[ALARMES] %1=%2 %3 (de %4 a %5); vale %6")
                        .arg(key, text,
                             ok && !std::isnan(value) ? QStringLiteral("fora do intervalo aceito")
                                                      : QStringLiteral("não é um número"),
                             numberText(range.low), numberText(range.high), numberText(fallback)));
  return fallback;
}

void writeNumber(IniFile& ini, const QString& key, double value) {
  ini.WriteString(kSection, key, QString::number(value, 'g', QLocale::FloatingPointShortest));
}

}  // namespace

// Codes are plain ASCII, hence Latin-1; titles carry accents and are read as UTF-8.
QString alarmCode(AlarmKind kind) { return QString::fromLatin1(names(kind).code); }

QString alarmTitle(AlarmKind kind) { return QString::fromUtf8(names(kind).title); }

std::optional<AlarmKind> alarmKindFromCode(const QString& code) {
  for (const KindNames& names : kKinds)
    if (code == QLatin1String(names.code)) return names.kind;
  return std::nullopt;
}

double AlarmSettings::loudnessTarget() const {
  // ATSC, in any case, targets -24 LUFS; any other standard gets -23.
  return loudnessStandard.compare(QLatin1String("ATSC"), Qt::CaseInsensitive) == 0 ? -24 : -23;
}

AlarmSettings readAlarmSettings(const IniFile& ini, QStringList* refused) {
  AlarmSettings s;
  // Each key's fallback is the field's current value, the default in a fresh AlarmSettings.
  const auto number = [&](const char* key, double& value, Range range) {
    value = readNumber(ini, QString::fromLatin1(key), value, range, refused);
  };
  s.enabled = ini.ReadBool(kSection, QStringLiteral("ativo"), s.enabled);
  number("preto_luma", s.blackLumaPercent, {0, 100});
  number("preto_proporcao", s.blackPicturePercent, {0, 100});
  number("preto_segundos", s.blackSeconds, {0, kDay});
  // freezedetect takes a noise ratio up to 1 (0 dB); 10^(-400/20) is below a double's reach.
  number("congelado_ruido", s.frozenNoiseDb, {-300, 0});
  number("congelado_segundos", s.frozenSeconds, {0, kDay});
  number("silencio_dbfs", s.silenceDbfs, {-300, 0});
  number("silencio_segundos", s.silenceSeconds, {0, kDay});
  const QString standard = ini.ReadString(kSection, QStringLiteral("loudness_padrao"), QString());
  // Missing or unrecognised text becomes EBU, so loudnessStandard always holds exactly "ATSC" or
  // "EBU".
  s.loudnessStandard = standard.compare(QLatin1String("ATSC"), Qt::CaseInsensitive) == 0
                           ? QStringLiteral("ATSC")
                           : QStringLiteral("EBU");
  number("loudness_tolerancia", s.loudnessToleranceLu, {0, 100});
  number("loudness_segundos", s.loudnessSeconds, {0, kDay});
  number("pico_dbtp", s.truePeakDbtp, {-100, 20});
  // Command and address are kept as written; AlarmNotifier::configure trims them.
  s.command = ini.ReadString(kSection, QStringLiteral("notificar_comando"), QString());
  s.url = ini.ReadString(kSection, QStringLiteral("notificar_url"), QString());
  return s;
}

// Writes every key, defaults included, in the order readAlarmSettings reads them.
void writeAlarmSettings(IniFile& ini, const AlarmSettings& s) {
  ini.WriteBool(kSection, QStringLiteral("ativo"), s.enabled);
  writeNumber(ini, QStringLiteral("preto_luma"), s.blackLumaPercent);
  writeNumber(ini, QStringLiteral("preto_proporcao"), s.blackPicturePercent);
  writeNumber(ini, QStringLiteral("preto_segundos"), s.blackSeconds);
  writeNumber(ini, QStringLiteral("congelado_ruido"), s.frozenNoiseDb);
  writeNumber(ini, QStringLiteral("congelado_segundos"), s.frozenSeconds);
  writeNumber(ini, QStringLiteral("silencio_dbfs"), s.silenceDbfs);
  writeNumber(ini, QStringLiteral("silencio_segundos"), s.silenceSeconds);
  ini.WriteString(kSection, QStringLiteral("loudness_padrao"), s.loudnessStandard);
  writeNumber(ini, QStringLiteral("loudness_tolerancia"), s.loudnessToleranceLu);
  writeNumber(ini, QStringLiteral("loudness_segundos"), s.loudnessSeconds);
  writeNumber(ini, QStringLiteral("pico_dbtp"), s.truePeakDbtp);
  ini.WriteString(kSection, QStringLiteral("notificar_comando"), s.command);
  ini.WriteString(kSection, QStringLiteral("notificar_url"), s.url);
}

}  // namespace quorvi
