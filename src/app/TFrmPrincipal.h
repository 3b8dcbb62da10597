#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "app/TFrmSelecionaDir.h"
#include "app/controls.h"
#include "app/messages.h"
#include "catalog/dbcontrols.h"
#include "core/alarms.h"
#include "core/holds.h"
#include "core/inifile.h"
#include "core/manifest.h"
#include "core/opslog.h"
#include "core/retention.h"
#include "core/runmarker.h"
#include "core/schedule.h"
#include "core/tdm.h"
#include "media/DeviceSource.h"
#include "media_widgets/TVideoGrabber.h"

namespace quorvi {

class AlarmNotifier;
class Timeline;
class TimelineView;
struct TimelinePiece;

namespace media {
struct RecoveredSegment;
}

// The main window. Its handlers are spread over the folder of the subsystem they belong to
// (settings/, capture/, catalog/, schedule/, maintenance/); this file only lists them.
class TFrmPrincipal : public QWidget {
  Q_OBJECT
 public:
  using GrabberFactory = std::function<TVideoGrabber*(QWidget* parent)>;
  struct Options {
    QString applicationDir;                 // empty: the executable's folder
    QString recordingsDir;                  // the default recording folder; empty: applicationDir
    GrabberFactory grabberFactory;          // empty: the real engine
    std::function<QDateTime()> clock;       // empty: the system clock
    std::function<QString()> saveDialog;    // the export's save dialog; empty: the real one
    std::function<QString()> openDialog;    // "Verificar manifesto…"'s file picker
    std::function<QString()> reportDialog;  // where "Relatório…" writes; empty: the real one
    MessageSink messageSink;                // the window's messages and errors; empty: see Dialogs
    Confirmation confirm;                   // its Yes/No questions; empty: a real box
  };
  TFrmPrincipal(TDM* dm, Options options = {}, QWidget* parent = nullptr);
  ~TFrmPrincipal() override;

  // --- process-wide values ---
  QString dir_aplicacao;
  QString dir_gravacoes;  // the recording folder of a channel that names none
  QString canal_atual;
  QString caminho_gravacao;
  int duracao_segmento = 0;
  QString dias_exclusao;
  QString data_hoje;

  TDM* DM;

  // --- window ---
  QLabel* Panel1;
  StatusLine* lblstatus;  // lasting conditions, under the banner's text
  QLabel* logomain;
  QLabel* Image1;
  QTabWidget* PageControl1;
  QWidget *TabSheet1, *TabSheet2, *TabSheet5, *TabSheet3, *TabSheet4;
  QLabel* lblcaminho;
  TVideoGrabber* VideoGrabber1;  // recorder, REC tab
  TVideoGrabber* VideoGrabber2;  // player, PLAYER tab
  TVideoGrabber* VideoGrabber;   // setup preview, SETUP tab

  // --- REC tab ---
  QPushButton *SpeedButton6, *rec, *stop, *btvisualizastreaming;
  QCheckBox* CheckBox2;
  QLabel *lblcapturado, *lbl_duracao, *descritor1;
  QFrame *VU1, *VU2;
  QLabel* lblalarmes = nullptr;       // red strip: the alarms active now
  QLabel* lblloudness = nullptr;      // loudness of the captured sound
  QListWidget* lsteventos = nullptr;  // the day's alarms

  // --- PLAYER tab ---
  DbGrid* Dbgrid;
  DbNavigator* DBNavigator1;
  // SETUP's catalog box ([CATALOGO]; counts from the next start)
  QComboBox* cbcatalogo;
  QLineEdit *edservidor, *edportacatalogo, *edbanco, *edusuario, *edsenha, *edestacao;
  QPushButton* btsalvarcatalogo;
  QLabel* lblcatalogo;
  QLabel* lblestacao;  // the station filter, shown on a shared catalog only
  QComboBox* cbestacao;
  TrackBar* TB;
  QPushButton *SpeedButton2, *btnPlayerPause, *btnPlayerStop, *btnPlayerStartPlaying, *SpeedButton1;
  QLabel *LblPosicao, *Lblcue_in, *Lblcue_out, *LblDuracao;
  QCheckBox* CheckBox1;
  QDateEdit* data;
  QTimeEdit* hora;
  RadioGroup* rghora;
  QPushButton *SpeedButton3, *SpeedButton4, *SpeedButton5;
  QLineEdit *edtStartTime, *edtStopTime;
  QProgressBar* ProgressExport;
  // the day's timeline and what it drives
  TimelineView* linhaTempo;
  QLineEdit* edtInstante;  // dd/MM/yyyy HH:mm:ss: the day shown and where "Ir" goes
  QPushButton *btnIrInstante, *btnZoomMenos, *btnZoomMais, *btnDiaInteiro, *btnRelatorio,
      *btnVerificarManifesto;
  QCheckBox *chkGravarHora, *chkManifesto;

  // --- AGENDA tab ---
  DbGrid* dbgridagenda;
  DbNavigator* dbnavagenda;
  QTimeEdit *inicioagenda, *fimagenda;
  RadioGroup* R_canal;
  QPushButton* btnovo;
  QCheckBox* automode;
  QLabel* Label14;
  QTimer* Timer1;

  // --- SETUP tab ---
  QPushButton *btpreview, *btstop, *SpeedButton7, *Button2, *Button4, *btnDlgAudioDevice;
  QPushButton *SpeedButton9, *btsalvar;
  QFrame *Panel2, *Panel3;
  QLineEdit *ednome, *edporta, *eduser, *edpassword, *edurl, *AsfAltura;
  RadioGroup *rgcanal, *rdgTunerInputType, *rgformato, *rgosd, *RGaspecto, *RGArquivo;
  QSpinBox *SpinEdit1, *AsfBitRate, *AsfLargura, *duracao;
  QGroupBox *GroupBox1, *GroupBox6, *GroupBox7;
  QCheckBox *chkMultiplexedAutoSwitch, *chkMultiplexedInputEmulation, *chkAudioInputMono;
  QRadioButton *stnao, *stsim, *stwms;
  QTabWidget* PageControl2;
  QComboBox *cboVideoDevices, *cboVideoInputs, *cboVideoSizes, *cboVideoSubtypes,
      *cboAnalogVideoStandard, *cboAudioDevices, *cboAudioInputs;
  QSlider *tbrAudioInputLevel, *tbrAudioInputBalance;

  // --- ÚTIL tab ---
  QDateEdit* data_delete;
  QPushButton *btfiltrar, *btlimpar, *btdeletar, *bt_exclui;
  DbGrid* DBGrid1;
  QCheckBox* ChkExluir;
  QSpinBox* SpinExclusao;
  QComboBox* disco;
  QLabel *LbLivre, *LbTotal, *LbPercent;
  QFrame* Shstatus;
  QLineEdit* EdLivreMinimo = nullptr;  // the free-space floor, "20GB" or "10%"
  QLabel* LbLivreMinimo = nullptr;     // what the floor means on the recording volume
  QLabel* LbRetidos = nullptr;         // how many clips and days are on hold
  QPushButton* btoperacoes;
  QDialog* dlgoperacoes = nullptr;  // the operations log of one day, made on first use
  QDateEdit* opsdia = nullptr;
  QListWidget* lstoperacoes = nullptr;

  TFrmSelecionaDir* FrmSelecionaDir;

  // --- app (app/) ---
  void FormCreate();
  void FormShow();
  void FormClose();
  void TabSheet1Show();

  // --- settings (settings/) ---
  IniFile systemIni() const;
  void leconfig();
  void SpinExclusaoChange();
  void rgcanalClick();
  void btsalvarClick();
  void stnaoClick();
  void stsimClick();
  void stwmsClick();
  void RGArquivoClick();
  void AsfBitRateChange();
  void AsfLarguraChange();
  void SpinEdit1Change();
  void rdgTunerInputTypeClick();
  void chkAudioInputMonoClick();
  void tbrAudioInputLevelChange();
  void tbrAudioInputBalanceChange();
  void rgosdClick();
  void rgformatoClick();
  void enableSalvar();
  void applyFileNaming();  // RGArquivo's selection to the recorder
  void selectStreamingButton(int mode);
  void RefreshDeviceControls();
  void RefreshDeviceControls1();
  void VideoGrabberVideoDeviceSelected();
  void VideoGrabberAudioDeviceSelected();
  void VideoGrabber1VideoDeviceSelected();
  void VideoGrabber1AudioDeviceSelected();
  void btpreviewClick();
  void btstopClick();
  void cboVideoDevicesChange();
  void cboVideoInputsChange();
  void cboVideoSizesChange();
  void cboVideoSubtypesChange();
  void cboAnalogVideoStandardChange();
  void cboAudioDevicesChange();
  void cboAudioInputsChange();
  void SpeedButton9Click();
  void SpeedButton7Click();
  void Button2Click();
  void Button4Click();
  void btnDlgAudioDeviceClick();
  void chkMultiplexedAutoSwitchClick();
  void chkMultiplexedInputEmulationClick();

  // --- capture (capture/) ---
  void SpeedButton6Click();
  void recClick();
  void stopClick();
  void CheckBox2Click();
  void criadir();
  void btvisualizastreamingClick();
  void VideoGrabber1FrameProgress(quint32 FrameNumber, qint64 FrameTime, int FrameId);
  void VideoGrabber1RecordingCompleted(const QString& FileName, bool Success);
  void VideoGrabber1DiskFull();
  void VideoGrabber1SignalLost(const QDateTime& Since, const QString& Cause);
  void VideoGrabber1SignalRestored(const QDateTime& At);
  void lecontinuidade();
  void startupContinuity();
  void recoveryFinished(const QList<media::RecoveredSegment>& found, const QString& error);
  void resumeAfterUnplannedStop();
  void VideoGrabber1FirstRecordedPicture(const QDateTime& At);
  // Closes as a service manager or a system shutdown asks (SIGTERM): a running recording is
  // resumed at the next start, which closing the window by hand never asks for.
  void closeForShutdown();

  // --- signal alarms (capture/alarms.cpp) ---
  void lealarmes();
  void VideoGrabber1Alarm(const TAlarm& Alarm);
  void loadAlarmEvents();

  // --- catalog (catalog/) ---
  void TabSheet2Show();
  void TabSheet2Hide();
  void DbgridDblClick();
  void listStations();
  void lecatalogo();
  void cbcatalogoChange();
  void btsalvarcatalogoClick();
  void cbestacaoChange();
  QString shownStation() const;
  void btnPlayerStartPlayingClick();
  void btnPlayerPauseClick();
  void btnPlayerStopClick();
  void SpeedButton2Click();
  void SpeedButton1Click();
  void VideoGrabber2FrameProgress(quint32 FrameNumber, qint64 FrameTime, int FrameId);
  void CheckBox1Click();
  void SpeedButton3Click();
  void SpeedButton4Click();
  void SpeedButton5Click();
  void VideoGrabber2ReencodingCompleted(bool ok, const QString& message);
  // --- the day's timeline (catalog/timeline.cpp) ---
  void carregaLinhaTempo();    // reads the ledger of edtInstante's day
  QDateTime instante() const;  // edtInstante's value; raises Error when it is no date and time
  void linhaTempoClick(const QDateTime& at);
  void linhaTempoSelect(const QDateTime& from, const QDateTime& to);
  void btnIrInstanteClick();
  void btnRelatorioClick();
  void btnVerificarManifestoClick();

  // --- schedule (schedule/) ---
  void TabSheet5Show();
  void inicioagendaChange();
  void fimagendaChange();
  void btnovoClick();
  void automodeClick();
  void varreagenda();
  void Timer1Timer();

  // --- maintenance (maintenance/) ---
  void TabSheet4Show();
  void ChkExluirClick();
  void bt_excluiClick();
  void btfiltrarClick();
  void btlimparClick();
  void btdeletarClick();
  void data_deleteChange();
  void discoChange();
  void btoperacoesClick();
  void showOperations();

  // This window's messages, errors and handler guard, through Options' sink when given.
  void showMessage(const QString& text, const QString& title = {},
                   QMessageBox::Icon icon = QMessageBox::Information) {
    dialogs_.show(this, text, title, icon);
  }
  void showError(const QString& text) { dialogs_.show(this, text, {}, QMessageBox::Critical); }
  void guarded(const std::function<void()>& handler) { dialogs_.guarded(this, handler); }

  // What the operator and the program did: one line each, see core/opslog.h.
  OperationsLog* operationsLog() const { return opslog_.get(); }

  // --- free-space rule and legal hold (maintenance/freespace.cpp) ---
  void leretencao();
  void EdLivreMinimoChange();
  // Deletes the oldest clips not on hold until the floor is free again on the recording volume.
  void keepFreeSpace();
  // The hold actions for the grid's current row (clip and day), or nullptr when it has none.
  QMenu* holdMenu(DbGrid* grid);
  void refreshHolds();

  // Tab handlers run in this order on a change: the new tab's show, then the old tab's hide.
  void TabSheet3Show();
  void TabSheet3Hide();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Connects a control's signal to a handler through the error guard.
  template <typename Sender, typename Signal>
  void on(Sender* sender, Signal signal, void (TFrmPrincipal::*handler)()) {
    connect(sender, signal, this, [this, handler] { guarded([&] { (this->*handler)(); }); });
  }
  void runGuarded(void (TFrmPrincipal::*handler)());
  QDateTime now() const;
  void catalogWriterStateChanged(const QString& failure, int pending);
  void catalogRowWritten(const QString& tabela, qint64 id);
  CatalogRow segmentRow(const QString& arquivo, bool complete, const TSegmentInfo& measured) const;
  TVideoGrabber* makeGrabber(QWidget* parent);

  void buildWindow();
  void buildRecTab();
  void buildPlayerTab();
  void buildAgendaTab();
  void buildSetupTab();
  void buildUtilTab();
  void tabChanged(int index);
  void refreshDeviceControlsFrom(TVideoGrabber* grabber);
  void applySchedule(const ScheduleUpdate& update);
  void audioDeviceSelectedOn(TVideoGrabber* grabber);

  Options options_;
  Dialogs dialogs_;
  // The machine's devices as the three grabbers see them: one look, shared, so the refresh that
  // showing SETUP asks for reaches the recorder too.
  std::shared_ptr<media::DeviceLists> deviceLists_ =
      std::make_shared<media::DeviceLists>(std::make_shared<media::SystemDeviceSource>());
  std::unique_ptr<OperationsLog> opslog_;
  // Who runs the handlers now, for the operations log: the operator unless an automatic path
  // (the schedule, a resume, a full disk) says so for the handlers it calls.
  QString origin_;
  class Origin {
   public:
    Origin(TFrmPrincipal* w, const QString& by) : slot_(w->origin_), saved_(w->origin_) {
      slot_ = by;
    }
    ~Origin() { slot_ = saved_; }
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

   private:
    QString& slot_;
    QString saved_;
  };
  bool readingSettings_ = false;  // leconfig is filling the controls in
  QString by() const;
  void logAction(const QString& action, const QString& detail = {});
  void clipRowDeleted(const QVariantMap& row);
  bool recordingWanted_ = false;
  struct OpenGap {
    QDateTime since;
    QString cause;
  };
  void buildAlarmControls(QWidget* tab);
  void alarmBegan(AlarmKind kind, const QDateTime& inicio, std::optional<double> valor);
  void alarmEnded(AlarmKind kind, const QDateTime& fim, std::optional<double> valor);
  void showAlarms();
  void showLoudness();
  struct ActiveAlarm {
    QString evento;  // names the alarm's row in eventos
    QDateTime inicio;
    std::optional<double> valor;
    QString canal, descritor;
  };
  std::map<AlarmKind, ActiveAlarm> activeAlarms_;
  struct PastAlarm {
    AlarmKind kind;
    QDateTime inicio, fim;
    std::optional<double> valor;
  };
  QList<PastAlarm> todayEvents_;
  AlarmNotifier* notifier_ = nullptr;
  OpenGap openGap_;  // the signal is lost since then; closed when it returns or at "Stop"
  void closeGap(const QDateTime& end);
  void openStopGap(const QString& cause);
  RunMarker runMarker() const;
  bool retomar_ = true;
  std::thread recovery_;  // files left open by the last run, made whole at start
  std::optional<RunMarker::State> previousRun_;  // the marker as the program found it
  QDateTime firstPictureOfRun_;                  // of the recording started since the program did
  bool recStarting_ = false;                     // inside recClick
  bool shutdownClose_ = false;  // "Rec" started a recording that "Stop" has not ended
  QDate armedDeleteDate_;
  FreeSpaceFloor livreMinimo_;
  bool reserveLowered_ = false;  // the recorder's full-disk stop was put under the floor
  Holds holds_;
  QTimer* retencaoTimer_ = nullptr;
  QString recordingVolume() const;
  void gridContextMenu(DbGrid* grid, const QPoint& pos);
  void enableHolds(DbGrid* grid);  // its context menu and the mark on held rows
  void keepFreeSpaceQuietly();     // store errors go to the status line, not a box each second
  bool rowHeld(DbGrid* grid, int row) const;
  ClipDeletion deleteUnlessHeld(Dataset& clips, const QString& deletedBy);
  // Brazilian dates and times under root, whatever the system's language.
  void useDisplayFormats(QWidget* root);
  Scheduler scheduler_;
  bool discoShown_ = false;
  QString playerFilter_;  // the filter text "Filtrar" set on sql_clips2 ("" when off)
  // The timeline shown, and the ledger's place of the clip open in the player.
  std::shared_ptr<const Timeline> timeline_;
  int playerSegment_ = -1;
  QString playerSegmentPath_;
  // The IN mark on the wall clock when its clip is in the ledger, and the range to export when
  // the marks lie in different files or were dragged on the timeline.
  struct WallMark {
    QString path;
    qint64 frame = 0;
    QDateTime at;  // invalid: the clip is not on the timeline shown
  };
  QDateTime playerWallTime(qint64 frame);
  WallMark markIn_;
  std::optional<std::pair<QDateTime, QDateTime>> exportRange_;
  void showExportRange();
  // A running export's manifest, written once the file is complete.
  struct PendingManifest {
    QString channel;
    QDateTime from, to;
    QList<ManifestSource> sources;
  };
  std::optional<PendingManifest> pendingManifest_;
  std::thread manifestWriter_;
  QString channelName() const;
  void showPlayerClips();  // the drive box reports its first drive when first shown  // the date
                           // "Filtrar" armed the manual deletion with
  bool firstShowDone_ = false;
  bool destroying_ = false;
  int currentTab_ = 0;
  // The REC tab's date stamp as last set, and the second it shows: formatted once a second.
  QString stampText_;
  qint64 stampSecond_ = -1;
};

}  // namespace quorvi
