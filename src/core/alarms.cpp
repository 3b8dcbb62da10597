#include "core/alarms.h"

#include <QLocale>
#include <array>
#include <cmath>

#include "core/inifile.h"

namespace quorvi {

namespace {

const QString kSection = QStringLiteral("ALARMES");

struct KindNames {
  AlarmKind kind;
  const char* code;
  const char* title;  // UTF-8
};

constexpr std::array<KindNames, 7> kKinds{{
    {AlarmKind::Black, "preto", "Preto"},
    {AlarmKind::Frozen, "congelado", "Congelado"},
    {AlarmKind::Silence, "silencio", "Silêncio"},
    {AlarmKind::NoSignal, "sem_sinal", "Sem sinal"},
    {AlarmKind::Loudness, "loudness", "Loudness alta"},
    {AlarmKind::TruePeak, "pico", "Pico acima do limite"},
    {AlarmKind::Integrity, "integridade", "Arquivo alterado"},
}};

const KindNames& names(AlarmKind kind) {
  for (const KindNames& names : kKinds)
    if (names.kind == kind) return names;
  return kKinds.front();
}

// Decimal text with a dot, as operators write it; anything else keeps the fallback.
double readNumber(const IniFile& ini, const QString& key, double fallback) {
  bool ok = false;
  const double value = ini.ReadString(kSection, key, QString()).toDouble(&ok);
  return ok && std::isfinite(value) ? value : fallback;
}

void writeNumber(IniFile& ini, const QString& key, double value) {
  ini.WriteString(kSection, key, QString::number(value, 'g', QLocale::FloatingPointShortest));
}

}  // namespace

QString alarmCode(AlarmKind kind) { return QString::fromLatin1(names(kind).code); }

QString alarmTitle(AlarmKind kind) { return QString::fromUtf8(names(kind).title); }

std::optional<AlarmKind> alarmKindFromCode(const QString& code) {
  for (const KindNames& names : kKinds)
    if (code == QLatin1String(names.code)) return names.kind;
  return std::nullopt;
}

double AlarmSettings::loudnessTarget() const {
  return loudnessStandard.compare(QLatin1String("ATSC"), Qt::CaseInsensitive) == 0 ? -24 : -23;
}

AlarmSettings readAlarmSettings(const IniFile& ini) {
  AlarmSettings s;
  s.enabled = ini.ReadBool(kSection, QStringLiteral("ativo"), s.enabled);
  s.blackLumaPercent = readNumber(ini, QStringLiteral("preto_luma"), s.blackLumaPercent);
  s.blackPicturePercent = readNumber(ini, QStringLiteral("preto_proporcao"), s.blackPicturePercent);
  s.blackSeconds = readNumber(ini, QStringLiteral("preto_segundos"), s.blackSeconds);
  s.frozenNoiseDb = readNumber(ini, QStringLiteral("congelado_ruido"), s.frozenNoiseDb);
  s.frozenSeconds = readNumber(ini, QStringLiteral("congelado_segundos"), s.frozenSeconds);
  s.silenceDbfs = readNumber(ini, QStringLiteral("silencio_dbfs"), s.silenceDbfs);
  s.silenceSeconds = readNumber(ini, QStringLiteral("silencio_segundos"), s.silenceSeconds);
  const QString standard = ini.ReadString(kSection, QStringLiteral("loudness_padrao"), QString());
  s.loudnessStandard = standard.compare(QLatin1String("ATSC"), Qt::CaseInsensitive) == 0
                           ? QStringLiteral("ATSC")
                           : QStringLiteral("EBU");
  s.loudnessToleranceLu =
      readNumber(ini, QStringLiteral("loudness_tolerancia"), s.loudnessToleranceLu);
  s.loudnessSeconds = readNumber(ini, QStringLiteral("loudness_segundos"), s.loudnessSeconds);
  s.truePeakDbtp = readNumber(ini, QStringLiteral("pico_dbtp"), s.truePeakDbtp);
  s.command = ini.ReadString(kSection, QStringLiteral("notificar_comando"), QString());
  s.url = ini.ReadString(kSection, QStringLiteral("notificar_url"), QString());
  return s;
}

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
