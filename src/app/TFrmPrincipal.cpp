#include "app/TFrmPrincipal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QPixmap>
#include <QShowEvent>

#include "app/style.h"
#include "core/formats.h"

namespace quorvi {

namespace {
const QString kRelease = QStringLiteral("7.0.03.09");
const QString kCaption =
    QStringLiteral("Quorvi-2017 ") + QStringLiteral("    - release ") + kRelease;
const QString kProgramEnd = QStringLiteral("Fim do programa");
constexpr int kTimelineRoom = 172;
}  // namespace

TFrmPrincipal::TFrmPrincipal(TDM* dm, Options options, QWidget* parent)
    : QWidget(parent),
      DM(dm),
      options_(std::move(options)),
      dialogs_{options_.messageSink, options_.confirm} {
  setObjectName(QStringLiteral("FrmPrincipal"));
  // Beside the catalog, in the data folder.
  opslog_ = std::make_unique<OperationsLog>(OperationsLog::Options{
      QFileInfo(DM->databasePath()).absolutePath() + QStringLiteral("/operacoes.log"),
      options_.clock});
  initResources();
  buildWindow();
  connect(opslog_.get(), &OperationsLog::writeStateChanged, this,
          [this](const QString& failure) { lblstatus->set(QStringLiteral("operacoes"), failure); });
  buildRecTab();
  buildPlayerTab();
  buildAgendaTab();
  buildSetupTab();
  buildUtilTab();
  useDisplayFormats(this);
  for (DbGrid* grid : findChildren<DbGrid*>()) grid->setDialogs(dialogs_);
  for (DbNavigator* navigator : findChildren<DbNavigator*>()) navigator->setDialogs(dialogs_);
  guarded([this] { FormCreate(); });
  FrmSelecionaDir = new TFrmSelecionaDir(lblcaminho, this);
}

TFrmPrincipal::~TFrmPrincipal() {
  destroying_ = true;
  // Hiding the children below may still move the focus: stop listening before this is gone.
  disconnect(qApp, nullptr, this, nullptr);
  if (recovery_.joinable()) recovery_.join();
  if (manifestWriter_.joinable()) manifestWriter_.join();
}

QString TFrmPrincipal::by() const {
  return origin_.isEmpty() ? QStringLiteral("pelo operador") : origin_;
}

void TFrmPrincipal::logAction(const QString& action, const QString& detail) {
  opslog_->append(action, detail);
}

TVideoGrabber* TFrmPrincipal::makeGrabber(QWidget* parent) {
  TVideoGrabber* g = options_.grabberFactory ? options_.grabberFactory(parent)
                                             : new TVideoGrabber(parent, deviceLists_);
  g->setParent(parent);
  return g;
}

void TFrmPrincipal::runGuarded(void (TFrmPrincipal::*handler)()) {
  guarded([&] { (this->*handler)(); });
}

void TFrmPrincipal::buildWindow() {
  // Taller than the original window by the PLAYER tab's timeline; the rest keeps its place.
  setFixedSize(995, 718 + kTimelineRoom);
  setFont(uiFont(11, true));
  setAutoFillBackground(true);

  // Under the tab area and so never seen: it carries the folder of the channel being edited.
  lblcaminho = new QLabel(QStringLiteral("Caminho videos"), this);
  lblcaminho->setObjectName(QStringLiteral("lblcaminho"));
  lblcaminho->move(3, 551);

  Panel1 = new QLabel(QStringLiteral("STAND BY"), this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(0, 0, 995, 121);
  Panel1->setAlignment(Qt::AlignCenter);
  Panel1->setFont(uiFont(48, true));

  logomain = new QLabel(Panel1);
  logomain->setObjectName(QStringLiteral("logomain"));
  logomain->setGeometry(0, 0, 237, 121);
  logomain->setPixmap(QPixmap(QStringLiteral(":/images/logo.png")));
  logomain->setAttribute(Qt::WA_TranslucentBackground);
  lblstatus = new StatusLine(Panel1);
  lblstatus->setGeometry(240, 96, 752, 23);
  Image1 = new QLabel(Panel1);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(15, 42, 29, 29);
  Image1->setPixmap(QPixmap(QStringLiteral(":/images/rec.png"))
                        .scaled(29, 29, Qt::KeepAspectRatio, Qt::SmoothTransformation));

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  PageControl1->setGeometry(0, 718 - 597, 995, 597 + kTimelineRoom);
  PageControl1->setFont(uiFont(11, true));
  const struct {
    QWidget** sheet;
    const char* name;
    const char* caption;
  } sheets[] = {{&TabSheet1, "TabSheet1", "REC"},
                {&TabSheet2, "TabSheet2", "PLAYER"},
                {&TabSheet5, "TabSheet5", "AGENDA"},
                {&TabSheet3, "TabSheet3", "SETUP"},
                {&TabSheet4, "TabSheet4", "ÚTIL"}};
  for (const auto& s : sheets) {
    *s.sheet = new QWidget;
    (*s.sheet)->setObjectName(QString::fromLatin1(s.name));
    PageControl1->addTab(*s.sheet, QString::fromUtf8(s.caption));
  }
  PageControl1->setCurrentIndex(0);
  connect(PageControl1, &QTabWidget::currentChanged, this, &TFrmPrincipal::tabChanged);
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
      runGuarded(&TFrmPrincipal::TabSheet2Show);
      break;
    case 2:
      runGuarded(&TFrmPrincipal::TabSheet5Show);
      break;
    case 3:
      runGuarded(&TFrmPrincipal::TabSheet3Show);
      break;
    case 4:
      runGuarded(&TFrmPrincipal::TabSheet4Show);
      break;
  }
  switch (old) {
    case 1:
      runGuarded(&TFrmPrincipal::TabSheet2Hide);
      break;
    case 3:
      runGuarded(&TFrmPrincipal::TabSheet3Hide);
      break;
  }
}

void TFrmPrincipal::useDisplayFormats(QWidget* root) {
  // Children inherit the locale (month names, grids), but windows of their own do not, and a
  // date picker takes its format from the system's locale, not from its own.
  root->setLocale(displayLocale());
  for (QDateEdit* picker : root->findChildren<QDateEdit*>())
    picker->setDisplayFormat(displayLocale().dateFormat(QLocale::ShortFormat));
}

void TFrmPrincipal::FormCreate() {
  QString dir = options_.applicationDir.isEmpty() ? QCoreApplication::applicationDirPath()
                                                  : options_.applicationDir;
  if (!dir.endsWith(u'/')) dir += u'/';
  dir_aplicacao = dir;
  dir_gravacoes = options_.recordingsDir.isEmpty() ? dir : options_.recordingsDir;
  if (!dir_gravacoes.endsWith(u'/')) dir_gravacoes += u'/';
}

void TFrmPrincipal::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (firstShowDone_) return;
  firstShowDone_ = true;
  // A run that ended without its last line was cut off (a crash, a kill, a power cut).
  if (const auto last = OperationsLog::lastEntry(opslog_->path());
      last && last->action != kProgramEnd)
    logAction(QStringLiteral("Fim não registrado (queda)"),
              QStringLiteral("a execução anterior terminou sem registro; última linha: %1 %2")
                  .arg(last->when, last->action));
  logAction(QStringLiteral("Início do programa"), QStringLiteral("versão %1; processo %2")
                                                      .arg(kRelease)
                                                      .arg(QCoreApplication::applicationPid()));
  // The active tab becomes visible before the window's own show handler runs.
  runGuarded(&TFrmPrincipal::TabSheet1Show);
  runGuarded(&TFrmPrincipal::FormShow);
  // After the datasets' first open, so the two connections do not set up a new file at once.
  DM->clipWriter->start();
  runGuarded(&TFrmPrincipal::startupContinuity);
  runGuarded(&TFrmPrincipal::loadAlarmEvents);
}

void TFrmPrincipal::TabSheet1Show() {
  leconfig();
  lecontinuidade();
  lealarmes();
  leretencao();
}

void TFrmPrincipal::FormShow() {
  data_hoje = shortDate(now().date());
  setWindowTitle(kCaption);
  leconfig();
  DM->sql_agenda->Open();
  DM->sql_clips2->Open();
  try {
    DM->sql_clips->Open();
  } catch (const Error&) {
    // Silent by design: the ÚTIL tab and the marker-file refresh try again later.
  }
  if (dias_exclusao != QLatin1String("0")) {
    const Origin origin(this, QStringLiteral("ao iniciar o programa"));
    bt_excluiClick();
  }
}

void TFrmPrincipal::closeEvent(QCloseEvent* event) {
  runGuarded(&TFrmPrincipal::FormClose);
  event->accept();
}

void TFrmPrincipal::FormClose() {
  closeGap(now());
  if (!shutdownClose_) runMarker().clear();  // closed by hand: nothing to resume
  VideoGrabber1->StopRecording();
  // The last segment's row is handed to the catalog writer before the program ends.
  VideoGrabber1->WaitForFinalisedFiles();
  QCoreApplication::sendPostedEvents(VideoGrabber1, QEvent::MetaCall);
  VideoGrabber1->StopPreview();
  VideoGrabber->StopPreview();
  VideoGrabber2->ClosePlayer();
  logAction(kProgramEnd,
            (shutdownClose_ ? QStringLiteral("encerrado por sinal (desligamento)")
                            : QStringLiteral("janela fechada pelo operador")) +
                (recordingWanted_ ? QStringLiteral("; com gravação em curso") : QString()));
}

}  // namespace quorvi
