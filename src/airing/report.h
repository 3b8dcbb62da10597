#pragma once

#include <QDate>
#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <vector>

namespace quorvi::airing {

// "Relatório de veiculação": the airings of a campaign, an advertiser or a piece over a range
// of days and stations, as CSV (UTF-8, ';') and PDF; with a planned schedule, what aired as
// planned, late, cut short or not at all. No widgets: QPdfWriter needs a Gui application only.
struct ReportQuery {
  QDate from, to;        // days, both included
  QStringList stations;  // empty: every station (a file catalog has one)
  enum class By { Everything, Campaign, Advertiser, Piece };
  By by = By::Everything;
  QString value;  // the campaign, advertiser or piece named
};

struct ReportLine {
  qint64 id = 0;  // veiculacoes.id
  QString estacao, canal, anunciante, campanha, peca;
  QDateTime inicio, fim;
  double duracao = 0;    // the piece's length, s
  double veiculado = 0;  // share of it that aired
  double pontuacao = 0;
  QString evidencia;  // the clip exported for it, once one is made
  double secundagem() const { return inicio.msecsTo(fim) / 1000.0; }
};

// In time order. False with the store's text.
bool readAirings(QSqlDatabase& db, const ReportQuery& query, std::vector<ReportLine>* lines,
                 QString* error);

// The planned schedule: a CSV of expected airings, "peca;inicio[;estacao[;canal]]", the time
// as dd/MM/yyyy HH:mm[:ss] or yyyy-MM-dd HH:mm[:ss]; a heading line is skipped.
struct PlannedAiring {
  int line = 0;
  QString peca, estacao, canal;
  QDateTime previsto;
};
bool readPlan(const QString& path, std::vector<PlannedAiring>* plan, QStringList* problems);

enum class Verdict { AsPlanned, Late, CutShort, NotAired };
QString verdictText(Verdict v);  // "conforme", "atrasada", "incompleta", "não veiculada"

struct PlanCheck {
  PlannedAiring planned;
  Verdict verdict = Verdict::NotAired;
  int airing = -1;  // index in the report's lines
  double delaySeconds = 0;
};
// Each planned airing is matched to the nearest airing of its piece (on its station and
// channel when the plan names them) starting at most `earlySeconds` before it or
// `lateSeconds` after it; an airing answers one plan line at most. Past `onTimeSeconds` it is
// late; less than 97 % of the piece aired is cut short.
std::vector<PlanCheck> checkPlan(const std::vector<PlannedAiring>& plan,
                                 const std::vector<ReportLine>& lines, int onTimeSeconds = 60,
                                 int earlySeconds = 300, int lateSeconds = 3600);

struct ReportTitle {
  ReportQuery query;
  QString generated;  // who or what made it, shown at the foot
};
bool writeReportCsv(const QString& path, const ReportTitle& title,
                    const std::vector<ReportLine>& lines, const std::vector<PlanCheck>& plan,
                    QString* error);
bool writeReportPdf(const QString& path, const ReportTitle& title,
                    const std::vector<ReportLine>& lines, const std::vector<PlanCheck>& plan,
                    QString* error);

}  // namespace quorvi::airing
