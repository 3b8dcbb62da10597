/*
 * A dialog over the catalog's veiculacoes table. It lists the airings found between two dates,
 * optionally filtered by campaign, advertiser or piece. It also drives the station's Airings
 * object to import pieces into the library, search the recordings for them, export one airing's
 * evidence and write a report. lines_ keeps the lines last read, one per table row, and the
 * evidence export picks from it by the selected row. Every button handler runs inside
 * window_.dialogs().guarded and signals problems by throwing Error. The slow work is asynchronous,
 * with callbacks that check a QPointer first.
 */
#include "maintenance/airings_dialog.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSqlDatabase>
#include <QStringConverter>
#include <QTableWidget>
#include <QTextStream>
#include <QVBoxLayout>

#include "airing/piecelibrary.h"
#include "app/TFrmPrincipal.h"
#include "app/controls.h"
#include "core/error.h"
#include "station/airings.h"
#include "station/channel.h"
#include "station/station.h"

namespace quorvi {

namespace {

const QString kTitle = QStringLiteral("Veiculações");

// A wall-clock time with a comma in place of the decimal point.
QString tenth(const QDateTime& t) {
  return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.z")).replace(u'.', u',');
}

// One decimal, with a comma. For example, 30.04 s gives "30,0".
QString seconds(double s) { return QString::number(s, 'f', 1).replace(u'.', u','); }

}  // namespace

AiringsDialog::AiringsDialog(TFrmPrincipal& window)
    : QDialog(&window), window_(window), station_(window.station()) {
  setObjectName(QStringLiteral("dlgveiculacoes"));
  setWindowTitle(kTitle);
  resize(980, 560);
  auto* column = new QVBoxLayout(this);

  auto* range = new QHBoxLayout;
  // Both dates start at the station's today.
  const QDate today = station_.now().date();
  range->addWidget(new QLabel(QStringLiteral("De"), this));
  airde = new QDateEdit(today, this);
  airde->setObjectName(QStringLiteral("airde"));
  airde->setCalendarPopup(true);
  range->addWidget(airde);
  range->addWidget(new QLabel(QStringLiteral("Até"), this));
  airate = new QDateEdit(today, this);
  airate->setObjectName(QStringLiteral("airate"));
  airate->setCalendarPopup(true);
  range->addWidget(airate);
  cbfiltroveiculacao = new QComboBox(this);
  cbfiltroveiculacao->setObjectName(QStringLiteral("cbfiltroveiculacao"));
  // The combo's index is the filter kind that query() maps: 0 everything, 1 campaign, 2
  // advertiser, 3 piece.
  cbfiltroveiculacao->addItems({QStringLiteral("Todas"), QStringLiteral("Campanha"),
                                QStringLiteral("Anunciante"), QStringLiteral("Peça")});
  range->addWidget(cbfiltroveiculacao);
  edfiltroveiculacao = new QLineEdit(this);
  edfiltroveiculacao->setObjectName(QStringLiteral("edfiltroveiculacao"));
  range->addWidget(edfiltroveiculacao, 1);
  auto* refresh = new QPushButton(QStringLiteral("Atualizar"), this);
  refresh->setObjectName(QStringLiteral("btatualizarveiculacoes"));
  range->addWidget(refresh);
  column->addLayout(range);

  // Nine columns, matching the nine cells each refresh fills per line.
  tblveiculacoes = new QTableWidget(0, 9, this);
  tblveiculacoes->setObjectName(QStringLiteral("tblveiculacoes"));
  tblveiculacoes->setHorizontalHeaderLabels(
      {QStringLiteral("Início"), QStringLiteral("Fim"), QStringLiteral("Secundagem"),
       QStringLiteral("Peça"), QStringLiteral("Anunciante"), QStringLiteral("Campanha"),
       QStringLiteral("Canal"), QStringLiteral("Veiculado"), QStringLiteral("Evidência")});
  tblveiculacoes->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblveiculacoes->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblveiculacoes->setSelectionMode(QAbstractItemView::SingleSelection);
  tblveiculacoes->verticalHeader()->hide();
  tblveiculacoes->horizontalHeader()->setStretchLastSection(true);
  tblveiculacoes->setFont(uiFont(11, false));
  column->addWidget(tblveiculacoes, 1);

  auto* pieces = new QHBoxLayout;
  lblpecas = new QLabel(this);
  lblpecas->setObjectName(QStringLiteral("lblpecas"));
  pieces->addWidget(lblpecas);
  pieces->addStretch();
  pieces->addWidget(new QLabel(QStringLiteral("Anunciante"), this));
  edanunciante = new QLineEdit(this);
  edanunciante->setObjectName(QStringLiteral("edanunciante"));
  pieces->addWidget(edanunciante);
  pieces->addWidget(new QLabel(QStringLiteral("Campanha"), this));
  edcampanha = new QLineEdit(this);
  edcampanha->setObjectName(QStringLiteral("edcampanha"));
  pieces->addWidget(edcampanha);
  auto* import = new QPushButton(QStringLiteral("Importar peças…"), this);
  import->setObjectName(QStringLiteral("btimportarpecas"));
  import->setToolTip(
      QStringLiteral("Arquivos de som ou vídeo (com o anunciante e a campanha ao lado), ou uma "
                     "lista CSV arquivo;anunciante;campanha;peca"));
  pieces->addWidget(import);
  column->addLayout(pieces);

  auto* actions = new QHBoxLayout;
  btbuscarveiculacoes = new QPushButton(QStringLiteral("Buscar no arquivo"), this);
  btbuscarveiculacoes->setObjectName(QStringLiteral("btbuscarveiculacoes"));
  btbuscarveiculacoes->setToolTip(
      QStringLiteral("Procura as peças da biblioteca nas gravações dos dias escolhidos"));
  actions->addWidget(btbuscarveiculacoes);
  btevidencia = new QPushButton(QStringLiteral("Exportar evidência"), this);
  btevidencia->setObjectName(QStringLiteral("btevidencia"));
  actions->addWidget(btevidencia);
  actions->addStretch();
  auto* report = new QPushButton(QStringLiteral("Relatório de veiculação…"), this);
  report->setObjectName(QStringLiteral("btrelatorioveiculacao"));
  actions->addWidget(report);
  column->addLayout(actions);
  useDisplayFormats(this);

  // Wraps each handler in window_.dialogs().guarded, the path all five buttons share.
  auto on = [this](QPushButton* button, void (AiringsDialog::*handler)()) {
    connect(button, &QPushButton::clicked, this,
            [this, handler] { window_.dialogs().guarded(this, [&] { (this->*handler)(); }); });
  };
  on(refresh, &AiringsDialog::btatualizarveiculacoesClick);
  on(import, &AiringsDialog::btimportarpecasClick);
  on(btbuscarveiculacoes, &AiringsDialog::btbuscarveiculacoesClick);
  on(btevidencia, &AiringsDialog::btevidenciaClick);
  on(report, &AiringsDialog::btrelatorioveiculacaoClick);
  // The library count is redrawn whenever Airings reports a loaded library.
  connect(&station_.airings(), &Airings::libraryLoaded, this, [this] { showLibrary(); });
  // A new airing of the days shown comes into the list.
  connect(&station_, &Station::published, this, [this](const StationEvent& event) {
    // Rereads only for a written veiculacoes row, while the dialog is visible and its end date is
    // today or later. A list ending before today is left as it is.
    if (const auto* row = std::get_if<RowWritten>(&event);
        row && row->tabela == QLatin1String("veiculacoes") && isVisible() &&
        airate->date() >= station_.now().date())
      window_.dialogs().guarded(this, [this] { btatualizarveiculacoesClick(); });
  });
  showLibrary();
}

void AiringsDialog::showLibrary() {
  const Airings& a = station_.airings();
  // Three cases: search switched off, the singular for exactly one piece, and the plural
  // otherwise, including 0.
  lblpecas->setText(!a.enabled() ? QStringLiteral("Busca de peças desligada ([VEICULACAO] ativo=0)")
                    : a.pieceCount() == 1
                        ? QStringLiteral("Biblioteca: 1 peça")
                        : QStringLiteral("Biblioteca: %1 peças").arg(a.pieceCount()));
}

airing::ReportQuery AiringsDialog::query() const {
  airing::ReportQuery q;
  q.from = airde->date();
  q.to = airate->date();
  // An inverted range is refused before anything is read.
  if (q.to < q.from) throw Error(QStringLiteral("A data final é anterior à inicial."));
  // With a server store, only this station's rows are asked for. Otherwise q.stations stays empty.
  if (station_.store().server) q.stations = {station_.store().station};
  const QString value = edfiltroveiculacao->text().trimmed();
  const int by = cbfiltroveiculacao->currentIndex();
  // Any filter but Todas needs a value, and the message names what is missing.
  if (by > 0 && value.isEmpty())
    throw Error(QStringLiteral("Informe %1 a filtrar.")
                    .arg(by == 1   ? QStringLiteral("a campanha")
                         : by == 2 ? QStringLiteral("o anunciante")
                                   : QStringLiteral("a peça")));
  q.by = by == 1   ? airing::ReportQuery::By::Campaign
         : by == 2 ? airing::ReportQuery::By::Advertiser
         : by == 3 ? airing::ReportQuery::By::Piece
                   : airing::ReportQuery::By::Everything;
  q.value = value;
  return q;
}

void AiringsDialog::btatualizarveiculacoesClick() {
  const airing::ReportQuery q = query();
  QSqlDatabase db = QSqlDatabase::database(station_.catalogConnection());
  QString error;
  std::vector<airing::ReportLine> lines;
  // lines_ and the table change only after a successful read, so a failure leaves the previous
  // list shown.
  if (!airing::readAirings(db, q, &lines, &error)) throw Error(error);
  lines_ = std::move(lines);
  // Table rows match lines_ by index, which btevidenciaClick relies on.
  tblveiculacoes->setRowCount(int(lines_.size()));
  for (int r = 0; r < int(lines_.size()); ++r) {
    const airing::ReportLine& l = lines_[size_t(r)];
    // A fraction aired of 0.97 or more counts as complete. For example, 0.9 shows "incompleta (90
    // %)". The evidence column shows only the file name.
    const QStringList cells{
        tenth(l.inicio),
        tenth(l.fim),
        seconds(l.secundagem()),
        l.peca,
        l.anunciante,
        l.campanha,
        l.canal,
        l.veiculado >= 0.97 ? QStringLiteral("completa")
                            : QStringLiteral("incompleta (%1 %)").arg(qRound(l.veiculado * 100)),
        QFileInfo(l.evidencia).fileName()};
    for (int c = 0; c < cells.size(); ++c)
      tblveiculacoes->setItem(r, c, new QTableWidgetItem(cells[c]));
  }
  tblveiculacoes->resizeColumnsToContents();
}

QStringList AiringsDialog::ask(const QString& title, const QString& filter, bool save,
                               bool many) const {
  // When the options supply airingDialog, its answer to the title replaces every file dialog
  // below.
  if (const auto& chosen = window_.options().airingDialog) return chosen(title);
  // The file dialogs need a non-const parent widget.
  auto* self = const_cast<AiringsDialog*>(this);
  const auto opts = QFileDialog::DontUseNativeDialog;
  // Where the recordings are: evidence and reports usually go beside them.
  const QString start = station_.recordingsDir();
  // The mode is chosen in this order: save, then an empty filter meaning a folder, then one or
  // many files to open. Only the save and folder dialogs start in the recordings folder.
  if (save) {
    const QString f = QFileDialog::getSaveFileName(self, title, start, filter, nullptr, opts);
    return f.isEmpty() ? QStringList{} : QStringList{f};
  }
  if (filter.isEmpty()) {
    const QString d =
        QFileDialog::getExistingDirectory(self, title, start, QFileDialog::ShowDirsOnly | opts);
    return d.isEmpty() ? QStringList{} : QStringList{d};
  }
  if (many) return QFileDialog::getOpenFileNames(self, title, {}, filter, nullptr, opts);
  const QString f = QFileDialog::getOpenFileName(self, title, {}, filter, nullptr, opts);
  return f.isEmpty() ? QStringList{} : QStringList{f};
}

void AiringsDialog::tell(const QString& text, QMessageBox::Icon icon) const {
  // Messages go through the window's dialogs with this dialog's title.
  window_.dialogs().show(const_cast<AiringsDialog*>(this), text, kTitle, icon);
}

void AiringsDialog::btimportarpecasClick() {
  const QStringList files = ask(
      QStringLiteral("Importar peças"),
      QStringLiteral("Som, vídeo ou lista CSV (*.wav *.mp3 *.mp2 *.aac *.m4a *.wma *.ogg *.flac "
                     "*.wmv *.asf *.mp4 *.ts *.mpg *.mov *.avi *.csv);;Todos os arquivos (*)"),
      false, true);
  if (files.isEmpty()) return;
  std::vector<airing::PieceRecord> pieces;
  QStringList refused;
  for (const QString& file : files) {
    // A CSV is a list of pieces with each line checked on its own. The CSV's folder is passed as
    // the base for its lines.
    if (file.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)) {
      QFile list(file);
      if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        refused << QStringLiteral("Recusada: %1 — %2").arg(file, list.errorString());
        continue;
      }
      QTextStream in(&list);
      in.setEncoding(QStringConverter::Utf8);
      std::vector<airing::PieceListLine> lines;
      airing::readPieceList(in, QFileInfo(file).absoluteDir(), &lines);
      for (const airing::PieceListLine& l : lines) {
        // Accepted lines become pieces. Refused ones are reported with the CSV's name and the line
        // number.
        if (l.refused.isEmpty())
          pieces.push_back(l.piece);
        else
          refused << QStringLiteral("Recusada (%1, linha %2): %3")
                         .arg(QFileInfo(file).fileName())
                         .arg(l.line)
                         .arg(l.refused);
      }
      continue;
    }
    // A sound or a video: the piece is named by its file, with the advertiser and campaign given.
    airing::PieceRecord p;
    p.arquivo = file;
    // completeBaseName keeps inner dots, so "spot.final.mp3" becomes the piece "spot.final".
    p.peca = QFileInfo(file).completeBaseName();
    p.anunciante = edanunciante->text().trimmed();
    p.campanha = edcampanha->text().trimmed();
    pieces.push_back(p);
  }
  // With nothing to import, only the refusals are shown and Airings is not called.
  if (pieces.empty()) {
    tell(refused.join(u'\n'), QMessageBox::Warning);
    return;
  }
  setCursor(Qt::BusyCursor);
  // The import finishes later. The QPointer turns the callback into a no-op if the dialog has been
  // destroyed meanwhile. The busy cursor lasts until the callback runs.
  QPointer<AiringsDialog> self(this);
  station_.airings().importPieces(pieces, [self, refused](const Airings::ImportResult& result) {
    if (!self) return;
    self->unsetCursor();
    // The summary joins the import's own lines and refusals with those found here. Any refusal
    // makes it a warning.
    QStringList lines = result.lines + refused;
    lines << QStringLiteral("%1 importada(s), %2 recusada(s).")
                 .arg(result.imported)
                 .arg(result.refused + refused.size());
    self->tell(lines.join(u'\n'),
               result.refused + refused.size() ? QMessageBox::Warning : QMessageBox::Information);
  });
}

void AiringsDialog::btbuscarveiculacoesClick() {
  Airings& airings = station_.airings();
  // The same button cancels a search that is already running instead of starting another.
  if (airings.searching()) {
    airings.cancelSearch();
    return;
  }
  const airing::ReportQuery q = query();
  // The dates become a half-open span of whole days. For example, 01/03 to 02/03 searches from
  // 01/03 00:00 up to 03/03 00:00.
  const QDateTime from(q.from, QTime(0, 0));
  const QDateTime to(q.to.addDays(1), QTime(0, 0));
  QPointer<AiringsDialog> self(this);
  const bool started = airings.searchBack(from, to, [self](int found, const QString& error) {
    if (!self) return;
    self->btbuscarveiculacoes->setText(QStringLiteral("Buscar no arquivo"));
    // When the search ends, the label is restored and the list is reread to show what was found.
    self->window_.dialogs().guarded(self, [&] { self->btatualizarveiculacoesClick(); });
    QString text = found == 1 ? QStringLiteral("1 veiculação nova encontrada.")
                              : QStringLiteral("%1 veiculações novas encontradas.").arg(found);
    if (!error.isEmpty()) text += u'\n' + error;
    self->tell(text, error.isEmpty() ? QMessageBox::Information : QMessageBox::Warning);
  });
  // The label turns to Cancelar only if the search is still running when searchBack returns. A
  // search that was refused or is already over keeps the label.
  if (started && airings.searching())
    btbuscarveiculacoes->setText(QStringLiteral("Cancelar busca"));
}

void AiringsDialog::btevidenciaClick() {
  const int row = tblveiculacoes->currentRow();
  // The row indexes lines_, so a missing or out-of-range selection is turned away.
  if (row < 0 || row >= int(lines_.size())) {
    tell(QStringLiteral("Escolha uma veiculação na lista."), QMessageBox::Warning);
    return;
  }
  const QStringList folder = ask(QStringLiteral("Pasta da evidência"), {}, false, false);
  if (folder.isEmpty()) return;
  // The button stays disabled until the callback runs, so this dialog starts one export at a time.
  btevidencia->setEnabled(false);
  QPointer<AiringsDialog> self(this);
  station_.airings().exportEvidence(
      lines_[size_t(row)].id, folder.first(), [self](bool ok, const QString& fileOrError) {
        if (!self) return;
        self->btevidencia->setEnabled(true);
        // The list is reread only when the export succeeded.
        if (ok) self->window_.dialogs().guarded(self, [&] { self->btatualizarveiculacoesClick(); });
        self->tell(ok ? QStringLiteral("Evidência gravada em %1 e o manifesto em %1.sha256.")
                            .arg(QDir::toNativeSeparators(fileOrError))
                      : QStringLiteral("Evidência não exportada: %1").arg(fileOrError),
                   ok ? QMessageBox::Information : QMessageBox::Warning);
      });
}

void AiringsDialog::btrelatorioveiculacaoClick() {
  // The query is checked before any file is asked for, so a bad range or filter costs no dialog.
  const airing::ReportQuery q = query();
  QStringList target =
      ask(QStringLiteral("Relatório de veiculação"), QStringLiteral("CSV (*.csv)"), true, false);
  if (target.isEmpty()) return;
  QString csv = target.first();
  // The name always ends in .csv, which the PDF name below relies on when it chops four
  // characters: report.csv gives report.pdf.
  if (!csv.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)) csv += QStringLiteral(".csv");
  std::vector<airing::PlanCheck> checks;
  std::vector<airing::ReportLine> lines;
  QString error;
  QSqlDatabase db = QSqlDatabase::database(station_.catalogConnection());
  if (!airing::readAirings(db, q, &lines, &error)) throw Error(error);
  if (window_.dialogs().ask(this, QStringLiteral("Relatório de veiculação"),
                            QStringLiteral("Comparar com uma programação prevista (CSV)?"))) {
    const QStringList plan =
        ask(QStringLiteral("Programação prevista"), QStringLiteral("CSV (*.csv)"), false, false);
    if (!plan.isEmpty()) {
      std::vector<airing::PlannedAiring> planned;
      QStringList problems;
      // A plan that can't be read stops the report. Problems with single lines are only shown, and
      // the comparison goes on.
      if (!airing::readPlan(plan.first(), &planned, &problems)) throw Error(problems.join(u'\n'));
      checks = airing::checkPlan(planned, lines);
      if (!problems.isEmpty())
        tell(QStringLiteral("Linhas da programação ignoradas:\n%1").arg(problems.join(u'\n')),
             QMessageBox::Warning);
    }
  }
  // The report's title pairs the query with the channel's name and station_.by().
  const airing::ReportTitle title{
      q, QStringLiteral("%1, %2").arg(station_.channel().name(), station_.by())};
  QString pdf = csv;
  pdf.chop(4);
  pdf += QStringLiteral(".pdf");
  // The CSV is written first. If it fails, the PDF isn't tried, and either failure's text is
  // thrown.
  if (!airing::writeReportCsv(csv, title, lines, checks, &error) ||
      !airing::writeReportPdf(pdf, title, lines, checks, &error))
    throw Error(error);
  // Each report written is logged with its line count and CSV path.
  station_.log(QStringLiteral("Relatório de veiculação"),
               QStringLiteral("%1 veiculação(ões), %2").arg(lines.size()).arg(csv));
  tell(QStringLiteral("Relatório gravado em %1 e %2.")
           .arg(QDir::toNativeSeparators(csv), QDir::toNativeSeparators(pdf)));
}

}  // namespace quorvi
