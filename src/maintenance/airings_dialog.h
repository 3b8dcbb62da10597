#pragma once

#include <QDialog>
#include <QMessageBox>
#include <vector>

#include "airing/report.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace quorvi {

class Station;
class TFrmPrincipal;

// "Veiculações": the registered pieces found in what was recorded over a range of days, the
// library's import, the search of the archive for pieces added later, an airing's evidence and
// the airing report. What it does is the station's; this only asks and shows.
class AiringsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AiringsDialog(TFrmPrincipal& window);

  void btatualizarveiculacoesClick();
  void btimportarpecasClick();
  void btbuscarveiculacoesClick();
  void btevidenciaClick();
  void btrelatorioveiculacaoClick();

 private:
  airing::ReportQuery query() const;
  QStringList ask(const QString& title, const QString& filter, bool save, bool many) const;
  void tell(const QString& text, QMessageBox::Icon icon = QMessageBox::Information) const;
  void showLibrary();

  TFrmPrincipal& window_;
  Station& station_;
  std::vector<airing::ReportLine> lines_;
  QDateEdit* airde;
  QDateEdit* airate;
  QComboBox* cbfiltroveiculacao;
  QLineEdit* edfiltroveiculacao;
  QTableWidget* tblveiculacoes;
  QLabel* lblpecas;
  QLineEdit* edanunciante;
  QLineEdit* edcampanha;
  QPushButton* btbuscarveiculacoes;
  QPushButton* btevidencia;
};

}  // namespace quorvi
