/*
 * Builds the catalog rows a recorded file leaves: a segment row with its gap rows as children, a
 * clip row holding that segment, and free-standing gap and alarm rows. Children name the column
 * that links them to the parent's id, so one write can insert the whole tree in order.
 */
#include "station/ledgerrows.h"

#include "core/alarms.h"
#include "core/filter.h"

namespace quorvi {

namespace {

// Partial and Unrepaired read the same in the catalog; segmentRow() tells them apart by leaving an
// unrepaired file unhashed.
QString stateText(SegmentState state) {
  switch (state) {
    case SegmentState::Complete:
      return QStringLiteral("completo");
    case SegmentState::Partial:
    case SegmentState::Unrepaired:
      return QStringLiteral("parcial");
    case SegmentState::Recovered:
      return QStringLiteral("recuperado");
  }
  return {};
}

QVariant optionalValue(const std::optional<double>& value) {
  // An absent measurement is stored as null, not as zero.
  return value ? QVariant(*value) : QVariant();
}

}  // namespace

CatalogRow segmentRow(const QString& arquivo, const RowChannel& channel, SegmentState state,
                      const TSegmentInfo& measured) {
  CatalogRow segment;
  segment.tabela = QStringLiteral("segmentos");
  // A file that could not be made whole is not hashed: nothing vouches for its contents.
  if (state != SegmentState::Unrepaired) segment.hashFile = arquivo;
  segment.campos = {{QStringLiteral("arquivo"), arquivo},
                    {QStringLiteral("canal"), channel.canal},
                    {QStringLiteral("descritor"), channel.descritor},
                    {QStringLiteral("inicio"), CatalogRow::stored(measured.inicio)},
                    {QStringLiteral("fim"), CatalogRow::stored(measured.fim)},
                    {QStringLiteral("quadros"), measured.frames},
                    {QStringLiteral("amostras"), measured.samples},
                    {QStringLiteral("estado"), stateText(state)},
                    {QStringLiteral("loudness"), optionalValue(measured.loudness)},
                    {QStringLiteral("pico"), optionalValue(measured.truePeak)}};
  // Each silent stretch measured in the file becomes a gap row of cause NoSignal, hung under this
  // segment.
  for (const auto& [from, to] : measured.lacunas) {
    CatalogRow gap = gapRow(channel, from, to, GapCause::NoSignal);
    gap.parentColumn = QStringLiteral("id_segmento");
    segment.children.append(gap);
  }
  return segment;
}

CatalogRow clipRow(const QDateTime& inicio, const QDateTime& fim, const QString& arquivo,
                   const RowChannel& channel, SegmentState state, const TSegmentInfo& measured) {
  // The clip is filed under the midnight of its start's date, so a clip crossing midnight belongs
  // to the day it began.
  CatalogRow clip = CatalogRow::clip(QDateTime(inicio.date(), QTime(0, 0)), inicio, fim, arquivo);
  CatalogRow segment = segmentRow(arquivo, channel, state, measured);
  segment.parentColumn = QStringLiteral("id_clip");
  clip.children.append(segment);
  return clip;
}

CatalogRow gapRow(const RowChannel& channel, const QDateTime& inicio, const QDateTime& fim,
                  GapCause cause) {
  // An end before the start is raised to the start, giving a zero-length gap rather than a
  // negative one.
  CatalogRow row = CatalogRow::gap(channel.canal, channel.descritor, inicio, std::max(fim, inicio),
                                   gapCauseText(cause));
  // One stretch, one row: written again after a kill, it goes in once.
  row.chave = QStringLiteral("lacuna:%1:%2").arg(channel.canal, toStoredDateTime(inicio));
  return row;
}

CatalogRow alarmRow(const QString& evento, AlarmKind kind, const RowChannel& channel,
                    const QDateTime& inicio, const QDateTime& fim, std::optional<double> valor) {
  // An alarm becomes an event row carrying the alarm kind's code and the measured value, or null
  // when there is none.
  return CatalogRow::event(evento, alarmCode(kind), channel.canal, channel.descritor, inicio, fim,
                           optionalValue(valor));
}

}  // namespace quorvi
