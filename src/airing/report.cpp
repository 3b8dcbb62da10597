/*
 * Builds airing reports. readAirings selects the airings of a date range and scope joined with
 * their pieces, readPlan parses a planned schedule, and checkPlan pairs each planned entry with at
 * most one unclaimed airing. writeReportCsv and writeReportPdf render the airings and any plan
 * results. A PlanCheck's airing is an index into the lines checkPlan was given, so the writers
 * must receive those same lines. Numbers use a comma as the decimal mark.
 */
#include "airing/report.h"

#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringConverter>
#include <QTextStream>
#include <cmath>

#include "core/catalogschema.h"
#include "core/filter.h"

namespace quorvi::airing {

namespace {

// An invalid time gives an empty cell.
QString brTime(const QDateTime& t) {
  return t.isValid() ? t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.z")) : QString();
}
// decimal(12.36, 1) gives "12,4".
QString decimal(double v, int places) {
  return QString::number(v, 'f', places).replace(u'.', u',');
}

// A campaign scope gives "campanha X, de <from> a <to>"; the station list is appended only when
// stations are given.
QString scopeText(const ReportQuery& q) {
  QString what;
  switch (q.by) {
    case ReportQuery::By::Everything:
      what = QStringLiteral("todas as peças");
      break;
    case ReportQuery::By::Campaign:
      what = QStringLiteral("campanha %1").arg(q.value);
      break;
    case ReportQuery::By::Advertiser:
      what = QStringLiteral("anunciante %1").arg(q.value);
      break;
    case ReportQuery::By::Piece:
      what = QStringLiteral("peça %1").arg(q.value);
      break;
  }
  return QStringLiteral("%1, de %2 a %3%4")
      .arg(what, q.from.toString(QStringLiteral("dd/MM/yyyy")),
           q.to.toString(QStringLiteral("dd/MM/yyyy")),
           q.stations.isEmpty() ? QString()
                                : QStringLiteral(", estações %1").arg(q.stations.join(u',')));
}

// Quotes a field only when it holds ';', a quote or a newline, and doubles the quotes inside:
// a"b;c becomes "a""b;c".
QString csvField(QString s) {
  if (s.contains(u';') || s.contains(u'"') || s.contains(u'\n'))
    s = u'"' + s.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
  return s;
}

// Tries the formats in order and takes the first that parses, so seconds are optional. Returns an
// invalid QDateTime when no format parses.
QDateTime parseWhen(const QString& text) {
  for (const char* f : {"dd/MM/yyyy HH:mm:ss", "dd/MM/yyyy HH:mm", "yyyy-MM-dd HH:mm:ss",
                        "yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm:ss"}) {
    const QDateTime t = QDateTime::fromString(text.trimmed(), QLatin1String(f));
    if (t.isValid()) return t;
  }
  return {};
}

}  // namespace

bool readAirings(QSqlDatabase& db, const ReportQuery& q, std::vector<ReportLine>* lines,
                 QString* error) {
  lines->clear();
  // Outside PostgreSQL the constant '' is selected, so column 1 exists in both cases and the
  // indexes below hold.
  const bool server = db.driverName() == QLatin1String("QPSQL");
  QString sql = QStringLiteral(
                    "SELECT v.id, %1, v.canal, p.anunciante, p.campanha, p.peca, v.inicio, "
                    "v.fim, p.duracao, v.veiculado, v.pontuacao, v.evidencia FROM veiculacoes v "
                    "JOIN pecas p ON p.id = v.id_peca WHERE v.inicio >= ? AND v.inicio < ?")
                    .arg(server ? QStringLiteral("v.estacao") : QStringLiteral("''"));
  // The range is whole days, local time, from midnight of q.from up to but excluding the midnight
  // after q.to. from and to on the same day cover that one day.
  QVariantList values{toStoredDateTime(QDateTime(q.from, QTime(0, 0))),
                      toStoredDateTime(QDateTime(q.to.addDays(1), QTime(0, 0)))};
  switch (q.by) {
    case ReportQuery::By::Campaign:
      sql += QStringLiteral(" AND p.campanha = ?");
      values << q.value;
      break;
    case ReportQuery::By::Advertiser:
      sql += QStringLiteral(" AND p.anunciante = ?");
      values << q.value;
      break;
    case ReportQuery::By::Piece:
      sql += QStringLiteral(" AND p.peca = ?");
      values << q.value;
      break;
    case ReportQuery::By::Everything:
      break;
  }
  // The station filter applies only on a server catalog. There is one placeholder per station, so
  // the names are bound rather than written into the SQL.
  if (server && !q.stations.isEmpty()) {
    QStringList marks;
    for (const QString& s : q.stations) {
      marks << QStringLiteral("?");
      values << s;
    }
    sql += QStringLiteral(" AND v.estacao IN (%1)").arg(marks.join(u','));
  }
  // Ties on start are ordered by id, giving a fixed order that checkPlan's tie rule relies on.
  sql += QStringLiteral(" ORDER BY v.inicio, v.id");
  QSqlQuery query(db);
  query.setForwardOnly(true);
  query.prepare(sql);
  // The values were appended in the same order as their placeholders were added to sql.
  for (const QVariant& v : values) query.addBindValue(v);
  if (!query.exec()) {
    *error = storeErrorText(query.lastError());
    return false;
  }
  while (query.next()) {
    ReportLine l;
    l.id = query.value(0).toLongLong();
    l.estacao = query.value(1).toString();
    l.canal = query.value(2).toString();
    l.anunciante = query.value(3).toString();
    l.campanha = query.value(4).toString();
    l.peca = query.value(5).toString();
    l.inicio = fromStoredDateTime(query.value(6));
    l.fim = fromStoredDateTime(query.value(7));
    l.duracao = query.value(8).toDouble();
    l.veiculado = query.value(9).toDouble();
    l.pontuacao = query.value(10).toDouble();
    l.evidencia = query.value(11).toString();
    lines->push_back(l);
  }
  return true;
}

bool readPlan(const QString& path, std::vector<PlannedAiring>* plan, QStringList* problems) {
  plan->clear();
  QFile file(path);
  // Returns false only when the file cannot be opened. Bad lines go to problems and are skipped,
  // and the call still returns true.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    problems->append(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return false;
  }
  QTextStream in(&file);
  in.setEncoding(QStringConverter::Utf8);
  int number = 0;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    ++number;
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    // A plain split on ';' with no quote handling. value() gives empty strings for missing fields,
    // so station and channel are optional.
    const QStringList f = line.split(u';');
    // Only the first line can be a heading, recognised by a first field of "peca".
    if (number == 1 &&
        f.value(0).trimmed().compare(QLatin1String("peca"), Qt::CaseInsensitive) == 0)
      continue;
    PlannedAiring p;
    p.line = number;
    p.peca = f.value(0).trimmed();
    p.previsto = parseWhen(f.value(1));
    p.estacao = f.value(2).trimmed();
    p.canal = f.value(3).trimmed();
    if (p.peca.isEmpty() || !p.previsto.isValid()) {
      problems->append(
          QStringLiteral("linha %1: esperado peca;dd/MM/aaaa HH:mm[:ss][;estacao[;canal]]")
              .arg(number));
      continue;
    }
    plan->push_back(p);
  }
  return true;
}

// NotAired, and any value not listed, fall through to the same text.
QString verdictText(Verdict v) {
  switch (v) {
    case Verdict::AsPlanned:
      return QStringLiteral("conforme");
    case Verdict::Late:
      return QStringLiteral("atrasada");
    case Verdict::CutShort:
      return QStringLiteral("incompleta");
    case Verdict::NotAired:
      break;
  }
  return QStringLiteral("não veiculada");
}

// Each planned entry, earliest first, takes the closest unclaimed airing of the same piece whose
// start lies in [-earlySeconds, lateSeconds] of the planned time. The station is compared only
// when both sides name one; the channel is compared whenever the plan names one. Results keep the
// plan's own order.
std::vector<PlanCheck> checkPlan(const std::vector<PlannedAiring>& plan,
                                 const std::vector<ReportLine>& lines, int onTimeSeconds,
                                 int earlySeconds, int lateSeconds) {
  std::vector<PlanCheck> checks;
  std::vector<bool> used(lines.size(), false);
  // Earliest plan lines first, so two plans of one piece take its airings in order.
  std::vector<size_t> order(plan.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return plan[a].previsto < plan[b].previsto; });
  checks.resize(plan.size());
  for (const size_t i : order) {
    const PlannedAiring& p = plan[i];
    PlanCheck c;
    c.planned = p;
    int best = -1;
    qint64 bestGap = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      const ReportLine& l = lines[k];
      if (used[k] || l.peca != p.peca) continue;
      if (!p.estacao.isEmpty() && !l.estacao.isEmpty() && l.estacao != p.estacao) continue;
      if (!p.canal.isEmpty() && l.canal != p.canal) continue;
      // A whole-second gap: planned 10:00:00 with lateSeconds 60 accepts an airing at 10:00:45
      // (45) and rejects one at 10:01:30 (90).
      const qint64 gap = p.previsto.secsTo(l.inicio);
      if (gap < -earlySeconds || gap > lateSeconds) continue;
      // On equal distance the earlier line in lines wins, because the comparison is strict.
      if (best < 0 || std::llabs(gap) < std::llabs(bestGap)) {
        best = int(k);
        bestGap = gap;
      }
    }
    if (best >= 0) {
      used[size_t(best)] = true;
      c.airing = best;
      // The delay is recomputed from milliseconds to keep its fraction; it is negative when the
      // airing is early.
      c.delaySeconds = p.previsto.msecsTo(lines[size_t(best)].inicio) / 1000.0;
      // A short airing outranks lateness: below 97 % aired is incomplete at any timing. Otherwise
      // the airing is late only past onTimeSeconds, so early airings inside the window count as
      // planned.
      c.verdict = lines[size_t(best)].veiculado < 0.97 ? Verdict::CutShort
                  : c.delaySeconds > onTimeSeconds     ? Verdict::Late
                                                       : Verdict::AsPlanned;
    }
    // An entry with no match is stored without its airing, delay or verdict being set here.
    checks[i] = c;
  }
  return checks;
}

bool writeReportCsv(const QString& path, const ReportTitle& title,
                    const std::vector<ReportLine>& lines, const std::vector<PlanCheck>& plan,
                    QString* error) {
  // QSaveFile replaces path only on commit, so a failed export leaves any earlier file in place.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    *error = file.errorString();
    return false;
  }
  QTextStream out(&file);
  out.setEncoding(QStringConverter::Utf8);
  out << "Relatório de veiculação;" << csvField(scopeText(title.query)) << '\n';
  out << "estacao;canal;anunciante;campanha;peca;data;inicio;fim;secundagem;duracao_peca;"
         "veiculado_pct;pontuacao;evidencia\n";
  for (const ReportLine& l : lines) {
    out << csvField(l.estacao) << ';' << csvField(l.canal) << ';' << csvField(l.anunciante) << ';'
        << csvField(l.campanha) << ';' << csvField(l.peca) << ';'
        << l.inicio.toString(QStringLiteral("dd/MM/yyyy")) << ';'
        << l.inicio.toString(QStringLiteral("HH:mm:ss.z")) << ';'
        << l.fim.toString(QStringLiteral("HH:mm:ss.z")) << ';' << decimal(l.secundagem(), 1) << ';'
        << decimal(l.duracao, 1) << ';' << decimal(100 * l.veiculado, 0) << ';'
        << decimal(l.pontuacao, 1) << ';' << csvField(l.evidencia) << '\n';
  }
  if (!plan.empty()) {
    out << "\nPlano de veiculação\n";
    out << "linha;peca;estacao;canal;previsto;situacao;inicio_veiculado;atraso_s;veiculado_pct\n";
    for (const PlanCheck& c : plan) {
      // airing indexes the lines passed to this call.
      const ReportLine* l = c.airing >= 0 ? &lines[size_t(c.airing)] : nullptr;
      out << c.planned.line << ';' << csvField(c.planned.peca) << ';' << csvField(c.planned.estacao)
          << ';' << csvField(c.planned.canal) << ';'
          << c.planned.previsto.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) << ';'
          << verdictText(c.verdict) << ';' << (l ? brTime(l->inicio) : QString()) << ';'
          << (l ? decimal(c.delaySeconds, 1) : QString()) << ';'
          << (l ? decimal(100 * l->veiculado, 0) : QString()) << '\n';
    }
  }
  out << "\n" << csvField(title.generated) << '\n';
  // Text still buffered in the QTextStream must reach the QSaveFile before commit, or it would be
  // missing from the file.
  out.flush();
  if (!file.commit()) {
    *error = file.errorString();
    return false;
  }
  return true;
}

bool writeReportPdf(const QString& path, const ReportTitle& title,
                    const std::vector<ReportLine>& lines, const std::vector<PlanCheck>& plan,
                    QString* error) {
  QPdfWriter pdf(path);
  pdf.setTitle(QStringLiteral("Relatório de veiculação"));
  pdf.setCreator(QStringLiteral("Quorvi"));
  pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape,
                                QMarginsF(12, 12, 12, 12), QPageLayout::Millimeter));
  // All drawing below is in device pixels at 150 dpi.
  pdf.setResolution(150);
  QPainter p;
  if (!p.begin(&pdf)) {
    *error = QStringLiteral("não foi possível escrever %1").arg(path);
    return false;
  }
  // The printable area inside the 12 mm margins, in pixels.
  const QRect page = pdf.pageLayout().paintRectPixels(pdf.resolution());
  const int width = page.width();
  QFont body(QStringLiteral("DejaVu Sans"), 8);
  QFont bold = body;
  bold.setBold(true);
  QFont heading = body;
  heading.setPointSize(14);
  heading.setBold(true);
  p.setFont(body);
  // The row height is the font's line height plus 4 pixels of spacing.
  const int row = QFontMetrics(body, &pdf).height() + 4;
  int y = 0;
  auto newPage = [&] {
    pdf.newPage();
    y = 0;
  };
  // Draws one row and starts a new page when the row would pass the bottom. Each cell is share ×
  // width pixels wide with 6 left as a gap, and longer text is cut with an ellipsis. On a
  // 1600-pixel page, share 0.09 gives 144 pixels and text up to 138. share needs at least as many
  // entries as cells.
  auto line = [&](const QStringList& cells, const std::vector<double>& share, bool strong) {
    if (y + row > page.height()) newPage();
    p.setFont(strong ? bold : body);
    double x = 0;
    for (int i = 0; i < cells.size(); ++i) {
      const int w = int(share[size_t(i)] * width);
      p.drawText(QRect(int(x), y, w - 6, row), Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetrics(p.font(), &pdf).elidedText(cells[i], Qt::ElideRight, w - 6));
      x += w;
    }
    y += row;
  };
  // The title goes at the top of the first page in a box two rows high, before any page-break
  // check.
  p.setFont(heading);
  p.drawText(QRect(0, y, width, row * 2), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Relatório de veiculação"));
  y += row * 2;
  p.setFont(body);
  p.drawText(QRect(0, y, width, row), Qt::AlignLeft, scopeText(title.query));
  y += row;
  // Total seconds on air over all lines, for the summary line.
  double total = 0;
  for (const ReportLine& l : lines) total += l.secundagem();
  p.drawText(
      QRect(0, y, width, row), Qt::AlignLeft,
      QStringLiteral("%1 veiculação(ões), %2 s no ar").arg(lines.size()).arg(decimal(total, 1)));
  y += row * 2;
  // Eleven shares that add up to exactly 1.0, one per column of the airing table.
  const std::vector<double> cols{0.09, 0.05, 0.11, 0.12, 0.12, 0.13, 0.07, 0.06, 0.05, 0.05, 0.15};
  line({QStringLiteral("Estação"), QStringLiteral("Canal"), QStringLiteral("Anunciante"),
        QStringLiteral("Campanha"), QStringLiteral("Peça"), QStringLiteral("Início"),
        QStringLiteral("Fim"), QStringLiteral("Secund."), QStringLiteral("Veic."),
        QStringLiteral("Pont."), QStringLiteral("Evidência")},
       cols, true);
  for (const ReportLine& l : lines)
    line({l.estacao, l.canal, l.anunciante, l.campanha, l.peca, brTime(l.inicio),
          l.fim.toString(QStringLiteral("HH:mm:ss.z")), decimal(l.secundagem(), 1) + u's',
          decimal(100 * l.veiculado, 0) + u'%', decimal(l.pontuacao, 1),
          l.evidencia.isEmpty() ? QStringLiteral("—") : l.evidencia},
         cols, false);
  if (!plan.empty()) {
    y += row;
    line({QStringLiteral("Plano de veiculação")}, {1.0}, true);
    // Nine shares that add up to exactly 1.0, one per column of the plan table.
    const std::vector<double> pc{0.05, 0.16, 0.1, 0.06, 0.15, 0.13, 0.15, 0.1, 0.1};
    line({QStringLiteral("Linha"), QStringLiteral("Peça"), QStringLiteral("Estação"),
          QStringLiteral("Canal"), QStringLiteral("Previsto"), QStringLiteral("Situação"),
          QStringLiteral("Veiculada em"), QStringLiteral("Atraso"), QStringLiteral("Veic.")},
         pc, true);
    for (const PlanCheck& c : plan) {
      // airing indexes the lines passed to this call.
      const ReportLine* l = c.airing >= 0 ? &lines[size_t(c.airing)] : nullptr;
      line({QString::number(c.planned.line), c.planned.peca, c.planned.estacao, c.planned.canal,
            c.planned.previsto.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")),
            verdictText(c.verdict), l ? brTime(l->inicio) : QString(),
            l ? decimal(c.delaySeconds, 1) + u's' : QString(),
            l ? decimal(100 * l->veiculado, 0) + u'%' : QString()},
           pc, false);
    }
  }
  y += row;
  line({title.generated}, {1.0}, false);
  // Ending the painter finishes the PDF.
  p.end();
  // Painting reports no write error, so the file's existence is the success check.
  if (!QFile::exists(path)) {
    *error = QStringLiteral("não foi possível escrever %1").arg(path);
    return false;
  }
  return true;
}

}  // namespace quorvi::airing
