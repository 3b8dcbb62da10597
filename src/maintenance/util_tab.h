#pragma once

#include <QDate>
#include <QDateEdit>
#include <QDialog>
#include <QListWidget>
#include <memory>

#include "app/tabpage.h"

namespace Ui {
class UtilTab;
}  // namespace Ui

namespace quorvi {

class AiringsDialog;

// The ÚTIL tab: deleting old clips by date (by hand) and by age (automatic), the free-space
// floor and the holds, a volume's free space, and the operations log of a day.
class UtilTab : public TabPage {
  Q_OBJECT
 public:
  explicit UtilTab(TFrmPrincipal& window);
  ~UtilTab() override;

  void TabSheet4Show();
  void ChkExluirClick();
  void SpinExclusaoChange();
  void bt_excluiClick();
  void btfiltrarClick();
  void btlimparClick();
  void btdeletarClick();
  void data_deleteChange();
  void discoChange();
  void btoperacoesClick();
  void btveiculacoesClick();
  void showOperations();
  void EdLivreMinimoChange();

  // What reading the settings shows here: the age rule's days (raises ConvertError for a count
  // that is no number), and the free-space floor.
  void showRetentionDays(const QString& dias);
  void showFloor();

 private:
  void showHolds();

  std::unique_ptr<Ui::UtilTab> ui_;
  QDate armedDeleteDate_;  // the date "Filtrar" armed the manual deletion with
  bool discoShown_ = false;
  QDialog* dlgoperacoes = nullptr;  // the operations log of one day, made on first use
  QDateEdit* opsdia = nullptr;
  QListWidget* lstoperacoes = nullptr;
  AiringsDialog* dlgveiculacoes = nullptr;  // made on first use
};

}  // namespace quorvi
