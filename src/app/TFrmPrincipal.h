#pragma once

#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/messages.h"
#include "station/station.h"

namespace quorvi {

class AgendaTab;
class HoldMarks;
class PlayerTab;
class RecTab;
class SetupTab;
class StatusLine;
class TDM;
class TFrmSelecionaDir;
class UtilTab;

// The main window: the banner with its status line, the five tabs and the window's own life
// (first showing, reading the settings into the tabs, closing). A client of the station: what
// the recorder does is the station's; each tab keeps its own controls and handlers.
class TFrmPrincipal : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    Station::EngineFactory engineFactory;   // the player's and the setup preview's; empty: real
    std::function<QString()> saveDialog;    // the export's save dialog; empty: the real one
    std::function<QString()> openDialog;    // "Verificar manifesto…"'s file picker
    std::function<QString()> reportDialog;  // where "Relatório…" writes; empty: the real one
    // The "Veiculações" window's file and folder pickers, asked by their title; empty: real ones.
    std::function<QStringList(const QString& title)> airingDialog;
    MessageSink messageSink;  // the window's messages and errors; empty: boxes
    Confirmation confirm;     // its Yes/No questions; empty: a real box
  };
  TFrmPrincipal(TDM* dm, Station* station, Options options = {}, QWidget* parent = nullptr);
  ~TFrmPrincipal() override;

  Station& station() const { return *station_; }
  RecTab& recTab() const { return *recTab_; }
  PlayerTab& playerTab() const { return *playerTab_; }
  AgendaTab& agendaTab() const { return *agendaTab_; }
  SetupTab& setupTab() const { return *setupTab_; }
  UtilTab& utilTab() const { return *utilTab_; }

  void FormCreate();
  void FormShow();
  void FormClose();
  void TabSheet1Show();
  // The current channel's profile into the recorder and the tabs that show it.
  void leconfig();
  // Closes as a service manager or a system shutdown asks (SIGTERM): a running recording is
  // resumed at the next start, which closing the window by hand never asks for.
  void closeForShutdown();

  // --- what the tabs share
  QString dir_aplicacao() const { return dir_aplicacao_; }
  TDM* dm() const { return DM; }
  const Options& options() const { return options_; }
  const Dialogs& dialogs() const { return dialogs_; }
  QLabel* lblcaminho() const { return lblcaminho_; }  // the folder of the profile being edited
  TFrmSelecionaDir* FrmSelecionaDir() const { return FrmSelecionaDir_; }
  HoldMarks& holdMarks() const { return *holdMarks_; }
  bool readingSettings() const { return readingSettings_; }  // leconfig is filling the tabs
  // "REC" to the front; when it already is, its show handler runs all the same.
  void showRecTab();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class WindowControls;
  void buildWindow();
  void placeTab(QWidget* page);
  void tabChanged(int index);
  void stationEvent(const StationEvent& event);
  void runGuarded(void (TFrmPrincipal::*handler)());

  TDM* DM;
  Station* station_;
  Options options_;
  Dialogs dialogs_;
  QString dir_aplicacao_;
  QLabel* Panel1 = nullptr;
  StatusLine* lblstatus = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QLabel* lblcaminho_ = nullptr;
  TFrmSelecionaDir* FrmSelecionaDir_ = nullptr;
  std::unique_ptr<HoldMarks> holdMarks_;
  RecTab* recTab_ = nullptr;
  PlayerTab* playerTab_ = nullptr;
  AgendaTab* agendaTab_ = nullptr;
  SetupTab* setupTab_ = nullptr;
  UtilTab* utilTab_ = nullptr;
  std::unique_ptr<WindowControls> controls_;
  bool readingSettings_ = false;
  bool firstShowDone_ = false;
  bool shutdownClose_ = false;
  bool destroying_ = false;
  int currentTab_ = 0;
};

}  // namespace quorvi
