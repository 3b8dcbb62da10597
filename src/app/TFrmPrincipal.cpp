#include "app/TFrmPrincipal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QPixmap>
#include <QShowEvent>
#include <algorithm>

#include "app/TFrmSelecionaDir.h"
#include "app/controls.h"
#include "app/dbcontrols.h"
#include "app/holdmarks.h"
#include "app/style.h"
#include "capture/rec_tab.h"
#include "catalog/player_tab.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/release.h"
#include "core/tdm.h"
#include "maintenance/util_tab.h"
#include "schedule/agenda_tab.h"
#include "settings/setup_tab.h"
#include "station/channel.h"
#include "station/recording.h"
#include "ui_main_window.h"

namespace quorvi {

namespace {
const QString kCaption = QStringLiteral("Quorvi-2017 ") + QStringLiteral("    - release ");
constexpr int kTimelineRoom = 172;
}  // namespace

// What the station presses when it acts by itself, run as the operator's clicks are.
class TFrmPrincipal::WindowControls final : public Controls {
 public:
  explicit WindowControls(TFrmPrincipal& window) : w_(window) {}
  void rec() override { w_.recTab().recClick(); }
  void stop() override { w_.recTab().stopClick(); }
  void selectChannel(int channel) override { w_.setupTab().selectChannel(channel); }
  void saveProfile() override { w_.setupTab().btsalvarClick(); }
  void applyProfile() override { w_.showRecTab(); }
  void scheduleRowChosen(int row) override {
    Dataset* agenda = w_.DM->sql_agenda;
    if (agenda->Active() && row < agenda->RecordCount()) agenda->MoveTo(row);
  }

 private:
  TFrmPrincipal& w_;
};

TFrmPrincipal::TFrmPrincipal(TDM* dm, Station* station, Options options, QWidget* parent)
    : QWidget(parent),
      DM(dm),
      station_(station),
      options_(std::move(options)),
      dialogs_{options_.messageSink, options_.confirm} {
  setObjectName(QStringLiteral("FrmPrincipal"));
  initResources();
  holdMarks_ = std::make_unique<HoldMarks>(*station_, dialogs_);
  buildWindow();
  recTab_ = new RecTab(*this);
  playerTab_ = new PlayerTab(*this);
  agendaTab_ = new AgendaTab(*this);
  setupTab_ = new SetupTab(*this);
  utilTab_ = new UtilTab(*this);
  for (QWidget* page :
       std::initializer_list<QWidget*>{recTab_, playerTab_, agendaTab_, setupTab_, utilTab_})
    placeTab(page);
  PageControl1->setCurrentIndex(0);
  connect(PageControl1, &QTabWidget::currentChanged, this, &TFrmPrincipal::tabChanged);
  useDisplayFormats(this);
  for (DbGrid* grid : findChildren<DbGrid*>()) grid->setDialogs(dialogs_);
  for (DbNavigator* navigator : findChildren<DbNavigator*>()) navigator->setDialogs(dialogs_);
  connect(station_, &Station::published, this, &TFrmPrincipal::stationEvent);
  controls_ = std::make_unique<WindowControls>(*this);
  station_->setControls(controls_.get());
  dialogs_.guarded(this, [this] { FormCreate(); });
  FrmSelecionaDir_ = new TFrmSelecionaDir(lblcaminho_, this);
}

TFrmPrincipal::~TFrmPrincipal() {
  destroying_ = true;
  station_->setControls(nullptr);
  disconnect(station_, nullptr, this, nullptr);
  // Hiding the children below may still move the focus: stop listening before this is gone.
  disconnect(qApp, nullptr, this, nullptr);
}

void TFrmPrincipal::runGuarded(void (TFrmPrincipal::*handler)()) {
  dialogs_.guarded(this, [&] { (this->*handler)(); });
}

void TFrmPrincipal::buildWindow() {
  Ui::MainWindow ui;
  ui.setupUi(this);
  // Taller than the original window by the PLAYER tab's timeline; the rest keeps its place.
  setFixedSize(995, 718 + kTimelineRoom);
  setFont(uiFont(11, true));
  setAutoFillBackground(true);
  // Under the tab area and so never seen: it carries the folder of the channel being edited.
  lblcaminho_ = ui.lblcaminho;
  Panel1 = ui.Panel1;
  Panel1->setFont(uiFont(48, true));
  ui.logomain->setPixmap(QPixmap(QStringLiteral(":/images/logo.png")));
  ui.logomain->setAttribute(Qt::WA_TranslucentBackground);
  lblstatus = new StatusLine(Panel1);
  lblstatus->setGeometry(240, 96, 752, 23);
  ui.Image1->raise();
  ui.Image1->setPixmap(QPixmap(QStringLiteral(":/images/rec.png"))
                           .scaled(29, 29, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  PageControl1 = ui.PageControl1;
  PageControl1->setFont(uiFont(11, true));
}

// Each of the form's pages becomes its tab's own page, in the same place and with its caption.
void TFrmPrincipal::placeTab(QWidget* page) {
  QWidget* placeholder = PageControl1->findChild<QWidget*>(page->objectName());
  const int index = PageControl1->indexOf(placeholder);
  const QString caption = PageControl1->tabText(index);
  PageControl1->removeTab(index);
  delete placeholder;
  PageControl1->insertTab(index, page, caption);
}

void TFrmPrincipal::tabChanged(int index) {
  const int old = currentTab_;
  currentTab_ = index;
  if (!firstShowDone_) return;
  // The tab coming to the front is shown before the one leaving is hidden.
  switch (index) {
    case 0:
      runGuarded(&TFrmPrincipal::TabSheet1Show);
      break;
    case 1:
      dialogs_.guarded(this, [this] { playerTab_->TabSheet2Show(); });
      break;
    case 2:
      dialogs_.guarded(this, [this] { agendaTab_->TabSheet5Show(); });
      break;
    case 3:
      dialogs_.guarded(this, [this] { setupTab_->TabSheet3Show(); });
      break;
    case 4:
      dialogs_.guarded(this, [this] { utilTab_->TabSheet4Show(); });
      break;
  }
  switch (old) {
    case 1:
      dialogs_.guarded(this, [this] { playerTab_->TabSheet2Hide(); });
      break;
    case 3:
      dialogs_.guarded(this, [this] { setupTab_->TabSheet3Hide(); });
      break;
  }
}

void TFrmPrincipal::showRecTab() {
  if (PageControl1->currentIndex() == 0)
    TabSheet1Show();  // already in front: the saved profile must still reach the recorder
  else
    PageControl1->setCurrentIndex(0);
}

void TFrmPrincipal::FormCreate() {
  dir_aplicacao_ = station_->settingsDir();
  if (!dir_aplicacao_.endsWith(u'/')) dir_aplicacao_ += u'/';
}

void TFrmPrincipal::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (firstShowDone_) return;
  firstShowDone_ = true;
  station_->announce();
  // The active tab becomes visible before the window's own show handler runs.
  runGuarded(&TFrmPrincipal::TabSheet1Show);
  runGuarded(&TFrmPrincipal::FormShow);
  // After the datasets' first open, so the two connections do not set up a new file at once.
  station_->start();
}

void TFrmPrincipal::TabSheet1Show() {
  leconfig();
  station_->readSettings();
  utilTab_->showFloor();
}

void TFrmPrincipal::FormShow() {
  station_->recording().setDataHoje(shortDate(station_->now().date()));
  setWindowTitle(kCaption + releaseText());
  leconfig();
  // A catalog away at start is said on the status line: a station restarting after a crash
  // records without it, and nobody may be there to press OK.
  try {
    DM->sql_agenda->Open();
    DM->sql_clips2->Open();
  } catch (const Error& e) {
    station_->catalogUnavailable(e.message());
  }
  try {
    DM->sql_clips->Open();
  } catch (const Error&) {
    // Silent by design: the ÚTIL tab and the marker-file refresh try again later.
  }
  if (station_->channel().dias_exclusao() != QLatin1String("0")) {
    const Station::Origin origin(*station_, QStringLiteral("ao iniciar o programa"));
    try {
      utilTab_->bt_excluiClick();
    } catch (const CatalogUnavailable& e) {
      station_->catalogUnavailable(e.message());  // deleted at the next start or on demand
    }
  }
}

void TFrmPrincipal::closeEvent(QCloseEvent* event) {
  runGuarded(&TFrmPrincipal::FormClose);
  event->accept();
}

void TFrmPrincipal::FormClose() {
  station_->shutdown(shutdownClose_);
  setupTab_->stopPreview();
  playerTab_->closePlayer();
}

void TFrmPrincipal::closeForShutdown() {
  shutdownClose_ = true;
  close();
}

void TFrmPrincipal::stationEvent(const StationEvent& event) {
  if (destroying_) return;
  std::visit(Overloaded{
                 [this](const BannerChanged& e) { Panel1->setText(e.text); },
                 [this](const StatusChanged& e) { lblstatus->set(e.source, e.text); },
                 [](const RecordingChanged&) {},
                 [this](const AlarmsChanged& e) { recTab_->showAlarms(e); },
                 [this](const RowWritten& e) {
                   if (e.tabela == QLatin1String("sql_clips"))
                     dialogs_.guarded(this, [&] { DM->sql_clips->AppendWritten(e.id); });
                 },
                 [this](const ClipsDeleted& e) {
                   // The rows the rules took go from the grids; they stay where the operator was.
                   dialogs_.guarded(this, [&] {
                     for (Dataset* clips : {DM->sql_clips, DM->sql_clips2}) {
                       if (!clips->Active()) continue;
                       const int row = clips->RecNo();
                       const qint64 at =
                           row >= 0 ? clips->FieldByName(QStringLiteral("id")).toLongLong() : 0;
                       const int before = int(std::count_if(e.ids.begin(), e.ids.end(),
                                                            [at](qint64 id) { return id < at; }));
                       clips->Close();
                       clips->Open();
                       if (row >= 0 && clips->RecordCount() > 0)
                         clips->MoveTo(std::clamp(row - before, 0, clips->RecordCount() - 1));
                     }
                   });
                 },
                 [this](const Notice& e) {
                   dialogs_.show(this, e.text, e.title,
                                 e.level == Notice::Level::Error     ? QMessageBox::Critical
                                 : e.level == Notice::Level::Warning ? QMessageBox::Warning
                                                                     : QMessageBox::Information);
                 },
                 [this](const ExportProgress& e) { playerTab_->showExportProgress(e.percent); },
                 [this](const ExportFinished& e) { playerTab_->exportFinished(e); },
                 [this](const ScheduleChanged& e) { agendaTab_->showSchedule(e); },
             },
             event);
}

}  // namespace quorvi
