// The main window driven through its handlers, with a recording fake for the media engine.
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <QtWidgets>

#include "../paintcounter.h"
#include "../pgserver/pgserver.h"
#include "app/TFrmPrincipal.h"
#include "app/TFrmSelecionaDir.h"
#include "app/controls.h"
#include "app/dbcontrols.h"
#include "app/holdmarks.h"
#include "app/messages.h"
#include "app/style.h"
#include "capture/rec_tab.h"
#include "catalog/player_tab.h"
#include "catalog/timelineview.h"
#include "core/catalogstore.h"
#include "core/catalogwriter.h"
#include "core/channelprofile.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/gapcause.h"
#include "core/inifile.h"
#include "core/manifest.h"
#include "core/opslog.h"
#include "core/runmarker.h"
#include "core/tdm.h"
#include "core/timecode.h"
#include "core/tshealth.h"
#include "fake_grabber.h"
#include "maintenance/util_tab.h"
#include "media/alarms/SignalDetector.h"
#include "media_widgets/DisplayWidgets.h"
#include "schedule/agenda_tab.h"
#include "settings/setup_tab.h"
#include "station/alarmdesk.h"
#include "station/channel.h"
#include "station/exports.h"
#include "station/freespace.h"
#include "station/retention.h"
#include "station/station.h"

using namespace quorvi;

class WindowFixture {
 public:
  // prepare: what the folder holds before the program starts in it.
  // store: a server catalog instead of the folder's data.db.
  explicit WindowFixture(const QString& ini = {},
                         const std::function<void(const QDir&)>& prepare = {},
                         std::optional<CatalogStore> store = {}) {
    QDir::setCurrent(dir.path());
    if (prepare) prepare(QDir(dir.path()));
    if (!ini.isNull()) {
      QFile f(dir.filePath("system.ini"));
      f.open(QIODevice::WriteOnly);
      f.write(ini.toUtf8());
    }
    // Whatever does not go through the window's own sink lands here, never in a modal box.
    setMessageSink([this](const ShownMessage& m) { strayMessages.append(m.text); });
    if (store) store->file = dir.filePath("data.db");
    store_ = store;
    start();
  }
  // The program ends and starts again on the same folder.
  void restart() {
    window.reset();
    station.reset();
    dm.reset();
    fakes.clear();
    start();
  }
  void start() {
    const std::optional<CatalogStore>& store = store_;
    dm = store ? std::make_unique<TDM>(*store) : std::make_unique<TDM>(dir.filePath("data.db"));
    // Every engine is a fake that notes the calls made to it, under its name.
    auto engines = [this](const QString& name) {
      auto engine = std::make_unique<FakeGrabber>(&log, deviceLists);
      engine->setObjectName(name);
      fakes[name] = engine.get();
      return engine;
    };
    Station::Options stationOptions{dir.path() + u'/',
                                    dir.path() + u'/',
                                    dm->store(),
                                    [this] {
                                      return clock.isValid() ? clock
                                                             : QDateTime::currentDateTime(); },
                                    engines,
                                    deviceLists};
    station = std::make_unique<Station>(stationOptions);
    TFrmPrincipal::Options options;
    options.engineFactory = engines;
    options.saveDialog = [this] { return saveAnswer; };
    options.openDialog = [this] { return openAnswer; };
    options.reportDialog = [this] { return reportAnswer; };
    options.airingDialog = [this](const QString& title) { return airingAnswers.value(title); };
    options.messageSink = [this](const ShownMessage& m) {
      messages.append(m.text);
      titles.append(m.title);
    };
    options.confirm = [this](const ShownMessage& q) {
      questions.append(q.text);
      return confirmAnswer;
    };
    window = std::make_unique<TFrmPrincipal>(dm.get(), station.get(), options);
  }
  ~WindowFixture() {
    window.reset();
    station.reset();
    dm.reset();
    setMessageSink({});
    QDir::setCurrent(QDir::tempPath());
  }
  void show() {
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  }
  // The engines behind the REC tab (the station's recorder), the PLAYER tab and the SETUP tab.
  FakeGrabber* recorder() const { return fakes.value("VideoGrabber1"); }
  FakeGrabber* player() const { return fakes.value("VideoGrabber2"); }
  FakeGrabber* preview() const { return fakes.value("VideoGrabber"); }
  QString iniText() const {
    QFile f(dir.filePath("system.ini"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QString operationsText() const {
    QFile f(window->station().operationsLog().path());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  QTemporaryDir dir;
  QStringList log;
  QStringList messages, titles, strayMessages;
  QStringList questions;
  bool confirmAnswer = false;  // what the window's Yes/No questions are answered
  QDateTime clock;
  QString saveAnswer;  // what the export's save dialog answers ("" = cancelled)
  QString openAnswer, reportAnswer;
  QMap<QString, QStringList> airingAnswers;  // the "Veiculações" pickers' answers, by title
  // The machine as the fakes see it, shared like the real lists are; it counts its scans.
  std::shared_ptr<media::FixedDeviceSource> devices = media::FixedDeviceSource::testDeviceOnly();
  std::shared_ptr<media::DeviceLists> deviceLists = std::make_shared<media::DeviceLists>(devices);
  QMap<QString, FakeGrabber*> fakes;
  std::optional<CatalogStore> store_;
  std::unique_ptr<TDM> dm;
  std::unique_ptr<Station> station;
  std::unique_ptr<TFrmPrincipal> window;
};

class TstWindow : public QObject {
  Q_OBJECT
 private slots:
  void firstStartWithoutSettings();
  void qtTextsInPortuguese();
  void settingsReachTheRecorder_data();
  void settingsReachTheRecorder();
  void retentionCountFromSettings_data();
  void retentionCountFromSettings();
  void badSegmentLengthIsReportedAndLeavesDatasetsClosed();
  void tabChangeShowsNewBeforeHidingOld();
  void devicesAreLookedAtWhenSetupShowsOnly();
  void closeStopsRecorderPreviewsAndPlayer();
  void setupPreviewIsHeardOnNeedleMeters();
  void missingStyleIsReported();
  void closedSegmentBecomesClipRow_data();
  void closedSegmentBecomesClipRow();
  void closedSegmentEntersTheLedger();
  void dayChangeMovesNextSegment();
  void clipRowSurvivesCatalogOutage();
  void recordingStartedBeforeRecoveryEndsIsNoResume();
  void crashResumeRecordsWithTheCatalogAway_data();
  void crashResumeRecordsWithTheCatalogAway();
  void leftOpenFileFoundPastFutureFoldersAndRetried();
  void sharedCatalogLeavesOtherStationsAlarms();
  void stationNamedLikeADayKeepsItsOwnCounts_data();
  void stationNamedLikeADayKeepsItsOwnCounts();
  void lostSignalIsShownAndBecomesAGap_data();
  void lostSignalIsShownAndBecomesAGap();
  void recordingThatEndsShowsStop_data();
  void recordingThatEndsShowsStop();
  void stationNameKeptWholeOrRefused_data();
  void stationNameKeptWholeOrRefused();
  void profileSaveAndLoadRoundTrip();
  void everyProfileKeyIsLoadedAsSaved();
  void catalogBoxSavesTheStore_data();
  void catalogBoxSavesTheStore();
  void scheduledSlotRecordsItsChannel_data();
  void scheduledSlotRecordsItsChannel();
  void endBeforeStartIsCorrected();
  void diskPanelShowsTheWorkingVolume();
  void playerMarks_data();
  void playerMarks();
  void playerSearchFilters();
  void exportPassesTheMarkedStretch();
  void folderChooser();
  void widthGivesHeight_data();
  void widthGivesHeight();
  void indexBeyondTheListIsStoredAsNone();
  void savedPasswordMakesSettingsOwnerOnly_data();
  void savedPasswordMakesSettingsOwnerOnly();
  void retentionByAge_data();
  void retentionByAge();
  void manualDeletionKeepsToItsArmedDate();
  void deletionThatFailsLeavesTheFilter_data();
  void deletionThatFailsLeavesTheFilter();
  void gridTellsAndAsksThroughTheWindow();
  void timelineOpensTheClipOfAMoment_data();
  void timelineOpensTheClipOfAMoment();
  void timelineMarkerRepaintsWhereItMoves();
  void zoomClosesInOnTheMomentJumpedTo();
  void frameCountersRepaintOnlyThemselves();
  void dragAcrossThreeFilesExportsTheirStretches();
  void marksInDifferentFilesAreARange();
  void manifestCheckAndDayReport();
  void manifestCheckLeavesTheWindowFree();
  void statusLineCutsBetweenWords();
  void networkSourceInSetup();
  void tsHealthOnRec();
  void heldClipsAreMarkedAndKept();
  void verifyFileOfAClip();
  void freeSpaceFloorSetting();
  void operationsLogWritesPortuguese();
  void exportEndsInTheLogHoweverItEnds_data();
  void exportEndsInTheLogHoweverItEnds();
  void systemEnglishIsShownInPortuguese();
  void alarmValueRefusedAlone_data();
  void alarmValueRefusedAlone();
  void freeSpaceFloorSaysItsRealReason_data();
  void freeSpaceFloorSaysItsRealReason();
  void operationsLogViewerShowsTheDay();
  void airingsListReportEvidenceAndImport();
  void playerListFollowsClipsAfterServerOutage();
  void lockedCatalogLeavesPlayerListAndWindow_data();
  void lockedCatalogLeavesPlayerListAndWindow();
};

namespace {

// A clip row dated `day` with a real file (or none, or a folder in its place).
// A server catalog on this machine's loopback, as [CATALOGO] would name it.
CatalogStore loopbackCatalog(int port, const QString& station, const QString& user,
                             const QString& file = QStringLiteral("data.db")) {
  CatalogStore store = CatalogStore::sqlite(file, station);
  store.server = true;
  store.host = QStringLiteral("127.0.0.1");
  store.port = port;
  store.database = QStringLiteral("quorvi");
  store.user = user;
  return store;
}

QString addClipFile(WindowFixture& f, const QDate& day, const QString& kind) {
  const QString path = f.dir.filePath(day.toString("yyyyMMdd") + "-" + kind + ".asf");
  if (kind == "file") {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("clip");
  } else if (kind == "folder") {
    QDir().mkpath(path);
  }
  Dataset* clips = f.dm->sql_clips;
  clips->Append();
  clips->SetField("data", QDateTime(day, QTime(0, 0)));
  clips->SetField("inicio", QDateTime(day, QTime(10, 0)));
  clips->SetField("fim", QDateTime(day, QTime(11, 0)));
  clips->SetField("arquivo", path);
  clips->Post();
  return path;
}

QStringList catalogDays(Dataset* clips) {
  QStringList days;
  for (clips->First(); !clips->Eof(); clips->Next())
    days.append(clips->AsDateTime("data").date().toString("dd/MM") + ":" +
                QFileInfo(clips->AsString("arquivo")).fileName().section('-', 1));
  return days;
}

}  // namespace

// Qt's own boxes (a question's Yes and No, a file dialog) speak the operator's language.
void TstWindow::qtTextsInPortuguese() {
  QVERIFY2(quorvi::useQtPortuguese(*qApp), "qt6-translations-l10n (scripts/install-deps.sh)");
  QMessageBox box(QMessageBox::Question, QStringLiteral("Quorvi"), QStringLiteral("?"),
                  QMessageBox::Yes | QMessageBox::No);
  QCOMPARE(box.button(QMessageBox::Yes)->text().remove(u'&'), QStringLiteral("Sim"));
  QCOMPARE(box.button(QMessageBox::No)->text().remove(u'&'), QStringLiteral("Não"));
  QFileDialog files(nullptr, QStringLiteral("Abrir"));
  files.setOption(QFileDialog::DontUseNativeDialog);
  auto* look = files.findChild<QLabel*>(QStringLiteral("lookInLabel"));
  QVERIFY(look);
  QVERIFY2(!look->text().contains(QStringLiteral("Look in")), qPrintable(look->text()));
  // The rest of the tests see Qt as it came.
  for (QTranslator* t : qApp->findChildren<QTranslator*>()) {
    QCoreApplication::removeTranslator(t);
    delete t;
  }
}

void TstWindow::firstStartWithoutSettings() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  QVERIFY(f.messages.isEmpty());
  QCOMPARE(w.windowTitle(), QStringLiteral("Quorvi-2017     - release 7.0.03.09"));
  QCOMPARE(w.station().channel().canal_atual(), QStringLiteral("CANAL1"));
  QCOMPARE(w.station().channel().caminho_gravacao(), w.dir_aplicacao());
  QCOMPARE(w.station().channel().duracao_segmento(), 3600);
  QCOMPARE(ctl<QLabel>(w, "lbl_duracao")->text(), QStringLiteral("01:00:00:00"));
  QCOMPARE(w.station().channel().dias_exclusao(), QStringLiteral("0"));
  QCOMPARE(ctl<QLabel>(w, "descritor1")->text(), QStringLiteral(" canal 1"));
  media::Grabber* r = f.recorder();
  QCOMPARE(r->VideoDevice(), 0);
  QCOMPARE(r->AudioDevice(), 0);
  QCOMPARE(r->VideoSize(), 0);
  QCOMPARE(r->CaptureFileExt(), QStringLiteral("asf"));
  QCOMPARE(r->RecordingMethod(), rm_ASF);
  QCOMPARE(r->AutoFileName(), fn_Counter);
  QCOMPARE(r->NetworkStreaming(), int(ns_Disabled));
  QCOMPARE(r->ASFNetworkPort(), 5555);
  QCOMPARE(r->ASFVideoBitRate(), 128000);
  QCOMPARE(r->ASFVideoWidth(), 320);
  QCOMPARE(r->ASFVideoHeight(), 240);
  QVERIFY(!r->TextOverlay_Enabled());
  QVERIFY(!ctl<QPushButton>(w, "btvisualizastreaming")->isEnabled());
  QVERIFY(!ctl<QCheckBox>(w, "ChkExluir")->isChecked());
  QCOMPARE(ctl<QSpinBox>(w, "SpinExclusao")->value(), 0);
  // Only the retention count was written.
  QCOMPARE(f.iniText().trimmed(), QStringLiteral("[DELETAR]\ndias=0"));
  // The catalog exists with both tables and the datasets are open.
  QVERIFY(QFile::exists(f.dir.filePath("data.db")));
  QVERIFY(f.dm->sql_clips->Active());
  QVERIFY(f.dm->sql_clips2->Active());
  QVERIFY(f.dm->sql_agenda->Active());
  QCOMPARE(ctl<quorvi::RadioGroup>(w, "rgcanal")->ItemIndex(), 0);
  QCOMPARE(ctl<QLabel>(w, "Panel1")->text(), QStringLiteral("STAND BY"));
  QCOMPARE(ctl<QTabWidget>(w, "PageControl1")->count(), 5);
  const QStringList tabs = {"REC", "PLAYER", "AGENDA", "SETUP", "ÚTIL"};
  for (int i = 0; i < 5; ++i) QCOMPARE(ctl<QTabWidget>(w, "PageControl1")->tabText(i), tabs[i]);
}

void TstWindow::settingsReachTheRecorder_data() {
  QTest::addColumn<QString>("channel");
  QTest::addColumn<QString>("check");
  QTest::newRow("avi in capitals") << "formato=AVI"
                                   << "avi";
  QTest::newRow("avi in lower case counts as asf") << "formato=avi"
                                                   << "asf";
  QTest::newRow("h264 in transport stream") << "formato=TS"
                                            << "ts";
  QTest::newRow("direct streaming") << "streaming=1"
                                    << "direct";
  QTest::newRow("publishing point") << "streaming=2\nstreaming_url=rtmp://h/a/s"
                                    << "push";
  QTest::newRow("port that is no number") << "streaming=1\nstreaming_porta=55x"
                                          << "port0";
  QTest::newRow("stream kept to the LAN")
      << "streaming=1\nstreaming_endereco=192.168.0.10\nstreaming_senha_espectador=s3nh@"
      << "lan";
  QTest::newRow("zero length") << "duracao=0"
                               << "len0";
  QTest::newRow("negative length") << "duracao=-5"
                                   << "len-5";
  QTest::newRow("overlay and quality") << "osd=1\nbitrate=300\nlargura=640\naltura=0x1E0"
                                       << "quality";
  QTest::newRow("accented name, naming by date")
      << "descritor=CANAL ÇÃO\nnome_arquivo=1\ncaminho=/mnt/gravações"
      << "name";
}

void TstWindow::settingsReachTheRecorder() {
  QFETCH(QString, channel);
  QFETCH(QString, check);
  WindowFixture f("[CANAL]\ncanal=CANAL2\n[CANAL2]\n" + channel + "\n");
  f.show();
  TFrmPrincipal& w = *f.window;
  media::Grabber* r = f.recorder();
  QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join('|')));
  QCOMPARE(w.station().channel().canal_atual(), QStringLiteral("CANAL2"));
  if (check == "avi") {
    QCOMPARE(r->CaptureFileExt(), QStringLiteral("avi"));
    QCOMPARE(r->RecordingMethod(), rm_AVI);
  } else if (check == "asf") {
    QCOMPARE(r->CaptureFileExt(), QStringLiteral("asf"));
    QCOMPARE(r->RecordingMethod(), rm_ASF);
  } else if (check == "ts") {
    QCOMPARE(r->CaptureFileExt(), QStringLiteral("ts"));
    QCOMPARE(r->RecordingMethod(), rm_TS);
    // SETUP shows neither ASF nor AVI, and "Salvar" keeps TS until one is picked.
    ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(3);
    QCOMPARE(ctl<quorvi::RadioGroup>(w, "rgformato")->ItemIndex(), -1);
    w.setupTab().btsalvarClick();
    QVERIFY2(f.iniText().contains("formato=TS"), qPrintable(f.iniText()));
    ctl<quorvi::RadioGroup>(w, "rgformato")->setItemIndex(0);
    w.setupTab().btsalvarClick();
    QVERIFY2(f.iniText().contains("formato=ASF"), qPrintable(f.iniText()));
  } else if (check == "direct") {
    QVERIFY(ctl<QRadioButton>(w, "stsim")->isChecked());
    QCOMPARE(r->NetworkStreaming(), int(ns_ASFDirectNetworkStreaming));
    QCOMPARE(r->ASFNetworkPort(), 5555);
    QVERIFY(ctl<QPushButton>(w, "btvisualizastreaming")->isEnabled());
  } else if (check == "push") {
    QCOMPARE(r->NetworkStreaming(), int(ns_ASFStreamingToPublishingPoint));
    QCOMPARE(r->ASFMediaServerPublishingPoint(), QStringLiteral("rtmp://h/a/s"));
    QVERIFY(!ctl<QPushButton>(w, "btvisualizastreaming")->isEnabled());
  } else if (check == "port0") {
    QCOMPARE(r->ASFNetworkPort(), 0);
  } else if (check == "lan") {
    QCOMPARE(r->StreamingListenAddress(), QStringLiteral("192.168.0.10"));
    QVERIFY(r->HasStreamingViewerPassword());
  } else if (check == "len0") {
    QCOMPARE(w.station().channel().duracao_segmento(), 0);
    QCOMPARE(ctl<QLabel>(w, "lbl_duracao")->text(), QStringLiteral("00:00:00:00"));
  } else if (check == "len-5") {
    QCOMPARE(w.station().channel().duracao_segmento(), -5);
    QCOMPARE(ctl<QLabel>(w, "lbl_duracao")->text(), QStringLiteral("00:00:00:00"));
  } else if (check == "quality") {
    QVERIFY(r->TextOverlay_Enabled());
    QVERIFY(r->TextOverlay_String().startsWith(QStringLiteral("Gravado em : ")));
    QCOMPARE(r->ASFVideoBitRate(), 300000);
    QCOMPARE(r->ASFVideoWidth(), 640);
    QCOMPARE(r->ASFVideoHeight(), 480);
  } else if (check == "name") {
    QCOMPARE(ctl<QLabel>(w, "descritor1")->text(), QStringLiteral("CANAL ÇÃO"));
    QCOMPARE(r->AutoFileName(), fn_DateTime);
    QCOMPARE(w.station().channel().caminho_gravacao(), QStringLiteral("/mnt/gravações"));
    QCOMPARE(ctl<QLabel>(w, "lblcaminho")->text(), QStringLiteral("/mnt/gravações"));
  }
}

void TstWindow::retentionCountFromSettings_data() {
  QTest::addColumn<QString>("dias");
  QTest::addColumn<int>("box");
  QTest::addColumn<QString>("stored");
  QTest::newRow("45") << "45" << 45 << "45";
  QTest::newRow("above the box's range") << "800" << 700 << "700";
}

void TstWindow::retentionCountFromSettings() {
  QFETCH(QString, dias);
  QFETCH(int, box);
  QFETCH(QString, stored);
  WindowFixture f("[DELETAR]\ndias=" + dias + "\n");
  f.window->leconfig();  // one reading, as when the REC tab is shown
  QVERIFY(ctl<QCheckBox>(*f.window, "ChkExluir")->isChecked());
  QCOMPARE(ctl<QSpinBox>(*f.window, "SpinExclusao")->value(), box);
  QCOMPARE(f.window->station().channel().dias_exclusao(), dias);
  QCOMPARE(IniFile(f.dir.filePath("system.ini")).ReadString("DELETAR", "dias", {}), stored);
  QVERIFY(ctl<QPushButton>(*f.window, "bt_exclui")->isEnabled());
}

void TstWindow::badSegmentLengthIsReportedAndLeavesDatasetsClosed() {
  WindowFixture f("[CANAL1]\nduracao=abc\n[DELETAR]\ndias=30\n");
  f.show();
  // Once from the REC tab's show handler, once from the window's.
  QCOMPARE(f.messages, QStringList(2, QStringLiteral("'abc' is not a valid integer value")));
  QVERIFY(!f.dm->sql_agenda->Active());
  QVERIFY(!f.dm->sql_clips->Active());
  QCOMPARE(f.window->windowTitle(), QStringLiteral("Quorvi-2017     - release 7.0.03.09"));
  // The program runs on: the tabs still answer. PLAYER's grids and timeline stay empty, and
  // no box appears without words.
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(1);
  QCOMPARE(ctl<QTabWidget>(*f.window, "PageControl1")->currentIndex(), 1);
  QCOMPARE(f.messages.size(), 2);
  QVERIFY(ctl<TimelineView>(*f.window, "linhaTempo")->timeline()->segments().isEmpty());
}

void TstWindow::tabChangeShowsNewBeforeHidingOld() {
  WindowFixture f;
  f.show();
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(3);  // SETUP
  QVERIFY(ctl<QPushButton>(*f.window, "btsalvar")->isEnabled());
  f.log.clear();
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(0);   // back to REC
  const int shown = f.log.indexOf("VideoGrabber1:setVideoDevice");  // leconfig ran
  const int hidden = f.log.indexOf("VideoGrabber:StopPreview");     // setup preview stopped
  QVERIFY2(shown >= 0 && hidden > shown, qPrintable(f.log.join(' ')));
  QVERIFY(!ctl<QPushButton>(*f.window, "btsalvar")->isEnabled());
}

// A scan opens every device node and asks the sound server: the REC tab, shown at every start of
// a scheduled slot, takes the lists as they are; SETUP looks at the machine again.
void TstWindow::devicesAreLookedAtWhenSetupShowsOnly() {
  WindowFixture f;
  f.show();
  const int atStart = f.devices->scans;
  QVERIFY(atStart > 0);
  for (int i = 0; i < 3; ++i) {
    ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(1);
    ctl<QTabWidget>(*f.window, "PageControl1")
        ->setCurrentIndex(0);  // REC: leconfig selects the devices again
  }
  QCOMPARE(f.devices->scans, atStart);
  QVERIFY(f.log.contains("VideoGrabber1:setVideoDevice"));
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(3);  // SETUP
  QVERIFY(f.devices->scans > atStart);
  QCOMPARE(ctl<QComboBox>(*f.window, "cboVideoDevices")->itemText(0), media::kTestDeviceName);
  const int afterSetup = f.devices->scans;
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(0);
  QCOMPARE(f.devices->scans, afterSetup);
  // The fakes' engines were never started.
  for (const media::Grabber* g : {f.recorder(), f.preview(), f.player()})
    QVERIFY(!g->EngineStarted());
}

void TstWindow::closeStopsRecorderPreviewsAndPlayer() {
  WindowFixture f;
  f.show();
  f.log.clear();
  f.window->close();
  QCOMPARE(f.log, (QStringList{"VideoGrabber1:StopRecording", "VideoGrabber1:StopPreview",
                               "VideoGrabber:StopPreview", "VideoGrabber2:ClosePlayer"}));
}

// The setup's preview plays its sound and shows needles; the recorder stays silent with bars.
void TstWindow::setupPreviewIsHeardOnNeedleMeters() {
  WindowFixture f;
  f.show();
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(3);  // SETUP
  QTest::mouseClick(ctl<QPushButton>(*f.window, "btpreview"), Qt::LeftButton);
  const auto meterIn = [](QWidget* panel) { return panel->findChild<media::VuMeterWidget*>(); };
  for (QWidget* panel : {ctl<QFrame>(*f.window, "Panel2"), ctl<QFrame>(*f.window, "Panel3")}) {
    QVERIFY(meterIn(panel));
    QCOMPARE(meterIn(panel)->style(), media::VuMeterWidget::Style::Analog);
  }
  QVERIFY(f.preview()->AudioRendering());
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(0);  // REC
  QTest::mouseClick(ctl<QPushButton>(*f.window, "SpeedButton6"), Qt::LeftButton);
  QVERIFY(meterIn(ctl<QFrame>(*f.window, "VU1")));
  QCOMPARE(meterIn(ctl<QFrame>(*f.window, "VU1"))->style(), media::VuMeterWidget::Style::Bargraph);
  QVERIFY(!f.recorder()->AudioRendering());
}

void TstWindow::missingStyleIsReported() {
  QStringList shown;
  setMessageSink([&](const ShownMessage& m) { shown.append(m.text); });
  QVERIFY(!applyStyle(*qApp, QStringLiteral("Nenhum")));
  QCOMPARE(shown, QStringList{QStringLiteral("Style 'Nenhum' not found")});
  shown.clear();
  QVERIFY(applyStyle(*qApp, kStyleName));
  QVERIFY(shown.isEmpty());
  setMessageSink({});
}

void TstWindow::closedSegmentBecomesClipRow_data() {
  QTest::addColumn<int>("length");
  QTest::addColumn<qint64>("expectedSeconds");
  QTest::newRow("one hour") << 3600 << qint64(3600);
  QTest::newRow("none") << 0 << qint64(0);
  QTest::newRow("a day or more") << 90000 << qint64(90000);
}

void TstWindow::closedSegmentBecomesClipRow() {
  QFETCH(int, length);
  QFETCH(qint64, expectedSeconds);
  WindowFixture f(QStringLiteral("[CANAL1]\nduracao=%1\n").arg(length));
  f.show();
  f.window->recTab().recClick();
  QCOMPARE(ctl<QLabel>(*f.window, "Panel1")->text(), QStringLiteral("GRAVANDO"));
  f.recorder()->complete("/gravacoes/qrv000001.asf");
  Dataset* clips = f.dm->sql_clips;
  QTRY_COMPARE(clips->RecordCount(), 1);
  clips->First();
  QCOMPARE(clips->AsString("arquivo"), QStringLiteral("/gravacoes/qrv000001.asf"));
  const QDateTime inicio = clips->AsDateTime("inicio");
  QCOMPARE(clips->AsDateTime("data"), QDateTime(inicio.date(), QTime(0, 0)));
  QVERIFY(qAbs(inicio.secsTo(clips->AsDateTime("fim")) - expectedSeconds) <= 1);
  QCOMPARE(f.dm->sql_clips2->RecordCount(), 1);  // the second view was re-read
  f.window->recTab().stopClick();
  QCOMPARE(ctl<QLabel>(*f.window, "Panel1")->text(), QStringLiteral("STOP"));
}

// Beside its clip row, a segment gets its ledger row (measured span, counts, hash) and a row for
// every stretch in it that was not captured; a file the recorder could not close is "parcial".
void TstWindow::closedSegmentEntersTheLedger() {
  WindowFixture f("[CANAL]\ncanal=CANAL2\n[CANAL2]\ndescritor=GLOBO\n");
  f.show();
  f.window->recTab().recClick();
  const QString file = f.dir.filePath("qrv000001.asf");
  {
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("segment");
  }
  TSegmentInfo m;
  m.inicio = QDateTime(QDate(2026, 12, 13), QTime(10, 0, 0, 137));
  m.fim = m.inicio.addMSecs(3000);
  m.frames = 90;
  m.samples = 144000;
  m.lacunas = {{m.inicio.addMSecs(1000), m.inicio.addMSecs(1500)}};
  f.recorder()->complete(file, m);
  f.recorder()->complete(f.dir.filePath("qrv000002.asf"), {}, false);
  QTRY_COMPARE(f.dm->sql_clips->RecordCount(), 2);

  QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "ledger");
  db.setDatabaseName(f.dir.filePath("data.db"));
  QVERIFY(db.open());
  QSqlQuery q(db);
  QVERIFY(
      q.exec("select c.arquivo, s.canal, s.descritor, s.inicio, s.fim, s.quadros, s.amostras, "
             "s.estado, s.sha256, s.id from segmentos s join sql_clips c on c.id = s.id_clip "
             "order by s.id"));
  QVERIFY(q.next());
  QCOMPARE(q.value(0).toString(), file);
  QCOMPARE(q.value(1).toString(), QStringLiteral("CANAL2"));
  QCOMPARE(q.value(2).toString(), QStringLiteral("GLOBO"));
  QCOMPARE(q.value(3).toString(), QStringLiteral("2026-12-13 10:00:00.137"));
  QCOMPARE(q.value(4).toString(), QStringLiteral("2026-12-13 10:00:03.137"));
  QCOMPARE(q.value(5).toInt(), 90);
  QCOMPARE(q.value(6).toInt(), 144000);
  QCOMPARE(q.value(7).toString(), QStringLiteral("completo"));
  QCOMPARE(q.value(8).toString(),
           QString(QCryptographicHash::hash("segment", QCryptographicHash::Sha256).toHex()));
  const int segmentId = q.value(9).toInt();
  QVERIFY(q.next());
  QCOMPARE(q.value(7).toString(), QStringLiteral("parcial"));
  QVERIFY(q.value(3).isNull());  // nothing measured: no span
  QVERIFY(q.value(8).isNull());  // no file to hash
  QVERIFY(q.exec("select id_segmento, inicio, fim, causa, canal from lacunas"));
  QVERIFY(q.next());
  QCOMPARE(q.value(0).toInt(), segmentId);
  QCOMPARE(q.value(1).toString(), QStringLiteral("2026-12-13 10:00:01.137"));
  QCOMPARE(q.value(2).toString(), QStringLiteral("2026-12-13 10:00:01.637"));
  QCOMPARE(q.value(3).toString(), QStringLiteral("sem sinal"));
  QCOMPARE(q.value(4).toString(), QStringLiteral("CANAL2"));
  QVERIFY(!q.next());
  q.finish();
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase("ledger");
}

void TstWindow::dayChangeMovesNextSegment() {
  WindowFixture f("[CANAL1]\ncaminho=" + QDir::tempPath() + "/quorvi-day\n");
  f.clock = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59));
  f.show();
  f.window->recTab().recClick();
  const QString root = QDir::tempPath() + "/quorvi-day/";
  QCOMPARE(f.recorder()->StoragePath(), root + "2026/12/31/");
  // A frame after midnight (not exactly at it) still switches the folder.
  f.clock = QDateTime(QDate(2027, 1, 1), QTime(0, 0, 7));
  emit f.recorder()->OnFrameProgress(1, 0, 1);
  QCOMPARE(f.recorder()->StoragePath(), root + "2027/01/01/");
  QVERIFY(QDir(root + "2027/01/01").exists());
  QDir(root).removeRecursively();
}

void TstWindow::clipRowSurvivesCatalogOutage() {
  WindowFixture f;
  f.show();
  f.station->catalogWriter().setRetryInterval(100);
  f.window->recTab().recClick();
  auto alter = [&](const QString& sql) {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "outage");
    db.setDatabaseName(f.dir.filePath("data.db"));
    QVERIFY(db.open());
    QVERIFY(QSqlQuery(db).exec(sql));
    db.close();
  };
  alter("alter table sql_clips rename to sql_clips_away");
  f.recorder()->complete("/g/qrv000001.asf");
  f.recorder()->complete("/g/qrv000002.asf");
  // One lasting line in Portuguese with the store's text, no box per segment.
  StatusLine* status = ctl<quorvi::StatusLine>(*f.window, "lblstatus");
  QTRY_VERIFY2(status->fullText().contains("(2 pendentes)"), qPrintable(status->fullText()));
  QVERIFY(status->isVisible());
  QVERIFY2(status->fullText().contains("no such table: sql_clips"), qPrintable(status->fullText()));
  QVERIFY(status->fullText().contains("as linhas serão gravadas quando o catálogo voltar"));
  QVERIFY(f.messages.isEmpty());
  alter("alter table sql_clips_away rename to sql_clips");
  QSqlDatabase::removeDatabase("outage");
  QTRY_VERIFY2(status->isHidden(), qPrintable(status->fullText()));  // clears once the rows go in
  f.recorder()->complete("/g/qrv000003.asf");
  Dataset* clips = f.dm->sql_clips;
  QTRY_COMPARE(clips->RecordCount(), 3);
  QStringList files;
  for (clips->First(); !clips->Eof(); clips->Next()) files.append(clips->AsString("arquivo"));
  QCOMPARE(files, (QStringList{"/g/qrv000001.asf", "/g/qrv000002.asf", "/g/qrv000003.asf"}));
  QCOMPARE(f.dm->sql_clips2->RecordCount(), 3);
}

// The last run was recording when a shutdown ended it, and REC is pressed before the files it
// left are looked at: that recording's own marker is no unplanned stop to resume.
// Two empty day folders dated ahead of the clock do not hide today's: the file open at the crash
// gets its ledger row although it cannot be repaired, is counted as waiting, and is tried again
// at the next start, where a file that reads whole now gets its clip row.
void TstWindow::leftOpenFileFoundPastFutureFoldersAndRetried() {
  const QString known = "2026/12/13/qrv000001.asf", open = "2026/12/13/qrv000002.asf";
  WindowFixture f({}, [&](const QDir& dir) {
    for (const char* day : {"2026/12/13", "2026/12/20", "2026/12/21"}) dir.mkpath(day);
    for (const QString& file : {known, open}) {
      QFile out(dir.filePath(file));
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write("no recording here");
    }
    TDM dm(dir.filePath("data.db"));
    dm.sql_clips->Open();
    dm.sql_clips->Append();
    dm.sql_clips->SetField("data", QDateTime(QDate(2026, 12, 13), QTime(0, 0)));
    dm.sql_clips->SetField("inicio", QDateTime(QDate(2026, 12, 13), QTime(9, 0)));
    dm.sql_clips->SetField("arquivo", dir.filePath(known));
    dm.sql_clips->Post();
  });
  f.clock = QDateTime(QDate(2026, 12, 13), QTime(12, 0));
  f.show();
  QSqlQuery q(QSqlDatabase::database(f.dm->connectionName()));
  const QString path = f.dir.filePath(open);
  auto rows = [&](const QString& sql) {
    QVERIFY(q.prepare(sql));
    q.addBindValue(path);
    QVERIFY(q.exec());
  };
  QTRY_VERIFY([&] {
    rows("SELECT estado, id_clip FROM segmentos WHERE arquivo = ?");
    return q.next();
  }());
  QCOMPARE(q.value(0).toString(), QStringLiteral("parcial"));
  QVERIFY(q.value(1).isNull());
  q.finish();
  const StatusLine* status = ctl<quorvi::StatusLine>(*f.window, "lblstatus");
  QCOMPARE(status->sourceText("reparo"),
           QStringLiteral("1 arquivo deixado aberto aguarda reparo (tentado de novo a cada "
                          "início do programa)"));

  // By the next start the file reads whole (here: an ffmpeg recording put in its place).
  QProcess ffmpeg;
  ffmpeg.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                          "1", "-f", "asf", "-y", path});
  if (!ffmpeg.waitForFinished(30000) || ffmpeg.exitCode() != 0)
    QSKIP("ffmpeg could not write a recording");
  f.restart();
  f.show();
  QSqlQuery c(QSqlDatabase::database(f.dm->connectionName()));
  QTRY_VERIFY([&] {
    return c.prepare("SELECT count(*) FROM sql_clips WHERE arquivo = ?") &&
           (c.addBindValue(path), c.exec()) && c.next() && c.value(0).toInt() == 1;
  }());
  c.finish();
  QTRY_COMPARE(ctl<quorvi::StatusLine>(*f.window, "lblstatus")->sourceText("reparo"), QString());
}

void TstWindow::recordingStartedBeforeRecoveryEndsIsNoResume() {
  const QDateTime ended(QDate(2026, 12, 13), QTime(9, 0, 0, 500));
  WindowFixture f({}, [&](const QDir& dir) {
    QVERIFY(RunMarker(dir.filePath("data.db.gravando")).set({"CANAL1", ended.addSecs(-60), ended}));
  });
  f.clock = ended.addSecs(30);
  // The first show starts the recovery; the event loop has not run, so its result still waits.
  f.window->show();
  f.window->recTab().recClick();
  emit f.recorder()->OnFirstRecordedPicture(ended.addSecs(31));

  QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "early");
  db.setDatabaseName(f.dir.filePath("data.db"));
  QVERIFY(db.open());
  {
    QSqlQuery q(db);
    QTRY_VERIFY(q.exec("select inicio, fim, causa from lacunas") && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("2026-12-13 09:00:00.500"));
    QCOMPARE(q.value(1).toString(), QStringLiteral("2026-12-13 09:00:31.500"));
    QCOMPARE(q.value(2).toString(), QStringLiteral("programa encerrado"));
    QVERIFY(!q.next());
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase("early");
  QVERIFY2(f.log.count("VideoGrabber1:StartRecording") == 1, qPrintable(f.log.join(" ")));
  QCOMPARE(ctl<quorvi::StatusLine>(*f.window, "lblstatus")->sourceText("retomada"), QString());
  // The marker left is the running recording's, for a crash still to come.
  const auto marker = RunMarker(f.dir.filePath("data.db.gravando")).read();
  QVERIFY(marker);
  QCOMPARE(marker->since, ended.addSecs(30));
  QVERIFY(!marker->ended.isValid());
}

void TstWindow::crashResumeRecordsWithTheCatalogAway_data() {
  QTest::addColumn<bool>("silent");  // accepts and says nothing; otherwise nothing listens
  QTest::newRow("server stopped") << false;
  QTest::newRow("server that never answers") << true;
}

// The program starts again after a crash with its server catalog away, and nobody is there:
// the recording resumes at once, its rows wait in the journal, the status line says why in
// Portuguese and no box waits for OK. A server that never answers is waited on once: start,
// SETUP "Salvar" and closing do not connect again and again.
void TstWindow::crashResumeRecordsWithTheCatalogAway() {
  QFETCH(bool, silent);
  QTcpServer server;
  QList<QTcpSocket*> accepted;  // kept open, never answered
  QVERIFY(server.listen(QHostAddress::LocalHost));
  const quint16 port = server.serverPort();
  if (silent)
    connect(&server, &QTcpServer::newConnection, &server, [&] {
      while (QTcpSocket* s = server.nextPendingConnection()) accepted.append(s);
    });
  else
    server.close();
  CatalogStore store = loopbackCatalog(port, "norte", "quorvi");
  const QDateTime since(QDate(2026, 12, 13), QTime(9, 0));
  WindowFixture f(
      {},
      [&](const QDir& dir) {
        QVERIFY(RunMarker(dir.filePath("data.db.gravando")).set({"CANAL1", since, {}}));
      },
      store);
  f.clock = since.addSecs(120);
  f.station->catalogWriter().setRetryInterval(600000);  // only the rows handed over try again
  f.show();
  QTRY_VERIFY_WITH_TIMEOUT(f.log.contains("VideoGrabber1:StartRecording"), 10000);
  const StatusLine* status = ctl<quorvi::StatusLine>(*f.window, "lblstatus");
  QTRY_VERIFY2(status->sourceText("retomada").startsWith("Gravação retomada"),
               qPrintable(status->fullText()));
  QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join('\n')));  // no box waited for OK
  if (!silent) {  // the same with a silent server, one connect timeout later
    f.recorder()->complete("/g/qrv000001.asf");
    QTRY_VERIFY2(status->sourceText("catalogo").contains("(1 pendente)"),
                 qPrintable(status->fullText()));
    QFile journal(f.dir.filePath("data.db.pendentes"));
    QVERIFY(journal.open(QIODevice::ReadOnly));
    QVERIFY(journal.readAll().contains("qrv000001.asf"));
  }
  QVERIFY2(status->fullText().startsWith("Catálogo indisponível: o servidor do catálogo"),
           qPrintable(status->fullText()));
  QCOMPARE(status->fullText().count("Catálogo indisponível"), 1);

  // Waited on once by the window at start, once by the writer's thread.
  const qsizetype tries = silent ? 2 : 0;
  if (silent) {
    QTRY_COMPARE(accepted.size(), tries);
    ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(3);
    f.window->setupTab().btsalvarClick();
    ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(0);
    f.station->guarded([&] { f.station->catalogConnection(); });
  }
  f.window->close();
  QTest::qWait(100);
  QCOMPARE(accepted.size(), tries);
  for (const char* english : {"Connection refused", "timeout expired", "could not connect"})
    QVERIFY2(!status->fullText().contains(english), qPrintable(status->fullText()));
  QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join('\n')));
  QVERIFY2(f.strayMessages.isEmpty(), qPrintable(f.strayMessages.join('\n')));
}

// On a shared catalog the start closes the alarms this station left open, never another
// station's, which is still running there.
void TstWindow::sharedCatalogLeavesOtherStationsAlarms() {
  if (!PgServer::present() || !QSqlDatabase::isDriverAvailable("QPSQL"))
    QSKIP("PostgreSQL or Qt's QPSQL driver missing");
  PgServer server;
  QString error;
  QVERIFY2(server.start(&error), qPrintable(error));
  QVERIFY(server.createDatabase("quorvi"));
  CatalogStore store = loopbackCatalog(server.port(), "norte", PgServer::user());
  QSqlDatabase db = addCatalogConnection(store, "alarms", 1000);
  {
    TDM setup(store);
    setup.sql_clips->Open();  // the tables
    QVERIFY(db.open());
    QVERIFY(
        QSqlQuery(db).exec("INSERT INTO eventos (evento, tipo, canal, inicio, estacao) VALUES "
                           "('meu', 'preto', 'CANAL1', '2026-12-13 09:00:00', 'norte'), "
                           "('outro', 'preto', 'CANAL1', '2026-12-13 09:00:00', 'sul')"));
  }
  WindowFixture f({}, {}, store);
  f.clock = QDateTime(QDate(2026, 12, 13), QTime(10, 0));
  f.show();
  QSqlQuery q(db);
  QTRY_VERIFY(q.exec("SELECT fim FROM eventos WHERE evento = 'meu'") && q.next() &&
              !q.value(0).isNull());
  QVERIFY(q.exec("SELECT fim FROM eventos WHERE evento = 'outro'") && q.next());
  QVERIFY(q.value(0).isNull());
  q.finish();
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase("alarms");
}

void TstWindow::stationNamedLikeADayKeepsItsOwnCounts_data() {
  QTest::addColumn<bool>("olderKeys");  // the catalog's counts were keyed by an older program
  QTest::newRow("new catalog") << false;
  QTest::newRow("catalog counted with the names unescaped") << true;
}

// A station named like another's day key ("rede@2026-12-13") or holding a '%' adds nothing to
// station rede's counts: rede's rows before a date are its own, and every name is listed.
void TstWindow::stationNamedLikeADayKeepsItsOwnCounts() {
  QFETCH(bool, olderKeys);
  if (!PgServer::present() || !QSqlDatabase::isDriverAvailable("QPSQL"))
    QSKIP("PostgreSQL or Qt's QPSQL driver missing");
  PgServer server;
  QString error;
  QVERIFY2(server.start(&error), qPrintable(error));
  QVERIFY(server.createDatabase("quorvi"));
  QTemporaryDir dir;
  auto storeOf = [&](const QString& station) {
    CatalogStore store =
        loopbackCatalog(server.port(), station, PgServer::user(), dir.filePath("data.db"));
    return store;
  };
  auto addClips = [&](const QString& station, const QDate& day, int n) {
    TDM dm(storeOf(station));
    dm.sql_clips->Open();
    for (int i = 0; i < n; ++i) {
      dm.sql_clips->Append();
      dm.sql_clips->SetField("data", QDateTime(day, QTime(0, 0)));
      dm.sql_clips->SetField("inicio", QDateTime(day, QTime(10, i)));
      dm.sql_clips->SetField("arquivo", QStringLiteral("/r/%1-%2.asf").arg(station).arg(i));
      dm.sql_clips->Post();
    }
  };
  addClips("rede", QDate(2026, 12, 13), 1);
  addClips("rede@2026-12-13", QDate(2026, 12, 14), 2);
  addClips("rede%402026-12-13", QDate(2026, 12, 13), 3);
  {
    QSqlDatabase db = addCatalogConnection(storeOf("rede"), "older", 1000);
    QVERIFY(db.open());
    QSqlQuery q(db);
    if (olderKeys) {
      // As an older program left them: names as they are, so two stations share a key.
      QVERIFY(
          q.exec("DELETE FROM contagens WHERE tabela LIKE 'sql\\_clips:%' OR tabela = "
                 "'dias:nomes:sql_clips'"));
      QVERIFY(
          q.exec("INSERT INTO contagens (tabela, linhas) SELECT 'sql_clips:' || estacao, "
                 "COUNT(*) FROM sql_clips GROUP BY 1"));
      QVERIFY(
          q.exec("INSERT INTO contagens (tabela, linhas) SELECT 'sql_clips:' || estacao || "
                 "'@' || substr(data, 1, 10), COUNT(*) FROM sql_clips GROUP BY 1 "
                 "ON CONFLICT (tabela) DO UPDATE SET linhas = contagens.linhas + "
                 "EXCLUDED.linhas"));
    }
    q.finish();
    db.close();
  }
  QSqlDatabase::removeDatabase("older");
  TDM rede(storeOf("rede"));
  rede.sql_clips->Open();
  QCOMPARE(rede.sql_clips->RecordCount(), 1);
  rede.sql_clips->SetFilter(filterDateBefore(QDate(2026, 12, 20)));
  rede.sql_clips->SetFiltered(true);
  QCOMPARE(rede.sql_clips->RecordCount(), 1);
  int rows = 0;
  for (rede.sql_clips->First(); !rede.sql_clips->Eof(); rede.sql_clips->Next()) ++rows;
  QCOMPARE(rows, 1);
  QCOMPARE(rede.stations(), (QStringList{"rede", "rede%402026-12-13", "rede@2026-12-13"}));
  TDM other(storeOf("rede@2026-12-13"));
  other.sql_clips->Open();
  other.sql_clips->SetFilter(filterDateBefore(QDate(2026, 12, 20)));
  other.sql_clips->SetFiltered(true);
  QCOMPARE(other.sql_clips->RecordCount(), 2);
}

void TstWindow::lostSignalIsShownAndBecomesAGap_data() {
  QTest::addColumn<bool>("comesBack");
  QTest::newRow("signal comes back") << true;
  QTest::newRow("operator stops first") << false;
}

void TstWindow::lostSignalIsShownAndBecomesAGap() {
  QFETCH(bool, comesBack);
  WindowFixture f;
  f.show();
  f.window->recTab().recClick();
  const QDateTime since(QDate(2026, 12, 13), QTime(14, 2, 10, 250));
  emit f.recorder()->OnSignalLost(since, GapCause::NoSignal);
  QCOMPARE(ctl<QLabel>(*f.window, "Panel1")->text(), QStringLiteral("SEM SINAL"));
  QVERIFY2(ctl<quorvi::StatusLine>(*f.window, "lblstatus")
               ->fullText()
               .startsWith("Sem sinal desde 13/12/2026 14:02:10"),
           qPrintable(ctl<quorvi::StatusLine>(*f.window, "lblstatus")->fullText()));
  QVERIFY(f.messages.isEmpty());  // shown, never a box to click away
  f.clock = since.addSecs(8);
  if (comesBack) {
    emit f.recorder()->OnSignalRestored(since.addMSecs(5000));
    QCOMPARE(ctl<QLabel>(*f.window, "Panel1")->text(), QStringLiteral("GRAVANDO"));
  } else {
    f.window->recTab().stopClick();
  }
  QVERIFY(ctl<quorvi::StatusLine>(*f.window, "lblstatus")->isHidden());

  QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "gap");
  db.setDatabaseName(f.dir.filePath("data.db"));
  QVERIFY(db.open());
  {
    QSqlQuery q(db);
    QTRY_VERIFY(q.exec("select inicio, fim, causa from lacunas") && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("2026-12-13 14:02:10.250"));
    QCOMPARE(q.value(1).toString(), comesBack ? QStringLiteral("2026-12-13 14:02:15.250")
                                              : QStringLiteral("2026-12-13 14:02:18.250"));
    QCOMPARE(q.value(2).toString(), QStringLiteral("sem sinal"));
    QVERIFY(!q.next());
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase("gap");
}

void TstWindow::recordingThatEndsShowsStop_data() {
  QTest::addColumn<bool>("startFails");
  QTest::newRow("could not start") << true;
  QTest::newRow("ended by the engine") << false;
}

void TstWindow::recordingThatEndsShowsStop() {
  QFETCH(bool, startFails);
  WindowFixture f;
  f.show();
  f.recorder()->startFails = startFails;
  f.window->recTab().recClick();
  if (!startFails) {
    QCOMPARE(ctl<QLabel>(*f.window, "Panel1")->text(), QStringLiteral("GRAVANDO"));
    f.recorder()->failRecording("Não foi possível gravar o arquivo");
    QCOMPARE(f.messages, QStringList{"Não foi possível gravar o arquivo"});
  }
  QCOMPARE(ctl<QLabel>(*f.window, "Panel1")->text(), QStringLiteral("STOP"));
  QVERIFY(!ctl<QCheckBox>(*f.window, "CheckBox2")->isEnabled());
  QVERIFY(f.log.endsWith("VideoGrabber1:StopPreview"));
  // A recording the engine ended was still wanted: a gap until the operator's "Stop".
  QCOMPARE(ctl<quorvi::StatusLine>(*f.window, "lblstatus")->isVisible(), !startFails);
  f.window->recTab().stopClick();
  QVERIFY(ctl<quorvi::StatusLine>(*f.window, "lblstatus")->isHidden());
  if (!startFails) {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "ended");
    db.setDatabaseName(f.dir.filePath("data.db"));
    QVERIFY(db.open());
    {
      QSqlQuery q(db);
      QTRY_VERIFY(q.exec("select causa from lacunas") && q.next());
      QCOMPARE(q.value(0).toString(), QStringLiteral("erro de gravação"));
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("ended");
  }
  // An error while only previewing changes nothing of the banner.
  f.window->recTab().SpeedButton6Click();
  f.recorder()->failRecording("Dispositivo ausente");
  QCOMPARE(ctl<QLabel>(*f.window, "Panel1")->text(), QStringLiteral("PREVIEW"));
}

void TstWindow::catalogBoxSavesTheStore_data() {
  QTest::addColumn<int>("kind");
  QTest::addColumn<QString>("port");
  QTest::addColumn<QString>("said");  // the box's line, or the message when refused
  QTest::addColumn<QString>("section");
  QTest::newRow("file") << 0 << "5432"
                        << "Salvo. Vale na próxima vez que o Quorvi iniciar."
                        << "driver=sqlite";
  // Nothing listens on port 1: said at once, saved all the same.
  QTest::newRow("server not answering") << 1 << "1"
                                        << "Salvo, mas o servidor não respondeu"
                                        << "driver=postgresql";
  QTest::newRow("port no number")
      << 1 << "54x"
      << "Porta do catálogo inválida: \"54x\" (use um número de 1 a 65535)."
      << "";
}

void TstWindow::catalogBoxSavesTheStore() {
  QFETCH(int, kind);
  QFETCH(QString, port);
  QFETCH(QString, said);
  QFETCH(QString, section);
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  QCOMPARE(ctl<QComboBox>(w, "cbcatalogo")->currentIndex(), 0);  // nothing set: the file
  QVERIFY(!ctl<QLineEdit>(w, "edservidor")->isEnabled());
  ctl<QComboBox>(w, "cbcatalogo")->setCurrentIndex(kind);
  w.setupTab().cbcatalogoChange();
  QCOMPARE(ctl<QLineEdit>(w, "edsenha")->isEnabled(), kind == 1);
  ctl<QLineEdit>(w, "edservidor")->setText("127.0.0.1");
  ctl<QLineEdit>(w, "edportacatalogo")->setText(port);
  ctl<QLineEdit>(w, "edsenha")->setText("segredo-do-banco");
  ctl<QLineEdit>(w, "edestacao")->setText("norte");
  ctl<QPushButton>(w, "btsalvarcatalogo")->click();
  if (section.isEmpty()) {
    QCOMPARE(f.messages, QStringList{said});
    QVERIFY(!f.iniText().contains("[CATALOGO]"));
    return;
  }
  QVERIFY2(ctl<QLabel>(w, "lblcatalogo")->text().startsWith(said),
           qPrintable(ctl<QLabel>(w, "lblcatalogo")->text()));
  const QString ini = f.iniText();
  QVERIFY2(ini.contains("[CATALOGO]") && ini.contains(section) && ini.contains("estacao=norte"),
           qPrintable(ini));
  QVERIFY(ini.contains("senha=segredo-do-banco"));
  QCOMPARE(
      QFileInfo(f.dir.filePath("system.ini")).permissions() & (QFile::ReadGroup | QFile::ReadOther),
      QFileDevice::Permissions());
  QTRY_VERIFY(f.operationsText().contains("Catálogo alterado"));
  QVERIFY(!f.operationsText().contains("segredo"));
  // What was saved is what the next start reads.
  const CatalogStore next =
      CatalogStore::fromIni(IniFile(f.dir.filePath("system.ini")), "data.db", "maquina");
  QCOMPARE(next.server, kind == 1);
  QCOMPARE(next.station, QStringLiteral("norte"));
}

void TstWindow::stationNameKeptWholeOrRefused_data() {
  const QString long65 = QString(60, 'n') + "-sul1", other65 = QString(60, 'n') + "-sul2";
  QTest::addColumn<QString>("ini");
  QTest::addColumn<QString>("defaultName");
  QTest::addColumn<QString>("station");  // what the store names
  QTest::addColumn<QString>("refused");  // or how the start is refused
  const QString server = "[CATALOGO]\ndriver=postgresql\n";
  QTest::newRow("64 characters on a server")
      << server + "estacao=" + long65.left(64) << "maquina" << long65.left(64) << QString();
  QTest::newRow("65 on a server: refused, never cut")
      << server + "estacao=" + long65 << "maquina" << QString()
      << "[CATALOGO] estacao: \"" + long65 +
             "\" tem 65 caracteres; o catálogo do servidor "
             "guarda até 64";
  QTest::newRow("a default name of 65 on a server")
      << server << other65 << QString()
      << "[CATALOGO] estacao: o nome padrão desta estação, \"" + other65 + "\", tem 65";
  QTest::newRow("a file catalog keeps it whole")
      << "[CATALOGO]\nestacao=" + long65 << "maquina" << long65 << QString();
}

// Two names alike in their first 64 characters never become one station (whose "Deletar" would
// take the other's files): a server catalog refuses at start a name it cannot keep whole.
void TstWindow::stationNameKeptWholeOrRefused() {
  QFETCH(QString, ini);
  QFETCH(QString, defaultName);
  QFETCH(QString, station);
  QFETCH(QString, refused);
  QTemporaryDir dir;
  {
    QFile file(dir.filePath("system.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini.toUtf8());
  }
  try {
    const CatalogStore store =
        CatalogStore::fromIni(IniFile(dir.filePath("system.ini")), "data.db", defaultName);
    QVERIFY2(refused.isEmpty(), qPrintable(store.station));
    QCOMPARE(store.station, station);
  } catch (const Error& e) {
    QVERIFY2(!refused.isEmpty() && e.message().startsWith(refused), qPrintable(e.message()));
  }
  if (!refused.isEmpty() || !ini.contains("postgresql")) return;
  // The SETUP tab refuses to save a name one character longer.
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QComboBox>(w, "cbcatalogo")->setCurrentIndex(1);
  w.setupTab().cbcatalogoChange();
  ctl<QLineEdit>(w, "edservidor")->setText("127.0.0.1");
  ctl<QLineEdit>(w, "edestacao")->setText(station + "x");
  ctl<QPushButton>(w, "btsalvarcatalogo")->click();
  QCOMPARE(f.messages.size(), 1);
  QVERIFY2(f.messages[0].startsWith("Nome da estação longo demais (65 caracteres; o máximo é 64)"),
           qPrintable(f.messages[0]));
  QVERIFY(!f.iniText().contains("[CATALOGO]"));
}

void TstWindow::profileSaveAndLoadRoundTrip() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(3);
  ctl<quorvi::RadioGroup>(w, "rgcanal")->setItemIndex(2);  // channel 3 loads its (empty) profile
  QCOMPARE(ctl<QLineEdit>(w, "ednome")->text(), QStringLiteral("Nome do canal"));
  ctl<QLineEdit>(w, "ednome")->setText(QStringLiteral("TV ÇÃO"));
  ctl<QRadioButton>(w, "stwms")->setChecked(true);
  QCOMPARE(ctl<QSpinBox>(w, "duracao")->value(), 0);
  QVERIFY(!ctl<QSpinBox>(w, "duracao")->isEnabled());
  w.setupTab().btsalvarClick();
  QVERIFY(!ctl<QPushButton>(w, "btsalvar")->isEnabled());
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(0);  // the recorder takes the saved profile
  QCOMPARE(w.station().channel().canal_atual(), QStringLiteral("CANAL3"));
  QCOMPARE(ctl<QLabel>(w, "descritor1")->text(), QStringLiteral("TV ÇÃO"));
  QCOMPARE(f.recorder()->NetworkStreaming(), int(ns_ASFStreamingToPublishingPoint));
  QCOMPARE(ctl<QLabel>(w, "lbl_duracao")->text(), QStringLiteral("00:00:00:00"));
  // Unselected channel: the list's index error, nothing written.
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(3);
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(1);
  f.messages.clear();
  w.dialogs().guarded(&w, [&] { w.setupTab().btsalvarClick(); });
  QCOMPARE(f.messages, QStringList{QStringLiteral("List index out of bounds (-1)")});
}

// A profile with no key at its default: saved, it is the text below byte for byte; loaded into
// the form and saved again, every key keeps its value.
void TstWindow::everyProfileKeyIsLoadedAsSaved() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(3);
  ctl<quorvi::RadioGroup>(w, "rgcanal")->setItemIndex(1);
  for (QComboBox* list :
       {ctl<QComboBox>(w, "cboVideoDevices"), ctl<QComboBox>(w, "cboAudioDevices"),
        ctl<QComboBox>(w, "cboAudioInputs"), ctl<QComboBox>(w, "cboVideoInputs"),
        ctl<QComboBox>(w, "cboVideoSizes"), ctl<QComboBox>(w, "cboVideoSubtypes"),
        ctl<QComboBox>(w, "cboAnalogVideoStandard")})
    list->setCurrentIndex(-1);
  ctl<QSlider>(w, "tbrAudioInputLevel")->setValue(12345);
  ctl<QSlider>(w, "tbrAudioInputBalance")->setValue(-20);
  ctl<QCheckBox>(w, "chkAudioInputMono")->setChecked(true);
  ctl<QLineEdit>(w, "ednome")->setText(QStringLiteral("Canal Ção = 2; [x]"));
  ctl<QLabel>(w, "lblcaminho")->setText(QStringLiteral("/mnt/gravações/dois"));
  ctl<quorvi::RadioGroup>(w, "RGArquivo")->setItemIndex(2);
  ctl<quorvi::RadioGroup>(w, "rgformato")->setItemIndex(1);
  ctl<QRadioButton>(w, "stsim")->setChecked(true);
  ctl<QSpinBox>(w, "duracao")->setValue(900);
  ctl<quorvi::RadioGroup>(w, "rgosd")->setItemIndex(1);
  ctl<quorvi::RadioGroup>(w, "rdgTunerInputType")->setItemIndex(1);
  ctl<QSpinBox>(w, "SpinEdit1")->setValue(42);
  ctl<QLineEdit>(w, "edporta")->setText(QStringLiteral("8081"));
  ctl<QLineEdit>(w, "eduser")->setText(QStringLiteral("operador"));
  ctl<QLineEdit>(w, "edpassword")->setText(QStringLiteral("s3nh@"));
  ctl<QLineEdit>(w, "edurl")->setText(QStringLiteral("rtmp://servidor/app/canal"));
  ctl<QSpinBox>(w, "AsfBitRate")->setValue(512);
  ctl<quorvi::RadioGroup>(w, "RGaspecto")->setItemIndex(1);
  ctl<QSpinBox>(w, "AsfLargura")->setValue(640);
  w.setupTab().btsalvarClick();
  const QString saved = f.iniText();
  QCOMPARE(saved, QStringLiteral("[DELETAR]\ndias=0\n[CANAL]\ncanal=CANAL2\n[CANAL2]\n"
                                 "video_device=-1\naudio_device=-1\naudioinput=-1\naudiomono=1\n"
                                 "audiolevel=12345\naudiobalance=-20\n"
                                 "descritor=Canal Ção = 2; [x]\nvideo_input=-1\nvideo_size=-1\n"
                                 "video_subtype=-1\nvideo_standard=-1\n"
                                 "caminho=/mnt/gravações/dois\nnome_arquivo=2\nformato=AVI\n"
                                 "duracao=900\nosd=1\ninput_type=1\ntv_channel=42\nstreaming=1\n"
                                 "streaming_porta=8081\nstreaming_user=operador\n"
                                 "streaming_password=s3nh@\n"
                                 "streaming_url=rtmp://servidor/app/canal\nbitrate=512\n"
                                 "aspecto=1\nlargura=640\naltura=360\n"));
  // Another channel's profile in the form, then this one again: saved, nothing changes.
  ctl<quorvi::RadioGroup>(w, "rgcanal")->setItemIndex(0);
  ctl<quorvi::RadioGroup>(w, "rgcanal")->setItemIndex(1);
  w.setupTab().btsalvarClick();
  QCOMPARE(f.iniText(), saved);
  for (const ProfileField& key : channelProfileFields())
    if (key.saved) QVERIFY2(saved.contains(u'\n' + key.name + u'='), qPrintable(key.name));
}

void TstWindow::scheduledSlotRecordsItsChannel_data() {
  QTest::addColumn<int>("frontTab");
  QTest::newRow("from the AGENDA tab") << 2;
  QTest::newRow("REC already in front") << 0;
}

void TstWindow::scheduledSlotRecordsItsChannel() {
  QFETCH(int, frontTab);
  WindowFixture f("[CANAL2]\ndescritor=SEGUNDO\n");
  f.clock = QDateTime(QDate(2026, 12, 13), QTime(10, 0, 0));
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(2);
  QCOMPARE(ctl<QTimeEdit>(w, "inicioagenda")->time(), QTime(10, 0, 30));
  QCOMPARE(ctl<QTimeEdit>(w, "fimagenda")->time(), QTime(10, 0, 50));
  ctl<quorvi::RadioGroup>(w, "R_canal")->setItemIndex(1);
  w.agendaTab().btnovoClick();
  QCOMPARE(f.dm->sql_agenda->RecordCount(), 1);
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(frontTab);
  ctl<QCheckBox>(w, "automode")->setChecked(true);
  QVERIFY(w.agendaTab().Timer1()->isActive());
  QCOMPARE(ctl<QLabel>(w, "Label14")->text(), QStringLiteral("10:00:30"));
  f.clock = f.clock.addSecs(10);
  w.agendaTab().Timer1Timer();
  QCOMPARE(ctl<QLabel>(w, "Panel1")->text(), QStringLiteral("00:00:20"));
  f.log.clear();
  f.clock = QDateTime(QDate(2026, 12, 13), QTime(10, 0, 32));  // a late tick still starts it
  w.agendaTab().Timer1Timer();
  QCOMPARE(ctl<QTabWidget>(w, "PageControl1")->currentIndex(), 0);
  QCOMPARE(w.station().channel().canal_atual(), QStringLiteral("CANAL2"));
  QCOMPARE(ctl<QLabel>(w, "descritor1")->text(), QStringLiteral("SEGUNDO"));
  // The slot's profile reached the recorder before Rec, whichever tab was in front.
  const int configured = f.log.indexOf("VideoGrabber1:setVideoDevice");
  const int started = f.log.indexOf("VideoGrabber1:StartRecording");
  QVERIFY2(configured >= 0 && started > configured, qPrintable(f.log.join(' ')));
  QCOMPARE(ctl<QLabel>(w, "Panel1")->text(), QStringLiteral("GRAVANDO"));
  f.clock = QDateTime(QDate(2026, 12, 13), QTime(10, 0, 50));
  w.agendaTab().Timer1Timer();
  QVERIFY(f.log.contains("VideoGrabber1:StopRecording"));
  QCOMPARE(ctl<QLabel>(w, "Panel1")->text(), QStringLiteral("STOP"));
  // Every slot records every day: tomorrow's occurrence is next.
  QVERIFY(w.agendaTab().Timer1()->isActive());
  QCOMPARE(ctl<QLabel>(w, "Label14")->text(), QStringLiteral("10:00:30"));
  ctl<QCheckBox>(w, "automode")->setChecked(false);
  QVERIFY(!w.agendaTab().Timer1()->isActive());
  QVERIFY(ctl<quorvi::DbGrid>(w, "dbgridagenda")->isEnabled());
}

void TstWindow::endBeforeStartIsCorrected() {
  WindowFixture f;
  f.clock = QDateTime(QDate(2026, 12, 13), QTime(23, 59, 50));
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(2);
  QCOMPARE(ctl<QTimeEdit>(w, "inicioagenda")->time(), QTime(0, 0, 20));
  QCOMPARE(ctl<QTimeEdit>(w, "fimagenda")->time(), QTime(0, 0, 40));
  ctl<QTimeEdit>(w, "inicioagenda")
      ->setTime(QTime(23, 55));  // as the operator would: the end follows
  QCOMPARE(ctl<QTimeEdit>(w, "fimagenda")->time(), QTime(0, 5));
  QVERIFY(f.messages.isEmpty());
  ctl<QTimeEdit>(w, "fimagenda")->setTime(QTime(23, 55));
  QCOMPARE(ctl<QTimeEdit>(w, "fimagenda")->time(), QTime(0, 5));
  QCOMPARE(f.messages,
           QStringList{QStringLiteral(
               " Final da gravação não pode ser programado para horário inferior ao início!")});
}

void TstWindow::diskPanelShowsTheWorkingVolume() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(4);
  QVERIFY(ctl<QComboBox>(w, "disco")->count() > 0);
  const QStorageInfo volume(QDir::currentPath());
  QCOMPARE(ctl<QLabel>(w, "LbTotal")->text(), QString::number(volume.bytesTotal()));
  QVERIFY(ctl<QLabel>(w, "LbPercent")->text().endsWith('%'));
  QVERIFY(!ctl<QFrame>(w, "Shstatus")->styleSheet().contains("white"));
}

void TstWindow::playerMarks_data() {
  // Each step: '<' or '>' at a frame; then the expected in, out and length labels, and warning.
  QTest::addColumn<QStringList>("steps");
  QTest::addColumn<QString>("in");
  QTest::addColumn<QString>("out");
  QTest::addColumn<QString>("length");
  QTest::addColumn<QString>("warning");
  QTest::newRow("first in mark") << QStringList{"<300"} << "00:00:10:00"
                                 << "00:00:00:00"
                                 << "00:00:00:-300"
                                 << "";
  QTest::newRow("in 300, out 3300") << QStringList{"<300", ">3300"} << "00:00:10:00"
                                    << "00:01:50:00"
                                    << "00:01:40:00"
                                    << "";
  QTest::newRow("in twice without out") << QStringList{"<300", "<600"} << "00:00:10:00"
                                        << "00:00:00:00"
                                        << "00:00:00:-300"
                                        << "Cue_IN inválido";
  QTest::newRow("out at the in frame") << QStringList{"<300", ">300"} << "00:00:10:00"
                                       << "00:00:00:00"
                                       << "00:00:00:-300"
                                       << "Cue_OUT inválido";
  QTest::newRow("out one frame after") << QStringList{"<300", ">301"} << "00:00:10:00"
                                       << "00:00:10:01"
                                       << "00:00:00:01"
                                       << "";
}

void TstWindow::playerMarks() {
  QFETCH(QStringList, steps);
  QFETCH(QString, in);
  QFETCH(QString, out);
  QFETCH(QString, length);
  QFETCH(QString, warning);
  WindowFixture f;
  QStringList& titles = f.titles;
  f.show();
  TFrmPrincipal& w = *f.window;
  auto* player = f.player();
  for (const QString& step : steps) {
    player->frame = step.mid(1).toLongLong();
    w.dialogs().guarded(&w, [&] {
      step[0] == '<' ? w.playerTab().SpeedButton2Click() : w.playerTab().SpeedButton1Click();
    });
  }
  QCOMPARE(ctl<QLabel>(w, "Lblcue_in")->text(), in);
  QCOMPARE(ctl<QLabel>(w, "Lblcue_out")->text(), out);
  QCOMPARE(ctl<QLabel>(w, "LblDuracao")->text(), length);
  QCOMPARE(titles, warning.isEmpty() ? QStringList() : QStringList{warning});
  QCOMPARE(ctl<quorvi::TrackBar>(w, "TB")->SelStart(), 300);
  QCOMPARE(ctl<QLineEdit>(w, "edtStartTime")->text(), QString::number(300LL * 10'000'000 / 30));
}

void TstWindow::playerSearchFilters() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  Dataset* clips = f.dm->sql_clips;
  const struct {
    QDate day;
    QTime start, end;
  } rows[] = {{QDate(2017, 3, 9), QTime(14, 0), QTime(14, 10)},
              {QDate(2017, 3, 9), QTime(15, 0), QTime(15, 10)},
              {QDate(2017, 3, 10), QTime(15, 0), QTime(15, 10)}};
  for (const auto& r : rows) {
    clips->Append();
    clips->SetField("data", QDateTime(r.day, QTime(0, 0)));
    clips->SetField("inicio", QDateTime(r.day, r.start));
    clips->SetField("fim", QDateTime(r.day, r.end));
    clips->SetField("arquivo", "/g/" + r.start.toString("HHmm") + r.day.toString("dd"));
    clips->Post();
  }
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(1);
  ctl<QDateEdit>(w, "data")->setDate(QDate(2017, 3, 9));
  ctl<QTimeEdit>(w, "hora")->setTime(QTime(14, 30));
  // Brazilian dates whatever the system's language; the filter's text is the same either way.
  QCOMPARE(ctl<QDateEdit>(w, "data")->text(), QStringLiteral("09/03/2017"));
  w.playerTab().SpeedButton3Click();
  QCOMPARE(f.dm->sql_clips2->Filter(),
           QStringLiteral("(data='09/03/2017') and (inicio > '14:30:00')"));
  QVERIFY(f.dm->sql_clips2->Filtered());
  // The list the operator looks at is narrowed, and double-click opens the row clicked.
  QCOMPARE(ctl<quorvi::DbGrid>(w, "Dbgrid")->model()->rowCount(), 1);
  ctl<quorvi::DbGrid>(w, "Dbgrid")
      ->setCurrentIndex(ctl<quorvi::DbGrid>(w, "Dbgrid")->model()->index(0, 0));
  w.playerTab().DbgridDblClick();
  QCOMPARE(f.player()->PlayerFileName(), QStringLiteral("/g/150009"));
  ctl<quorvi::RadioGroup>(w, "rghora")->setItemIndex(1);
  w.playerTab().SpeedButton3Click();  // a fresh text, never nested in the first
  QCOMPARE(f.dm->sql_clips2->Filter(),
           QStringLiteral("(data='09/03/2017') and (fim < '14:30:00')"));
  QCOMPARE(ctl<quorvi::DbGrid>(w, "Dbgrid")->model()->rowCount(), 1);
  w.playerTab().SpeedButton4Click();
  QVERIFY(!f.dm->sql_clips2->Filtered());
  QCOMPARE(f.dm->sql_clips2->Filter(),
           QStringLiteral("(data='09/03/2017') and (fim < '14:30:00')"));
  QCOMPARE(ctl<quorvi::DbGrid>(w, "Dbgrid")->model()->rowCount(), 3);
}

void TstWindow::exportPassesTheMarkedStretch() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  auto* player = f.player();
  QString& chosen = f.saveAnswer;
  f.player()->setPlayerFileName("/g/clip.asf");
  // No marks: both bounds are the clip's ends.
  chosen = f.dir.filePath("a.wmv");
  w.playerTab().SpeedButton5Click();
  QCOMPARE(f.player()->Reencoding().StartTime, -1);
  QCOMPARE(f.player()->Reencoding().StopTime, -1);
  QCOMPARE(f.player()->Reencoding().SourceVideoClip, QStringLiteral("/g/clip.asf"));
  QCOMPARE(f.player()->Reencoding().NewVideoClip, chosen);
  // Ten minutes in: the whole 64-bit value reaches the re-encoder.
  player->frame = 18000;
  w.playerTab().SpeedButton2Click();
  QCOMPARE(ctl<QLineEdit>(w, "edtStartTime")->text(), QStringLiteral("6000000000"));
  player->frame = 18030;
  w.playerTab().SpeedButton1Click();
  w.playerTab().SpeedButton5Click();
  QCOMPARE(f.player()->Reencoding().StartTime, 6'000'000'000LL);
  QCOMPARE(f.player()->Reencoding().StopTime, 6'010'000'000LL);
  // A cancelled dialog exports nothing.
  f.log.clear();
  chosen.clear();
  w.playerTab().SpeedButton5Click();
  QVERIFY(!f.log.contains("VideoGrabber2:StartReencoding"));
  // The player's "Stop" ends a running export, as leaving the tab does, and the end is logged;
  // with none running it stops playback only.
  w.playerTab().btnPlayerStopClick();
  QVERIFY(f.log.contains("VideoGrabber2:Stop"));
  emit player->OnReencodingCompleted(false, "Exportação cancelada.");
  QTRY_VERIFY2(f.operationsText().contains("Exportação falhou\tExportação cancelada."),
               qPrintable(f.operationsText()));
  f.log.clear();
  w.playerTab().btnPlayerStopClick();
  QVERIFY(!f.log.contains("VideoGrabber2:Stop"));
  // Leaving the tab ends playback or a running export.
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(1);
  f.log.clear();
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(0);
  QVERIFY(f.log.contains("VideoGrabber2:Stop"));
}

void TstWindow::folderChooser() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(3);
  w.setupTab().btsalvarClick();
  QVERIFY(!ctl<QPushButton>(w, "btsalvar")->isEnabled());
  const QString folder = f.dir.path();
  // Pick a folder and press "Selecionar pasta".
  QTimer::singleShot(0, &w, [&] {
    w.FrmSelecionaDir()->selectPath(folder);
    w.FrmSelecionaDir()->SpeedButton1Click();
  });
  w.setupTab().SpeedButton9Click();
  QCOMPARE(ctl<QLabel>(w, "lblcaminho")->text(), folder);
  QVERIFY(ctl<QPushButton>(w, "btsalvar")->isEnabled());
  // Closed with the close box: the path stays, "Salvar" is still enabled.
  w.setupTab().btsalvarClick();
  QTimer::singleShot(0, &w, [&] { w.FrmSelecionaDir()->reject(); });
  w.setupTab().SpeedButton9Click();
  QCOMPARE(ctl<QLabel>(w, "lblcaminho")->text(), folder);
  QVERIFY(ctl<QPushButton>(w, "btsalvar")->isEnabled());
  // The chooser keeps its selection between openings.
  QCOMPARE(w.FrmSelecionaDir()->selectedPath(), folder);
  w.setupTab().btsalvarClick();
  QCOMPARE(IniFile(f.dir.filePath("system.ini")).ReadString("CANAL1", "caminho", {}), folder);
}

void TstWindow::widthGivesHeight_data() {
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("aspect");
  QTest::addColumn<int>("height");
  QTest::newRow("640 4:3") << 640 << 0 << 480;
  QTest::newRow("640 16:9") << 640 << 1 << 360;
  QTest::newRow("100 4:3") << 100 << 0 << 75;
  QTest::newRow("100 16:9") << 100 << 1 << 56;
  QTest::newRow("1920 4:3") << 1920 << 0 << 1440;
  QTest::newRow("1920 16:9") << 1920 << 1 << 1080;
}

void TstWindow::widthGivesHeight() {
  QFETCH(int, width);
  QFETCH(int, aspect);
  QFETCH(int, height);
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<quorvi::RadioGroup>(w, "RGaspecto")->setItemIndex(aspect);
  ctl<QSpinBox>(w, "AsfLargura")->setValue(width);
  QCOMPARE(ctl<QLineEdit>(w, "AsfAltura")->text(), QString::number(height));
  // The recorder's quality changes at once, without "Salvar".
  QCOMPARE(f.recorder()->ASFVideoWidth(), width);
  QCOMPARE(f.recorder()->ASFVideoHeight(), height);
}

void TstWindow::indexBeyondTheListIsStoredAsNone() {
  WindowFixture f("[CANAL]\ncanal=CANAL1\n[CANAL1]\nvideo_size=99\n");
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(3);
  QCOMPARE(ctl<QComboBox>(w, "cboVideoSizes")->currentIndex(), -1);
  QCOMPARE(f.recorder()->VideoSize(), 99);  // passed on unchanged
  w.setupTab().btsalvarClick();
  QCOMPARE(IniFile(f.dir.filePath("system.ini")).ReadInteger("CANAL1", "video_size", 0), -1);
}

void TstWindow::savedPasswordMakesSettingsOwnerOnly_data() {
  QTest::addColumn<QString>("password");
  QTest::addColumn<int>("mode");
  QTest::newRow("password typed") << "segredo" << 0600;
  QTest::newRow("no password") << "" << 0644;
}

// A settings file that others can read, as left by an older version or a copy.
void TstWindow::savedPasswordMakesSettingsOwnerOnly() {
  QFETCH(QString, password);
  QFETCH(int, mode);
  WindowFixture f("[CANAL]\ncanal=CANAL1\n[CANAL1]\ndescritor=PRIMEIRO\n");
  const QByteArray path = QFile::encodeName(f.dir.filePath("system.ini"));
  QCOMPARE(::chmod(path.constData(), 0644), 0);
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(3);
  ctl<QLineEdit>(w, "edpassword")->setText(password);
  w.setupTab().btsalvarClick();
  struct stat st {};
  QCOMPARE(::stat(path.constData(), &st), 0);
  QCOMPARE(st.st_mode & 07777, mode_t(mode));
  const IniFile ini(f.dir.filePath("system.ini"));
  QCOMPARE(ini.ReadString("CANAL1", "streaming_password", "<none>"), password);
  QCOMPARE(ini.ReadString("CANAL1", "descritor", {}), QStringLiteral("PRIMEIRO"));
  // The operations log says that the password was saved, never what it is; saved empty where
  // there was none, it is not named at all.
  QTRY_VERIFY(f.operationsText().contains("Perfil salvo"));
  QCOMPARE(f.operationsText().contains("streaming_password alterada"), !password.isEmpty());
  if (!password.isEmpty()) QVERIFY(!f.operationsText().contains(password));
}

void TstWindow::retentionByAge_data() {
  QTest::addColumn<int>("days");
  QTest::addColumn<QStringList>("kept");
  QTest::addColumn<int>("warnings");
  // Today is 20 March 2017; rows: 17 Feb (file), 17 Feb (missing file), 17 Feb (a folder in
  // place of the file), 18 Feb (file), 19 Mar (file).
  QTest::newRow("30 days") << 30
                           << QStringList{"17/02:folder.asf", "18/02:file.asf", "19/03:file.asf"}
                           << 1;
  QTest::newRow("0 days") << 0 << QStringList{"17/02:folder.asf"} << 1;
}

void TstWindow::retentionByAge() {
  QFETCH(int, days);
  QFETCH(QStringList, kept);
  QFETCH(int, warnings);
  WindowFixture f;
  f.clock = QDateTime(QDate(2017, 3, 20), QTime(12, 0));
  f.show();
  const QString old = addClipFile(f, QDate(2017, 2, 17), "file");
  addClipFile(f, QDate(2017, 2, 17), "missing");
  const QString folder = addClipFile(f, QDate(2017, 2, 17), "folder");
  const QString kept18 = addClipFile(f, QDate(2017, 2, 18), "file");
  f.messages.clear();
  TFrmPrincipal& w = *f.window;
  ctl<QCheckBox>(w, "ChkExluir")->setChecked(true);
  QCOMPARE(IniFile(f.dir.filePath("system.ini")).ReadString("DELETAR", "dias", {}), "30");
  ctl<QSpinBox>(w, "SpinExclusao")->setValue(days);
  addClipFile(f, QDate(2017, 3, 19), "file");
  w.utilTab().bt_excluiClick();
  QCOMPARE(catalogDays(f.dm->sql_clips), kept);
  QCOMPARE(catalogDays(f.dm->sql_clips2), kept);  // both views show what is left
  QVERIFY(!QFile::exists(old));
  QVERIFY(QFileInfo(folder).isDir());  // never a folder
  QCOMPARE(QFile::exists(kept18), days == 30);
  QCOMPARE(f.messages.size(), warnings);
  QVERIFY(f.messages.value(0).contains(folder));
  QVERIFY(!f.dm->sql_clips->Filtered());
  // Each clip deleted is in the operations log with its file and the rule that deleted it.
  QTRY_VERIFY(f.operationsText().contains(
      QStringLiteral("pela regra de idade (mais de %1 dias), pelo operador: %2")
          .arg(days)
          .arg(old)));
  QTRY_COMPARE(f.operationsText().contains(kept18), days == 0);
}

void TstWindow::manualDeletionKeepsToItsArmedDate() {
  WindowFixture f;
  f.show();
  const QString feb = addClipFile(f, QDate(2017, 2, 10), "file");
  const QString mar = addClipFile(f, QDate(2017, 3, 10), "file");
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(4);
  ctl<QDateEdit>(w, "data_delete")->setDate(QDate(2017, 3, 1));
  w.utilTab().btfiltrarClick();
  QVERIFY(ctl<QPushButton>(w, "btdeletar")->isEnabled() &&
          !ctl<QPushButton>(w, "btfiltrar")->isEnabled());
  // The player tab's search replaces the shared filter in between.
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(1);
  ctl<QDateEdit>(w, "data")->setDate(QDate(2017, 3, 10));
  ctl<QTimeEdit>(w, "hora")->setTime(QTime(0, 0));
  w.playerTab().SpeedButton3Click();
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(4);
  w.utilTab().btdeletarClick();
  QCOMPARE(catalogDays(f.dm->sql_clips), QStringList{"10/03:file.asf"});
  QVERIFY(!QFile::exists(feb));
  QVERIFY(QFile::exists(mar));
  QVERIFY(ctl<QPushButton>(w, "btfiltrar")->isEnabled() &&
          !ctl<QPushButton>(w, "btdeletar")->isEnabled());
  // The player's search is still what the player tab shows.
  QCOMPARE(f.dm->sql_clips2->Filter(),
           QStringLiteral("(data='10/03/2017') and (inicio > '00:00:00')"));
}

void TstWindow::deletionThatFailsLeavesTheFilter_data() {
  QTest::addColumn<bool>("byDate");
  QTest::newRow("Deletar (by date)") << true;
  QTest::newRow("Excluir (by age)") << false;
}

// The catalog refuses the deletion: the error is shown and the dataset the handler filtered
// shows what it showed before.
void TstWindow::deletionThatFailsLeavesTheFilter() {
  QFETCH(bool, byDate);
  WindowFixture f;
  f.clock = QDateTime(QDate(2017, 3, 20), QTime(12, 0));
  f.show();
  addClipFile(f, QDate(2017, 2, 10), "file");
  addClipFile(f, QDate(2017, 3, 10), "file");
  QSqlQuery q(QSqlDatabase::database(f.dm->connectionName()));
  QVERIFY(
      q.exec("create trigger recusa before delete on sql_clips "
             "begin select raise(abort, 'exclusão recusada'); end"));
  TFrmPrincipal& w = *f.window;
  Dataset* filtered = byDate ? f.dm->sql_clips2 : f.dm->sql_clips;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(4);
  if (byDate) {
    ctl<QDateEdit>(w, "data_delete")->setDate(QDate(2017, 3, 1));
    w.utilTab().btfiltrarClick();
    // The player's search is the filter to keep.
    ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(1);
    ctl<QDateEdit>(w, "data")->setDate(QDate(2017, 3, 10));
    ctl<QTimeEdit>(w, "hora")->setTime(QTime(0, 0));
    w.playerTab().SpeedButton3Click();
  } else {
    filtered->SetFilter(filterDateEquals(QDate(2017, 3, 10)));
    filtered->SetFiltered(true);
    ctl<QCheckBox>(w, "ChkExluir")->setChecked(true);
  }
  const QString filter = filtered->Filter();
  QVERIFY(filtered->Filtered());
  f.messages.clear();
  w.dialogs().guarded(
      &w, [&] { byDate ? w.utilTab().btdeletarClick() : w.utilTab().bt_excluiClick(); });
  QCOMPARE(f.messages.size(), 1);
  QVERIFY2(f.messages[0].contains("exclusão recusada"), qPrintable(f.messages[0]));
  QCOMPARE(filtered->Filter(), filter);
  QVERIFY(filtered->Filtered());
  QCOMPARE(catalogDays(filtered), QStringList{"10/03:file.asf"});
}

// The ÚTIL grid's refused edit reaches the operator, and its Ctrl+Delete asks first: both
// through the window's own message sink and confirmation.
void TstWindow::gridTellsAndAsksThroughTheWindow() {
  WindowFixture f;
  f.show();
  addClipFile(f, QDate(2017, 2, 10), "file");
  addClipFile(f, QDate(2017, 3, 10), "file");
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(4);
  QSqlQuery q(QSqlDatabase::database(f.dm->connectionName()));
  QVERIFY(
      q.exec("create trigger recusa before update on sql_clips "
             "begin select raise(abort, 'edição recusada'); end"));
  f.messages.clear();
  QAbstractItemModel* grid = ctl<quorvi::DbGrid>(w, "DBGrid1")->model();
  QVERIFY(!grid->setData(grid->index(0, 1), QDateTime(QDate(2017, 2, 10), QTime(9, 0))));
  QCOMPARE(f.messages.size(), 1);
  QVERIFY2(f.messages[0].contains("edição recusada"), qPrintable(f.messages[0]));
  QCOMPARE(f.titles.value(0), QApplication::applicationName());
  QVERIFY(f.strayMessages.isEmpty());

  f.dm->sql_clips->MoveTo(0);
  QTest::keyClick(ctl<quorvi::DbGrid>(w, "DBGrid1"), Qt::Key_Delete, Qt::ControlModifier);
  QCOMPARE(f.questions, QStringList{"Excluir o registro?"});
  QCOMPARE(catalogDays(f.dm->sql_clips), (QStringList{"10/02:file.asf", "10/03:file.asf"}));
  f.confirmAnswer = true;
  f.dm->sql_clips->MoveTo(0);
  QTest::keyClick(ctl<quorvi::DbGrid>(w, "DBGrid1"), Qt::Key_Delete, Qt::ControlModifier);
  QCOMPARE(f.questions.size(), 2);
  QCOMPARE(catalogDays(f.dm->sql_clips), QStringList{"10/03:file.asf"});
}

namespace {

// The hold menu of the grid's row `row`: its texts, and the one named `pick` triggered.
QStringList holdMenu(TFrmPrincipal& w, DbGrid* grid, int row, const QString& pick = {}) {
  grid->datasetModel()->dataset()->MoveTo(row);
  std::unique_ptr<QMenu> menu(w.holdMarks().menuFor(grid));
  QStringList texts;
  for (QAction* a : menu->actions()) {
    texts << a->text();
    if (a->text() == pick) a->trigger();
  }
  return texts;
}

}  // namespace

// "Verificar arquivo" on a clip of PLAYER (its grid's menu only): the file against the ledger's
// hash, the answer in a box; truncated in place afterwards, the box says what differs and the
// change is raised as an alarm with its line in the operations log.
void TstWindow::verifyFileOfAClip() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  w.recTab().recClick();
  const QString file = f.dir.filePath("qrv000001.asf");
  {
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("segment bytes");
  }
  TSegmentInfo m;
  m.inicio = QDateTime::currentDateTime().addSecs(-3);
  m.fim = m.inicio.addSecs(3);
  f.recorder()->complete(file, m);
  QTRY_COMPARE(f.dm->sql_clips->RecordCount(), 1);
  auto verify = [&] {
    auto* grid = ctl<quorvi::DbGrid>(w, "Dbgrid");
    grid->datasetModel()->dataset()->MoveTo(0);
    std::unique_ptr<QMenu> menu(w.holdMarks().contextMenuFor(grid));
    QStringList texts;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) texts << a->text();
    for (QAction* a : menu->actions())
      if (a->text() == "Verificar arquivo") a->trigger();
    return texts;
  };
  QCOMPARE(verify().value(2), QStringLiteral("Verificar arquivo"));
  QTRY_COMPARE(f.messages.size(), 1);
  QVERIFY2(f.messages[0].startsWith("Arquivo íntegro.") && f.messages[0].contains(file),
           qPrintable(f.messages[0]));
  QCOMPARE(f.titles[0], QStringLiteral("Verificar arquivo"));
  // Not on ÚTIL's list, whose menu is the holds' alone.
  std::unique_ptr<QMenu> util(w.holdMarks().contextMenuFor(ctl<quorvi::DbGrid>(w, "DBGrid1")));
  QCOMPARE(util->actions().size(), 2);

  QVERIFY(QFile::resize(file, 7));
  verify();
  QTRY_COMPARE(f.messages.size(), 2);
  QVERIFY2(f.messages[1].startsWith("O arquivo difere do catálogo.") &&
               f.messages[1].contains("Tamanho alterado: 7 bytes agora, 13 bytes"),
           qPrintable(f.messages[1]));
  QTRY_VERIFY(f.operationsText().contains("Arquivo alterado"));
  QCOMPARE(w.station().alarms().snapshot().today.value(0).kind, quorvi::AlarmKind::Integrity);
  QVERIFY(f.strayMessages.isEmpty());
}

// Held by the clip (ÚTIL grid) or by the day (PLAYER grid): marked in both grids, kept by
// "Deletar", by the age rule and by the grid's own deletion, and deleted once released.
void TstWindow::heldClipsAreMarkedAndKept() {
  WindowFixture f;
  f.clock = QDateTime(QDate(2017, 3, 20), QTime(12, 0));
  f.show();
  const QString a = addClipFile(f, QDate(2017, 2, 17), "a");
  const QString b = addClipFile(f, QDate(2017, 2, 17), "file");
  const QString c = addClipFile(f, QDate(2017, 3, 10), "c");
  for (const QString& file : {a, b, c}) {
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
  }
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(4);
  QCOMPARE(
      holdMenu(w, ctl<quorvi::DbGrid>(w, "DBGrid1"), 0, "Reter clipe (retenção legal)"),
      (QStringList{"Reter clipe (retenção legal)", "Reter o dia 17/02/2017 (retenção legal)"}));
  QVERIFY(ctl<quorvi::DbGrid>(w, "DBGrid1")->rowMarked(0) &&
          ctl<quorvi::DbGrid>(w, "Dbgrid")->rowMarked(0));
  QVERIFY(!ctl<quorvi::DbGrid>(w, "DBGrid1")->rowMarked(1));
  QCOMPARE(ctl<QLabel>(w, "LbRetidos")->text(), QStringLiteral("⚑ Em retenção legal: 1 clipe"));
  QCOMPARE(holdMenu(w, ctl<quorvi::DbGrid>(w, "DBGrid1"), 0).value(0),
           QStringLiteral("Liberar retenção do clipe"));

  ctl<QDateEdit>(w, "data_delete")->setDate(QDate(2017, 3, 1));
  w.utilTab().btfiltrarClick();
  f.messages.clear();
  w.utilTab().btdeletarClick();
  QCOMPARE(f.messages, QStringList{"1 clipe está em retenção legal e não foi excluído."});
  QVERIFY(QFile::exists(a) && !QFile::exists(b));

  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(1);
  w.utilTab().TabSheet4Show();  // the deletion went through the second dataset: re-read the grids'
  holdMenu(w, ctl<quorvi::DbGrid>(w, "Dbgrid"), 1, "Reter o dia 10/03/2017 (retenção legal)");
  holdMenu(w, ctl<quorvi::DbGrid>(w, "Dbgrid"), 0, "Liberar retenção do clipe");
  QCOMPARE(ctl<QLabel>(w, "LbRetidos")->text(), QStringLiteral("⚑ Em retenção legal: 1 dia"));
  QVERIFY(!ctl<quorvi::DbGrid>(w, "Dbgrid")->rowMarked(0) &&
          ctl<quorvi::DbGrid>(w, "Dbgrid")->rowMarked(1));
  // The navigator's delete on a held row: refused, with the reason.
  f.messages.clear();
  f.dm->sql_clips->MoveTo(1);
  ctl<quorvi::DbNavigator>(w, "DBNavigator1")->button(DbNavigator::Delete)->click();
  QCOMPARE(f.messages.size(), 1);
  QVERIFY(f.messages[0].contains("retenção legal"));
  QCOMPARE(catalogDays(f.dm->sql_clips), (QStringList{"17/02:a.asf", "10/03:c.asf"}));

  ctl<QCheckBox>(w, "ChkExluir")->setChecked(true);
  ctl<QSpinBox>(w, "SpinExclusao")->setValue(0);
  w.utilTab().bt_excluiClick();
  QCOMPARE(catalogDays(f.dm->sql_clips), QStringList{"10/03:c.asf"});
  QVERIFY(!QFile::exists(a) && QFile::exists(c));
  // The hold is in the catalog: a new start shows it.
  QSqlQuery q(QSqlDatabase::database(f.dm->connectionName()));
  QVERIFY(q.exec("select count(*) from retencoes where data is not null and id_clip is null"));
  QVERIFY(q.next());
  QCOMPARE(q.value(0).toInt(), 1);
}

void TstWindow::freeSpaceFloorSaysItsRealReason_data() {
  QTest::addColumn<QString>("floor");
  QTest::addColumn<bool>("held");
  QTest::addColumn<bool>("kept");          // the clip's file is still there
  QTest::addColumn<QString>("config");     // what the status line says of the setting
  QTest::addColumn<QString>("shortfall");  // ... and of the floor it cannot reach
  const QString none;
  QTest::newRow("larger than the volume: refused, nothing deleted")
      << "1000TB" << false << true << "[RETENCAO] livre_minimo=1000TB não cabe no disco de gravação"
      << none;
  QTest::newRow("unreachable, nothing held: holds are not blamed")
      << "99.99%" << false << false << none
      << "os clipes desta estação que ainda restam neste disco não liberam o espaço que falta";
  QTest::newRow("unreachable, a clip held: counted")
      << "99.99%" << true << true << none << "; 1 clipe está em retenção legal";
}

// A floor the volume cannot hold would delete every clip the moment it closes; one that the
// station's clips cannot reach says so without blaming holds that are not there.
void TstWindow::freeSpaceFloorSaysItsRealReason() {
  QFETCH(QString, floor);
  QFETCH(bool, held);
  QFETCH(bool, kept);
  QFETCH(QString, config);
  QFETCH(QString, shortfall);
  WindowFixture f("[RETENCAO]\nlivre_minimo=" + floor + "\n");
  f.show();
  TFrmPrincipal& w = *f.window;
  const QString clip = addClipFile(f, QDate(2017, 2, 10), "file");
  if (held) {
    f.dm->sql_clips->First();
    w.station().retention().setClipHold(f.dm->sql_clips->FieldByName("id").toLongLong(), true);
  }
  w.recTab().recClick();
  w.station().freeSpace().keep();
  QCOMPARE(QFile::exists(clip), kept);
  const StatusLine* status = ctl<quorvi::StatusLine>(w, "lblstatus");
  if (config.isEmpty())
    QCOMPARE(status->sourceText("retencao_config"), QString());
  else
    QVERIFY2(status->sourceText("retencao_config").startsWith(config),
             qPrintable(status->sourceText("retencao_config")));
  if (shortfall.isEmpty())
    QCOMPARE(status->sourceText("retencao"), QString());
  else
    QVERIFY2(status->sourceText("retencao").endsWith(shortfall),
             qPrintable(status->sourceText("retencao")));
  if (!config.isEmpty()) {
    // Refused: the recorder keeps its own full-disk stop, and the operator's box says why.
    QCOMPARE(f.recorder()->DiskReserveBytes(), qint64(-1));
    f.messages.clear();
    ctl<QLineEdit>(w, "EdLivreMinimo")->setText("2000TB");
    emit ctl<QLineEdit>(w, "EdLivreMinimo")->editingFinished();
    QCOMPARE(f.messages.size(), 1);
    QVERIFY2(f.messages[0].startsWith("[RETENCAO] livre_minimo=2000TB não cabe"),
             qPrintable(f.messages[0]));
    QCOMPARE(IniFile(f.dir.filePath("system.ini")).ReadString("RETENCAO", "livre_minimo", {}),
             floor);
  }
}

namespace {

// What the real detectors raise from the settings given, fed 12 s of black picture and silence.
QList<AlarmKind> alarmsOnBlackSilence(const AlarmSettings& settings) {
  QList<AlarmKind> raised;
  media::SignalDetector detector(settings, [&](const media::SignalAlarm& a) {
    if (a.started) raised.append(a.kind);
  });
  media::FramePtr picture(av_frame_alloc());
  picture->format = AV_PIX_FMT_GRAY8;
  picture->width = 64;
  picture->height = 48;
  av_frame_get_buffer(picture.get(), 0);
  memset(picture->data[0], 0, size_t(picture->linesize[0]) * 48);
  media::FramePtr sound(av_frame_alloc());
  sound->format = AV_SAMPLE_FMT_FLTP;
  sound->sample_rate = 48000;
  sound->nb_samples = 4800;
  av_channel_layout_default(&sound->ch_layout, 2);
  av_frame_get_buffer(sound.get(), 0);
  for (int c = 0; c < 2; ++c) memset(sound->data[c], 0, 4800 * sizeof(float));
  for (int64_t t = 0; t < 12'000'000; t += 100'000) {
    detector.video(picture.get(), t);
    detector.audio(sound.get(), t);
  }
  detector.finish();
  return raised;
}

}  // namespace

void TstWindow::alarmValueRefusedAlone_data() {
  QTest::addColumn<QString>("line");
  QTest::addColumn<QString>("said");
  QTest::newRow("share of the picture above 100")
      << "preto_proporcao=200"
      << "[ALARMES] preto_proporcao=200 fora do intervalo aceito (de 0 a 100); vale 98";
  QTest::newRow("negative duration")
      << "silencio_segundos=-1"
      << "[ALARMES] silencio_segundos=-1 fora do intervalo aceito (de 0 a 86400); vale 10";
  QTest::newRow("a duration beyond microseconds")
      << "preto_segundos=1e308"
      << "[ALARMES] preto_segundos=1e308 fora do intervalo aceito (de 0 a 86400); vale 5";
  QTest::newRow("noise beyond FFmpeg's range")
      << "congelado_ruido=1e308"
      << "[ALARMES] congelado_ruido=1e308 fora do intervalo aceito (de -300 a 0); vale -60";
  QTest::newRow("no number") << "silencio_dbfs=baixo"
                             << "[ALARMES] silencio_dbfs=baixo não é um número";
}

// One value the detectors cannot take keeps its default alone, named on the status line and
// in the operations log; the black and silence alarms still go off.
void TstWindow::alarmValueRefusedAlone() {
  QFETCH(QString, line);
  QFETCH(QString, said);
  WindowFixture f("[ALARMES]\n" + line + "\n");
  f.show();
  f.window->station().readSettings();
  const QString status =
      ctl<quorvi::StatusLine>(*f.window, "lblstatus")->sourceText("alarmes_config");
  QVERIFY2(status.startsWith(said), qPrintable(status));
  QTRY_VERIFY(f.operationsText().contains("Configuração recusada\t" + said));
  QCOMPARE(f.operationsText().count("Configuração recusada"), 1);  // once, not at each reading
  QStringList refused;
  const AlarmSettings settings = readAlarmSettings(IniFile(f.dir.filePath("system.ini")), &refused);
  QCOMPARE(refused.size(), 1);
  const QList<AlarmKind> raised = alarmsOnBlackSilence(settings);
  QVERIFY(raised.contains(AlarmKind::Black));
  QVERIFY(raised.contains(AlarmKind::Silence));
}

// Whatever the system's language: "do início ao fim" (never "de o início a o fim"), dates in
// digits (the C locale's short date is "1 Mar 2017").
void TstWindow::operationsLogWritesPortuguese() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  Exports::Request whole;
  whole.reencoding.SourceVideoClip = "a.asf";
  whole.reencoding.NewVideoClip = "b.wmv";
  whole.reencoding.StartTime = -1;
  whole.reencoding.StopTime = -1;
  QVERIFY(w.station().exports().start(whole, *f.player()));
  Exports::Request from10s = whole;
  from10s.reencoding.StartTime = 100'000'000;  // 10 s in 100-ns units
  QVERIFY(w.station().exports().start(from10s, *f.player()));
  addClipFile(f, QDate(2017, 2, 10), "file");
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(4);
  ctl<QDateEdit>(w, "data_delete")->setDate(QDate(2017, 3, 1));
  w.utilTab().btfiltrarClick();
  w.utilTab().btdeletarClick();
  QTRY_VERIFY(f.operationsText().contains("anteriores a 01/03/2017"));
  const QString text = f.operationsText();
  QVERIFY2(text.contains("Exportação\ta.asf, do início ao fim → b.wmv"), qPrintable(text));
  QVERIFY2(text.contains("Exportação\ta.asf, de 00:00:10.000 ao fim → b.wmv"), qPrintable(text));
  QVERIFY(!text.contains(" de o ") && !text.contains(" a o "));
}

// Every export started has its end line in the operations log: finished with its manifest, or
// cut off by the window closing, while it runs or while its manifest is written.
void TstWindow::exportEndsInTheLogHoweverItEnds_data() {
  QTest::addColumn<bool>("manifest");
  QTest::addColumn<bool>("completed");  // the engine finished before the window closes
  QTest::addColumn<bool>("closes");
  QTest::addColumn<QString>("end");
  QTest::newRow("with its manifest") << true << true << false << "Exportação concluída\tpronto";
  QTest::newRow("closed while exporting")
      << false << false << true << "Exportação interrompida\t%1: o programa foi encerrado";
  QTest::newRow("closed while hashing") << true << true << true << "Exportação concluída\tpronto";
}

void TstWindow::exportEndsInTheLogHoweverItEnds() {
  QFETCH(bool, manifest);
  QFETCH(bool, completed);
  QFETCH(bool, closes);
  QFETCH(QString, end);
  WindowFixture f;
  f.show();
  const QString target = f.dir.filePath("trecho.wmv");
  QFile file(target);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(1 << 20, 'x'));
  file.close();
  Exports::Request request;
  request.reencoding.SourceVideoClip = "a.asf";
  request.reencoding.NewVideoClip = target;
  request.manifest = manifest;
  QVERIFY(f.window->station().exports().start(request, *f.player()));
  if (completed) emit f.player()->OnReencodingCompleted(true, QStringLiteral("pronto"));
  if (closes) {
    // Closed, and the program gone at once: nothing queued for later runs any more.
    f.window->close();
    f.window.reset();
    f.station.reset();
  }
  const auto logText = [&] {
    QFile log(f.dir.filePath("operacoes.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
  };
  const QString expected = end.arg(target);
  QTRY_VERIFY2(logText().contains(expected), qPrintable(logText()));
  if (manifest) {
    QVERIFY(logText().contains(QStringLiteral("Manifesto: %1.sha256").arg(target)));
    QVERIFY(QFile::exists(target + QStringLiteral(".sha256")));
  }
}

// The server's and the system's English reach the operator in Portuguese; the raw words stay
// in the log.
void TstWindow::systemEnglishIsShownInPortuguese() {
  if (QSqlDatabase::isDriverAvailable("QPSQL")) {
    // A catalog server that is not there: nothing listens on the port.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    CatalogStore store = loopbackCatalog(port, "norte", "quorvi");
    WindowFixture f({}, {}, store);
    f.show();
    // Said on the status line, not in a box: nobody may be there to press OK.
    const StatusLine* status = ctl<quorvi::StatusLine>(*f.window, "lblstatus");
    QTRY_VERIFY(status->fullText().startsWith("Catálogo indisponível"));
    QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join('\n')));
    for (const QString& m : QStringList{status->fullText()}) {
      QVERIFY2(!m.contains("Connection refused", Qt::CaseInsensitive) &&
                   !m.contains("connection to server", Qt::CaseInsensitive) &&
                   !m.contains("could not connect", Qt::CaseInsensitive),
               qPrintable(m));
    }
    QVERIFY2(status->fullText().contains("o servidor do catálogo recusou a conexão"),
             qPrintable(status->fullText()));
  }
  WindowFixture f;
  f.show();
  Station& station = f.window->station();
  station.status("teste", "/gravações/qrv000001.asf: No space left on device");
  QCOMPARE(ctl<quorvi::StatusLine>(*f.window, "lblstatus")->sourceText("teste"),
           QStringLiteral("/gravações/qrv000001.asf: disco cheio (sem espaço livre)"));
  station.publish(Notice{"data.db.pendentes: Read-only file system", {}, Notice::Level::Error});
  QCOMPARE(f.messages.last(),
           QStringLiteral("data.db.pendentes: sistema de arquivos somente para leitura"));
  QTRY_VERIFY(f.operationsText().contains(
      "Detalhe do erro\tteste: /gravações/qrv000001.asf: No space left on device"));
  QTRY_VERIFY(f.operationsText().contains(
      "Detalhe do erro\taviso: data.db.pendentes: Read-only file system"));
}

void TstWindow::freeSpaceFloorSetting() {
  WindowFixture f("[RETENCAO]\nlivre_minimo=20GB\n");
  f.show();
  TFrmPrincipal& w = *f.window;
  QCOMPARE(ctl<QLineEdit>(w, "EdLivreMinimo")->text(), QStringLiteral("20GB"));
  ctl<QLineEdit>(w, "EdLivreMinimo")->setText(" 10 % ");
  emit ctl<QLineEdit>(w, "EdLivreMinimo")->editingFinished();
  const IniFile ini(f.dir.filePath("system.ini"));
  QCOMPARE(ini.ReadString("RETENCAO", "livre_minimo", {}), QStringLiteral("10%"));
  QCOMPARE(ctl<QLineEdit>(w, "EdLivreMinimo")->text(), QStringLiteral("10%"));
  f.messages.clear();
  ctl<QLineEdit>(w, "EdLivreMinimo")->setText("10");
  emit ctl<QLineEdit>(w, "EdLivreMinimo")->editingFinished();
  QCOMPARE(f.messages.size(), 1);
  QVERIFY(f.messages[0].startsWith("Espaço livre mínimo inválido: \"10\""));
  QCOMPARE(ini.ReadString("RETENCAO", "livre_minimo", {}), QStringLiteral("10%"));
  QCOMPARE(ctl<QLineEdit>(w, "EdLivreMinimo")->text(), QStringLiteral("10%"));
  ctl<QLineEdit>(w, "EdLivreMinimo")->setText("");
  emit ctl<QLineEdit>(w, "EdLivreMinimo")->editingFinished();
  QCOMPARE(ini.ReadString("RETENCAO", "livre_minimo", {}), QStringLiteral("0"));
  QCOMPARE(ctl<QLabel>(w, "LbLivreMinimo")->text(), QStringLiteral("Desligado"));
  // Off: the recorder keeps its own full-disk stop.
  w.recTab().recClick();
  QCOMPARE(f.recorder()->DiskReserveBytes(), qint64(-1));
}

namespace {

// Three 10-s files back to back from 10:00:00.000 on the timeline's day, a lost signal, a fourth
// file, and a black alarm in the second file.
const QDate kTimelineDay(2026, 12, 13);
QDateTime tl(const char* hms, int ms = 0) {
  return QDateTime(kTimelineDay, QTime::fromString(hms, "HH:mm:ss").addMSecs(ms));
}

QStringList addLedgerDay(WindowFixture& f) {
  QSqlQuery q(QSqlDatabase::database(f.dm->connectionName()));
  QStringList files;
  const QList<QPair<QDateTime, QDateTime>> spans = {{tl("10:00:00"), tl("10:00:10")},
                                                    {tl("10:00:10"), tl("10:00:20")},
                                                    {tl("10:00:20"), tl("10:00:30")},
                                                    {tl("10:00:35"), tl("10:00:45")}};
  for (int i = 0; i < spans.size(); ++i) {
    files.append(f.dir.filePath(QStringLiteral("qrv00000%1.asf").arg(i + 1)));
    q.prepare(
        "INSERT INTO segmentos (arquivo, canal, descritor, inicio, fim, quadros, estado, "
        "sha256, loudness, pico) VALUES (?, 'CANAL2', 'GLOBO', ?, ?, 300, 'completo', ?, "
        "-23, -2)");
    q.addBindValue(files.last());
    q.addBindValue(toStoredDateTime(spans[i].first));
    q.addBindValue(toStoredDateTime(spans[i].second));
    q.addBindValue(QString(64, QChar('a' + i)));
    if (!q.exec()) qFatal("ledger row");
  }
  q.prepare("INSERT INTO lacunas (inicio, fim, causa) VALUES (?, ?, 'sem sinal')");
  q.addBindValue(toStoredDateTime(tl("10:00:30")));
  q.addBindValue(toStoredDateTime(tl("10:00:35")));
  q.exec();
  q.prepare(
      "INSERT INTO eventos (evento, tipo, canal, inicio, fim) VALUES ('e', 'preto', "
      "'CANAL2', ?, ?)");
  q.addBindValue(toStoredDateTime(tl("10:00:12", 500)));
  q.addBindValue(toStoredDateTime(tl("10:00:18")));
  q.exec();
  return files;
}

// The PLAYER tab on the ledger's day, zoomed to the minute from 10:00.
void showTimelineDay(TFrmPrincipal& w) {
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(1);
  ctl<QLineEdit>(w, "edtInstante")->setText("13/12/2026 10:00:00");
  w.playerTab().carregaLinhaTempo();
  ctl<quorvi::TimelineView>(w, "linhaTempo")
      ->setView(tl("10:00:00").toMSecsSinceEpoch(), tl("10:01:00").toMSecsSinceEpoch());
  ctl<quorvi::TrackBar>(w, "TB")->setRange(
      0, 100000);  // the real player sets it to the clip's frames when it opens one
}

QStringList piecesOf(const media::Grabber* g) {
  QStringList out;
  for (const TReencodingPiece& p : g->Reencoding().Pieces)
    out.append(QStringLiteral("%1:%2:%3")
                   .arg(QFileInfo(p.path).fileName())
                   .arg(p.startFrame)
                   .arg(p.stopFrame));
  return out;
}

}  // namespace

void TstWindow::timelineOpensTheClipOfAMoment_data() {
  QTest::addColumn<QString>("how");  // "click" on the timeline, or "ir" from the date-time field
  QTest::addColumn<QDateTime>("at");
  QTest::addColumn<int>("file");  // 1-based; 0: nothing opens
  QTest::addColumn<int>("frame");
  QTest::newRow("click in the first file") << "click" << tl("10:00:02", 500) << 1 << 75;
  QTest::newRow("click on a file's first picture") << "click" << tl("10:00:10") << 2 << 0;
  QTest::newRow("click in the lost signal") << "click" << tl("10:00:32") << 0 << 0;
  QTest::newRow("jump to a second") << "ir" << tl("10:00:27") << 3 << 210;
  QTest::newRow("jump past the gap") << "ir" << tl("10:00:40") << 4 << 150;
}

void TstWindow::timelineOpensTheClipOfAMoment() {
  QFETCH(QString, how);
  QFETCH(QDateTime, at);
  QFETCH(int, file);
  QFETCH(int, frame);
  WindowFixture f;
  f.show();
  const QStringList files = addLedgerDay(f);
  TFrmPrincipal& w = *f.window;
  showTimelineDay(w);
  f.log.clear();
  if (how == "click") {
    w.playerTab().linhaTempoClick(at);
  } else {
    ctl<QLineEdit>(w, "edtInstante")->setText(at.toString("dd/MM/yyyy HH:mm:ss"));
    w.playerTab().btnIrInstanteClick();
  }
  QCOMPARE(f.log.contains("VideoGrabber2:OpenPlayer"), file > 0);
  if (file == 0) return;
  QCOMPARE(f.player()->PlayerFileName(), files[file - 1]);
  QCOMPARE(ctl<quorvi::TrackBar>(w, "TB")->value(), frame);
  QCOMPARE(ctl<quorvi::TimelineView>(w, "linhaTempo")->marks().position,
           std::optional<qint64>(at.toMSecsSinceEpoch()));
  // The mouse reaches the same handler: a click where the second file is opens it.
  f.log.clear();
  QTest::mouseClick(
      ctl<quorvi::TimelineView>(w, "linhaTempo"), Qt::LeftButton, {},
      QPoint(ctl<quorvi::TimelineView>(w, "linhaTempo")->xOf(tl("10:00:15").toMSecsSinceEpoch()),
             40));
  QCOMPARE(f.player()->PlayerFileName(), files[1]);
  QVERIFY(f.log.contains("VideoGrabber2:OpenPlayer"));
}

// The whole day shown, "Ir" to a moment and "+" a few times: the view closes in on that moment,
// not on noon; with nothing recorded there too.
void TstWindow::zoomClosesInOnTheMomentJumpedTo() {
  WindowFixture f;
  f.show();
  addLedgerDay(f);
  TFrmPrincipal& w = *f.window;
  showTimelineDay(w);
  auto* view = ctl<quorvi::TimelineView>(w, "linhaTempo");
  for (const QDateTime& at : {tl("10:00:27"), tl("17:45:00")}) {
    QTest::mouseClick(ctl<QPushButton>(w, "btnDiaInteiro"), Qt::LeftButton);
    ctl<QLineEdit>(w, "edtInstante")->setText(at.toString("dd/MM/yyyy HH:mm:ss"));
    QTest::mouseClick(ctl<QPushButton>(w, "btnIrInstante"), Qt::LeftButton);
    for (int i = 0; i < 6; ++i)
      QTest::mouseClick(ctl<QPushButton>(w, "btnZoomMais"), Qt::LeftButton);
    QVERIFY2(view->viewTo() - view->viewFrom() <= 30 * 60'000, qPrintable(at.toString()));
    QVERIFY2(view->viewFrom() <= at.toMSecsSinceEpoch() && at.toMSecsSinceEpoch() < view->viewTo(),
             qPrintable(QDateTime::fromMSecsSinceEpoch(view->viewFrom()).toString()));
  }
}

// Playing moves the marker every frame; the view is repainted only when it moves a pixel, and
// only around its old and new place.
void TstWindow::timelineMarkerRepaintsWhereItMoves() {
  WindowFixture f;
  f.show();
  addLedgerDay(f);
  TFrmPrincipal& w = *f.window;
  showTimelineDay(w);
  TimelineView* view = ctl<quorvi::TimelineView>(w, "linhaTempo");
  view->showWholeDay();  // a pixel is a minute or two of the day
  const qint64 start = tl("10:00:00").toMSecsSinceEpoch();
  view->setPosition(start);
  QVERIFY(QTest::qWaitForWindowExposed(view));
  QCoreApplication::processEvents();
  PaintCounter paints(view);
  const int x0 = view->xOf(start);
  qint64 at = start;
  while (view->xOf(at + 33) == x0) {
    at += 33;
    view->setPosition(at);
  }
  QCoreApplication::processEvents();
  QCOMPARE(paints.paints, 0);
  QCOMPARE(view->marks().position, std::optional<qint64>(at));
  view->setPosition(at + 33);
  QTRY_COMPARE(paints.paints, 1);
  const QRect strip = paints.covered;
  QVERIFY2(strip.left() >= x0 - 2 && strip.right() <= x0 + 3 && strip.height() == view->height(),
           qPrintable(QStringLiteral("%1,%2 %3x%4")
                          .arg(strip.x())
                          .arg(strip.y())
                          .arg(strip.width())
                          .arg(strip.height())));
  // Leaving the view clears the old place only.
  paints.reset();
  view->setPosition(std::nullopt);
  QTRY_COMPARE(paints.paints, 1);
  QVERIFY(paints.covered.width() <= 5);
}

// The running counters under the pictures change every frame: a new text repaints the label
// alone, never the tab under it, and it looks as a plain label with the same text does.
void TstWindow::frameCountersRepaintOnlyThemselves() {
  QVERIFY(applyStyle(*qApp, kStyleName));
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  for (QLabel* counter :
       {ctl<quorvi::CounterLabel>(w, "lblcapturado"), ctl<quorvi::CounterLabel>(w, "LblPosicao")}) {
    ctl<QTabWidget>(w, "PageControl1")
        ->setCurrentIndex(counter == ctl<quorvi::CounterLabel>(w, "lblcapturado") ? 0 : 1);
    QWidget* page = counter->parentWidget();
    QVERIFY(QTest::qWaitForWindowExposed(counter));
    QLabel plain(page);
    plain.setStyleSheet(counter->styleSheet());
    plain.setGeometry(counter->geometry());
    plain.setAlignment(counter->alignment());
    for (const QString text : {"00:00:00:00", "12:34:56:29", "23:59:59:99"}) {
      counter->setText(text);
      plain.setText(text);
      QCOMPARE(counter->grab().toImage().convertToFormat(QImage::Format_RGB32),
               plain.grab().toImage().convertToFormat(QImage::Format_RGB32));
    }
    QCoreApplication::processEvents();
    PaintCounter under(page), label(counter);
    counter->setText("01:02:03:04");
    QTRY_VERIFY(label.paints > 0);
    QCoreApplication::processEvents();
    QCOMPARE(under.paints, 0);
  }
}

void TstWindow::dragAcrossThreeFilesExportsTheirStretches() {
  WindowFixture f;
  f.show();
  const QStringList files = addLedgerDay(f);
  TFrmPrincipal& w = *f.window;
  showTimelineDay(w);
  TimelineView* view = ctl<quorvi::TimelineView>(w, "linhaTempo");
  const int x0 = view->xOf(tl("10:00:05").toMSecsSinceEpoch());
  const int x1 = view->xOf(tl("10:00:25").toMSecsSinceEpoch());
  QTest::mousePress(view, Qt::LeftButton, {}, QPoint(x0, 40));
  QTest::mouseMove(view, QPoint((x0 + x1) / 2, 40));
  QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(x1, 40));
  const QDateTime from = QDateTime::fromMSecsSinceEpoch(view->timeAt(x0));
  const QDateTime to = QDateTime::fromMSecsSinceEpoch(view->timeAt(x1));
  // The marks read as times of day, the length as the range's frames.
  QVERIFY2(ctl<QLabel>(w, "Lblcue_in")->text().startsWith("10:00:0"),
           qPrintable(ctl<QLabel>(w, "Lblcue_in")->text()));
  QVERIFY2(ctl<QLabel>(w, "Lblcue_out")->text().startsWith("10:00:2"),
           qPrintable(ctl<QLabel>(w, "Lblcue_out")->text()));
  QCOMPARE(HMSFToFrame30(ctl<QLabel>(w, "LblDuracao")->text()),
           (from.msecsTo(to) * 30 + 500) / 1000);

  ctl<QCheckBox>(w, "chkGravarHora")->setChecked(true);
  ctl<QCheckBox>(w, "chkManifesto")->setChecked(true);
  f.saveAnswer = f.dir.filePath("trecho.wmv");
  f.log.clear();
  w.playerTab().SpeedButton5Click();
  QVERIFY(f.log.contains("VideoGrabber2:StartReencoding"));
  const media::Grabber* g = f.player();
  const qint64 in = (tl("10:00:00").msecsTo(from) * 30 + 500) / 1000;
  const qint64 out = (tl("10:00:20").msecsTo(to) * 30 + 500) / 1000;
  QCOMPARE(piecesOf(g),
           (QStringList{QStringLiteral("qrv000001.asf:%1:-1").arg(in), "qrv000002.asf:0:-1",
                        QStringLiteral("qrv000003.asf:0:%1").arg(out)}));
  QCOMPARE(g->Reencoding().Pieces[1].firstPicture, tl("10:00:10"));
  QCOMPARE(g->Reencoding().BurnInText, QStringLiteral("GLOBO"));  // the channel that recorded it
  QCOMPARE(g->Reencoding().NewVideoClip, f.saveAnswer);

  // Done: the manifest beside it lists the ledger's hashes of the three files.
  {
    QFile out(f.saveAnswer);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("exported");
  }
  f.messages.clear();
  emit f.player()->OnReencodingCompleted(true, "Exportado " + f.saveAnswer);
  QTRY_COMPARE(f.messages.size(), 1);
  QVERIFY2(f.messages[0].contains("trecho.wmv.sha256"), qPrintable(f.messages[0]));
  QVERIFY(!ctl<QProgressBar>(w, "ProgressExport")->isVisible());
  QFile manifest(f.saveAnswer + ".sha256");
  QVERIFY(manifest.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(manifest.readAll());
  for (int i = 0; i < 3; ++i)
    QVERIFY2(text.contains(QString(64, QChar('a' + i)) + "  " + files[i]), qPrintable(text));
  QVERIFY(!text.contains(QString(64, QChar('d'))));
  QVERIFY(verifyManifest(f.saveAnswer).ok);

  // Options off: no text in the picture, no manifest.
  ctl<QCheckBox>(w, "chkGravarHora")->setChecked(false);
  ctl<QCheckBox>(w, "chkManifesto")->setChecked(false);
  QFile::remove(f.saveAnswer + ".sha256");
  w.playerTab().SpeedButton5Click();
  QVERIFY(g->Reencoding().BurnInText.isEmpty());
  QCOMPARE(g->Reencoding().Pieces.size(), 3);
  f.messages.clear();
  emit f.player()->OnReencodingCompleted(true, "Exportado");
  QCOMPARE(f.messages, QStringList{"Exportado"});
  QVERIFY(!QFile::exists(f.saveAnswer + ".sha256"));
}

// IN in one file and OUT in another, with the player's buttons: the same range across files.
void TstWindow::marksInDifferentFilesAreARange() {
  WindowFixture f;
  f.show();
  addLedgerDay(f);
  TFrmPrincipal& w = *f.window;
  showTimelineDay(w);
  auto* player = f.player();
  player->setPlayerFileName(f.dir.filePath("qrv000001.asf"));
  player->frame = 150;
  w.playerTab().SpeedButton2Click();
  QCOMPARE(ctl<QLabel>(w, "Lblcue_in")->text(), QStringLiteral("00:00:05:00"));
  player->setPlayerFileName(f.dir.filePath("qrv000004.asf"));
  player->frame = 60;
  w.playerTab().SpeedButton1Click();
  QCOMPARE(ctl<QLabel>(w, "Lblcue_in")->text(), QStringLiteral("10:00:05:00"));
  QCOMPARE(ctl<QLabel>(w, "Lblcue_out")->text(), QStringLiteral("10:00:37:00"));
  QCOMPARE(ctl<QLabel>(w, "LblDuracao")->text(), QStringLiteral("00:00:32:00"));
  f.saveAnswer = f.dir.filePath("x.wmv");
  w.playerTab().SpeedButton5Click();
  // The lost signal is left out: the export jumps from the third file to the fourth.
  QCOMPARE(piecesOf(f.player()), (QStringList{"qrv000001.asf:150:-1", "qrv000002.asf:0:-1",
                                              "qrv000003.asf:0:-1", "qrv000004.asf:0:60"}));
  // A new IN starts over inside one clip: the export is that clip's stretch again.
  player->frame = 30;
  w.playerTab().SpeedButton2Click();
  player->frame = 90;
  w.playerTab().SpeedButton1Click();
  QCOMPARE(ctl<QLabel>(w, "Lblcue_in")->text(), QStringLiteral("00:00:01:00"));
  QCOMPARE(ctl<QLabel>(w, "Lblcue_out")->text(), QStringLiteral("00:00:03:00"));
  w.playerTab().SpeedButton5Click();
  QVERIFY(f.player()->Reencoding().Pieces.isEmpty());
  QCOMPARE(f.player()->Reencoding().StartTime, 10'000'000LL);
  QCOMPARE(f.player()->Reencoding().StopTime, 30'000'000LL);
  // OUT before IN across files is refused as within one.
  player->setPlayerFileName(f.dir.filePath("qrv000002.asf"));
  player->frame = 0;
  w.playerTab().SpeedButton2Click();
  player->setPlayerFileName(f.dir.filePath("qrv000001.asf"));
  player->frame = 200;
  QStringList& titles = f.titles;
  titles.clear();
  w.dialogs().guarded(&w, [&] { w.playerTab().SpeedButton1Click(); });
  QCOMPARE(titles, QStringList{"Cue_OUT inválido"});
}

void TstWindow::manifestCheckAndDayReport() {
  WindowFixture f;
  f.show();
  addLedgerDay(f);
  TFrmPrincipal& w = *f.window;
  showTimelineDay(w);
  const QString video = f.dir.filePath("v.wmv");
  {
    QFile out(video);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("pictures");
  }
  QCOMPARE(writeManifest(video, {"GLOBO", tl("10:00:00"), tl("10:00:05")}, {}), QString());
  f.openAnswer = video + ".sha256";
  f.messages.clear();
  w.playerTab().btnVerificarManifestoClick();
  QTRY_COMPARE(f.messages.size(), 1);
  QVERIFY2(f.messages[0].contains("confere com o manifesto") && !f.messages[0].contains("NÃO"),
           qPrintable(f.messages[0]));
  {
    QFile out(video);
    QVERIFY(out.open(QIODevice::ReadWrite));
    out.seek(3);
    out.write("X");
  }
  w.playerTab().btnVerificarManifestoClick();
  QTRY_COMPARE(f.messages.size(), 2);
  QVERIFY2(f.messages.value(1).contains("NÃO confere"), qPrintable(f.messages.value(1)));

  f.reportAnswer = f.dir.filePath("dia");
  w.playerTab().btnRelatorioClick();
  QFile csv(f.dir.filePath("dia.csv"));
  QVERIFY(csv.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(csv.readAll());
  QVERIFY2(text.contains("13/12/2026 10:00:30.000;13/12/2026 10:00:35.000;00:00:05.000;sem sinal"),
           qPrintable(text));
  QVERIFY(text.contains("Preto;13/12/2026 10:00:12.500;13/12/2026 10:00:18.000"));
  QVERIFY(text.contains("tempo coberto;00:00:40.000"));
  QFile pdf(f.dir.filePath("dia.pdf"));
  QVERIFY(pdf.open(QIODevice::ReadOnly));
  QVERIFY(pdf.readAll().startsWith("%PDF"));
}

// A video of many gigabytes is hashed off the window's thread, with a progress box whose
// "Cancelar" stops it; a window closed mid-check stops it too rather than waiting for the end.
void TstWindow::manifestCheckLeavesTheWindowFree() {
  WindowFixture f;
  f.show();
  TFrmPrincipal& w = *f.window;
  const QString video = f.dir.filePath("grande.wmv");
  {
    QFile out(video);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QVERIFY(out.resize(qint64(64) << 30));  // sparse: hashing all of it takes minutes
  }
  {
    QFile manifest(video + ".sha256");
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(QByteArray(64, '0') + "  grande.wmv\n");
  }
  f.openAnswer = video;
  f.messages.clear();
  w.playerTab().btnVerificarManifestoClick();
  QVERIFY(f.messages.isEmpty());  // the click came back while the file is hashed
  auto* box = w.findChild<QProgressDialog*>("dlgVerificarManifesto");
  QVERIFY(box);
  QTRY_VERIFY(box->isVisible());
  QTRY_VERIFY(box->value() >= 0);              // told how far it got
  w.playerTab().btnVerificarManifestoClick();  // one check at a time
  QTRY_COMPARE(f.messages.size(), 1);
  QVERIFY2(f.messages[0].contains("em andamento"), qPrintable(f.messages[0]));
  auto* cancel = box->findChild<QPushButton*>();
  QVERIFY(cancel);
  QTest::mouseClick(cancel, Qt::LeftButton);
  QTRY_COMPARE(f.messages.size(), 2);
  QVERIFY2(f.messages[1].contains("cancelada") && !f.messages[1].contains("confere"),
           qPrintable(f.messages[1]));
  QTRY_VERIFY(!w.findChild<QProgressDialog*>("dlgVerificarManifesto"));

  // Closed mid-check: the hashing stops with the program.
  w.playerTab().btnVerificarManifestoClick();
  QTRY_VERIFY(w.station().exports().checkingManifest());
  QElapsedTimer closing;
  closing.start();
  f.window.reset();
  f.station.reset();
  QVERIFY2(closing.elapsed() < 20000, "the window waited for the whole file to be hashed");
}

// A status line too long for its place is cut after a whole word, at any width, and the
// tooltip keeps every message whole.
void TstWindow::statusLineCutsBetweenWords() {
  WindowFixture f;
  f.show();
  StatusLine* status = ctl<quorvi::StatusLine>(*f.window, "lblstatus");
  status->set("retomada",
              "Gravação retomada após uma parada inesperada (última imagem em 13/12/2026 "
              "10:00:00); 3 arquivo(s) recuperado(s)");
  status->set("catalogo",
              "Catálogo indisponível: o servidor não responde — as linhas serão gravadas quando "
              "o catálogo voltar (12 pendentes)");
  for (const int width : {752, 500, 300, 120}) {
    status->resize(width, status->height());
    const QString shown = status->text();
    QVERIFY2(status->fontMetrics().horizontalAdvance(shown) <= width, qPrintable(shown));
    QVERIFY2(shown.endsWith(" …"), qPrintable(shown));
    const QString head = shown.chopped(2);
    QVERIFY2(status->fullText().startsWith(head), qPrintable(shown));
    QVERIFY2(status->fullText().at(head.size()).isSpace(), qPrintable(shown));  // a whole word
  }
  QVERIFY(status->toolTip().contains("recuperado(s)"));
  QVERIFY(status->toolTip().contains("(12 pendentes)"));
}

// SETUP's network box: the preview follows the address, the stream's programmes fill the list,
// "Salvar" keeps both in the profile (never a passphrase in the log), a bad address is refused
// with the reason, and a profile without a network source gets no such keys.
void TstWindow::networkSourceInSetup() {
  WindowFixture f("[CANAL]\ncanal=CANAL1\n[CANAL2]\nfonte_rede=rtsp://\n");
  f.show();
  TFrmPrincipal& w = *f.window;
  ctl<QTabWidget>(w, "PageControl1")->setCurrentIndex(3);
  auto* on = ctl<QCheckBox>(w, "chkfonterede");
  auto* address = ctl<QLineEdit>(w, "edfonterede");
  auto* programmes = ctl<QComboBox>(w, "cbprograma");
  auto* said = ctl<QLabel>(w, "lblfonterede");
  QVERIFY(!on->isChecked() && !address->isEnabled());

  auto type = [&](const QString& text) {
    address->setText(text);
    address->setModified(true);
    emit address->editingFinished();
  };
  QTest::mouseClick(on, Qt::LeftButton);
  type("udp://@239.1.1.1:1234");
  QCOMPARE(f.preview()->NetworkSourceAddress(), QString("udp://@239.1.1.1:1234"));
  f.preview()->listProgrammes({{101, "CANAL A", "Rede", {}}, {202, "CANAL B", {}, {}}});
  QCOMPARE(programmes->count(), 2);
  QCOMPARE(programmes->itemText(0), QString("101 — CANAL A (Rede)"));
  programmes->setCurrentIndex(1);
  emit programmes->activated(1);
  QCOMPARE(f.preview()->NetworkSourceProgramme(), QString("202"));
  w.setupTab().btsalvarClick();
  QVERIFY2(f.iniText().contains("fonte_rede=udp://@239.1.1.1:1234\r\nprograma=202") ||
               f.iniText().contains("fonte_rede=udp://@239.1.1.1:1234\nprograma=202"),
           qPrintable(f.iniText()));

  // Shown again: the box as saved, the preview on it.
  w.setupTab().selectChannel(2);
  w.setupTab().selectChannel(1);
  QVERIFY(on->isChecked());
  QCOMPARE(address->text(), QString("udp://@239.1.1.1:1234"));
  QCOMPARE(programmes->currentText(), QString("202"));

  // A bad address: said at once, refused by "Salvar", the file as it was.
  const QString before = f.iniText();
  type("srt://semporta");
  QVERIFY2(said->text().contains("porta"), qPrintable(said->text()));
  QVERIFY(f.preview()->NetworkSourceAddress().isEmpty());
  f.messages.clear();
  emit ctl<QPushButton>(w, "btsalvar")->clicked();
  QCOMPARE(f.messages.size(), 1);
  QVERIFY2(f.messages[0].startsWith("Fonte de rede:") && f.messages[0].contains("não foi salvo"),
           qPrintable(f.messages[0]));
  QCOMPARE(f.iniText(), before);

  // An SRT passphrase reaches the file, never the operations log.
  type("srt://10.0.0.1:9000?passphrase=segredo-de-enlace");
  w.setupTab().btsalvarClick();
  QVERIFY(f.iniText().contains("passphrase=segredo-de-enlace"));
  QVERIFY(f.operationsText().contains("fonte_rede"));
  QVERIFY2(!f.operationsText().contains("segredo-de-enlace"), qPrintable(f.operationsText()));

  // Off: the devices again, and the keys emptied.
  QTest::mouseClick(on, Qt::LeftButton);
  QVERIFY(f.preview()->NetworkSourceAddress().isEmpty());
  w.setupTab().btsalvarClick();
  QVERIFY(f.iniText().contains("fonte_rede=\r\n") || f.iniText().contains("fonte_rede=\n"));

  // A hand-set address the form cannot check is kept, and saving that profile still works.
  w.setupTab().selectChannel(2);
  QVERIFY(on->isChecked());
  f.messages.clear();
  w.setupTab().btsalvarClick();
  QVERIFY(f.messages.isEmpty());
  // A profile that never had a network source gets no such keys.
  w.setupTab().selectChannel(3);
  w.setupTab().btsalvarClick();
  const QString text = f.iniText();
  const QString third = text.mid(text.indexOf("[CANAL3]"));
  QVERIFY2(!third.contains("fonte_rede") && !third.contains("programa="), qPrintable(third));
}

// A network source's stream health on REC: nothing for a capture card; each check's errors
// since the start, and when the last one came.
void TstWindow::tsHealthOnRec() {
  WindowFixture f;
  f.show();
  auto* health = ctl<QLabel>(*f.window, "lblsaudets");
  QVERIFY(health->isHidden());
  const QDateTime at(QDate(2026, 12, 14), QTime(10, 31, 4));
  TsHealthBin clean{at.toMSecsSinceEpoch() - 5000, 1000, 900, {}};
  emit f.recorder()->OnTsHealth(clean);
  QVERIFY(health->isVisible());
  QVERIFY2(health->text().contains("continuidade 0") && !health->text().contains("última"),
           qPrintable(health->text()));
  TsHealthBin lossy{at.toMSecsSinceEpoch(), 1000, 900, {}};
  lossy.errors[size_t(TsCheck::Continuity)] = 3;
  lossy.errors[size_t(TsCheck::Pat)] = 1;
  emit f.recorder()->OnTsHealth(lossy);
  emit f.recorder()->OnTsHealth(clean);
  QVERIFY2(health->text().contains("erro de continuidade 3") &&
               health->text().contains("erro de PAT 1") &&
               health->text().contains("PID ausente 0") &&
               health->text().contains("(última falha 14/12 10:31:05)"),
           qPrintable(health->text()));
}

// The ÚTIL tab's viewer lists the chosen day's lines, its day picker in Brazilian form.
void TstWindow::operationsLogViewerShowsTheDay() {
  WindowFixture f;
  f.clock = QDateTime(QDate(2026, 12, 9), QTime(14, 2, 10));
  f.show();
  TFrmPrincipal& w = *f.window;
  w.utilTab().btoperacoesClick();
  QVERIFY(ctl<QDialog>(w, "dlgoperacoes")->isVisible());
  QCOMPARE(ctl<QDateEdit>(w, "opsdia")->text(), QStringLiteral("09/12/2026"));
  auto listed = [&] {
    w.utilTab().showOperations();
    QStringList lines;
    for (int i = 0; i < ctl<QListWidget>(w, "lstoperacoes")->count(); ++i)
      lines << ctl<QListWidget>(w, "lstoperacoes")->item(i)->text();
    return lines.join('\n');
  };
  QTRY_VERIFY2(listed().contains("Início do programa"), qPrintable(listed()));
  QVERIFY(listed().startsWith("14:02:10"));
  ctl<QDateEdit>(w, "opsdia")->setDate(QDate(2026, 12, 8));
  QCOMPARE(listed(), QStringLiteral("Nenhuma operação registrada neste dia."));
  ctl<QDialog>(w, "dlgoperacoes")->close();
}

// "Veiculações" on ÚTIL: the days' airings (filtered), the report as CSV and PDF, an airing's
// evidence cut from a real recording with its manifest, and pieces imported from a list.
void TstWindow::airingsListReportEvidenceAndImport() {
  WindowFixture f;
  const QDate day(2026, 12, 14);
  f.clock = QDateTime(day, QTime(10, 1));
  QDir(f.dir.path()).mkpath("gravacoes");
  const QString recording = f.dir.filePath("gravacoes/qrv1.asf");
  const QString piece = f.dir.filePath("peca.wav");
  for (const QStringList& args :
       {QStringList{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30", "-f", "lavfi", "-i",
                    "sine=f=440:r=44100", "-t", "20", "-c:v", "wmv2", "-c:a", "wmav2", "-f", "asf",
                    "-y", recording},
        QStringList{"-f", "lavfi", "-i", "anoisesrc=d=8:c=pink:r=16000:seed=7", "-y", piece}}) {
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", QStringList{"-v", "error"} + args);
    QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
  }
  {
    QSqlQuery q(QSqlDatabase::database(f.window->station().catalogConnection()));
    QVERIFY(
        q.exec("INSERT INTO pecas (id, anunciante, campanha, peca, duracao) VALUES "
               "(7, 'Acme', 'Verão', 'Chamada', 8)"));
    QVERIFY(
        q.prepare("INSERT INTO segmentos (arquivo, canal, inicio, fim, quadros, estado) "
                  "VALUES (?, 'CANAL1', '2026-12-14 10:00:00.000', '2026-12-14 10:00:20.000', "
                  "600, 'completo')"));
    q.addBindValue(recording);
    QVERIFY(q.exec());
    QVERIFY(
        q.exec("INSERT INTO veiculacoes (id_peca, canal, inicio, fim, veiculado, pontuacao) "
               "VALUES (7, 'CANAL1', '2026-12-14 10:00:05.200', '2026-12-14 10:00:13.200', "
               "1, 40), (7, 'CANAL1', '2026-12-13 22:00:00.000', '2026-12-13 22:00:05.000', "
               "0.62, 20)"));
  }
  f.show();
  TFrmPrincipal& w = *f.window;
  w.utilTab().btveiculacoesClick();
  auto* table = ctl<QTableWidget>(w, "tblveiculacoes");
  QVERIFY(ctl<QDialog>(w, "dlgveiculacoes")->isVisible());
  auto row = [&](int r) {
    QStringList cells;
    for (int c = 0; c < table->columnCount(); ++c)
      cells << (table->item(r, c) ? table->item(r, c)->text() : QString());
    return cells.join('|');
  };
  QCOMPARE(table->rowCount(), 1);
  QCOMPARE(row(0), QStringLiteral("14/12/2026 10:00:05,2|14/12/2026 10:00:13,2|8,0|Chamada|Acme|"
                                  "Verão|CANAL1|completa|"));
  auto* refresh = ctl<QPushButton>(w, "btatualizarveiculacoes");
  ctl<QDateEdit>(w, "airde")->setDate(day.addDays(-1));
  refresh->click();
  QCOMPARE(table->rowCount(), 2);
  QVERIFY2(row(0).contains("|incompleta (62 %)|"), qPrintable(row(0)));
  ctl<QComboBox>(w, "cbfiltroveiculacao")->setCurrentText("Peça");
  ctl<QLineEdit>(w, "edfiltroveiculacao")->setText("Outra");
  refresh->click();
  QCOMPARE(table->rowCount(), 0);
  ctl<QComboBox>(w, "cbfiltroveiculacao")->setCurrentText("Todas");
  refresh->click();
  QCOMPARE(table->rowCount(), 2);

  // The report: both airings, CSV and PDF.
  const QString report = f.dir.filePath("veiculacao.csv");
  f.airingAnswers["Relatório de veiculação"] = {report};
  ctl<QPushButton>(w, "btrelatorioveiculacao")->click();
  QVERIFY2(f.messages.last().startsWith("Relatório gravado em"), qPrintable(f.messages.last()));
  QFile csv(report);
  QVERIFY(csv.open(QIODevice::ReadOnly));
  QCOMPARE(QString::fromUtf8(csv.readAll()).count("Chamada"), 2);
  QVERIFY(QFileInfo(f.dir.filePath("veiculacao.pdf")).size() > 0);

  // The evidence of today's airing: its stretch and 2 s either side, with its manifest.
  const QString folder = f.dir.filePath("evidencias");
  f.airingAnswers["Pasta da evidência"] = {folder};
  table->selectRow(1);
  const int before = f.messages.size();
  ctl<QPushButton>(w, "btevidencia")->click();
  QTRY_VERIFY_WITH_TIMEOUT(f.messages.size() > before, 60000);
  QVERIFY2(f.messages.last().startsWith("Evidência gravada em"), qPrintable(f.messages.last()));
  const QStringList made = QDir(folder).entryList({"*.wmv"});
  QCOMPARE(made.size(), 1);
  QVERIFY(made[0].startsWith("veiculacao-1-Chamada-20261214-100003"));
  QProcess check;
  check.setWorkingDirectory(folder);
  check.start("sha256sum", {"-c", made[0] + ".sha256"});
  QVERIFY(check.waitForFinished(30000));
  QCOMPARE(check.exitCode(), 0);
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                          QDir(folder).filePath(made[0])});
  QVERIFY(probe.waitForFinished(30000));
  const double seconds = probe.readAll().trimmed().toDouble();
  QVERIFY2(std::abs(seconds - 12.0) < 0.3, qPrintable(QString::number(seconds)));
  QVERIFY2(row(1).endsWith("|" + made[0]), qPrintable(row(1)));

  // A list of pieces: one imported, one refused; the library has the new one.
  const QString list = f.dir.filePath("pecas.csv");
  QFile l(list);
  QVERIFY(l.open(QIODevice::WriteOnly));
  l.write("arquivo;anunciante;campanha;peca\npeca.wav;Acme;Verão;Ruído\nnada.wav;Acme;Verão;X\n");
  l.close();
  f.airingAnswers["Importar peças"] = {list};
  const int shown = f.messages.size();
  ctl<QPushButton>(w, "btimportarpecas")->click();
  QTRY_VERIFY_WITH_TIMEOUT(f.messages.size() > shown, 30000);
  QVERIFY2(f.messages.last().contains("Importada: Ruído (Acme / Verão), 8,0 s") &&
               f.messages.last().contains("linha 3): nada.wav: arquivo não encontrado") &&
               f.messages.last().endsWith("1 importada(s), 1 recusada(s)."),
           qPrintable(f.messages.last()));
  QTRY_COMPARE(ctl<QLabel>(w, "lblpecas")->text(), QStringLiteral("Biblioteca: 1 peça"));
  ctl<QDialog>(w, "dlgveiculacoes")->close();
}

namespace {

// A server catalog of the test's own, this station named "norte".
std::optional<CatalogStore> serverStore(PgServer& server) {
  QString error;
  if (!server.start(&error)) {
    qWarning("%s", qPrintable(error));
    return std::nullopt;
  }
  if (!server.createDatabase("quorvi")) return std::nullopt;
  CatalogStore store = loopbackCatalog(server.port(), "norte", PgServer::user());
  return store;
}

}  // namespace

// The server stops while the station records and comes back: the rows journalled meanwhile and
// every clip after them reach PLAYER's list, as the catalog holds them.
void TstWindow::playerListFollowsClipsAfterServerOutage() {
  if (!PgServer::present() || !QSqlDatabase::isDriverAvailable("QPSQL"))
    QSKIP("PostgreSQL or Qt's QPSQL driver missing");
  PgServer server;
  const std::optional<CatalogStore> store = serverStore(server);
  QVERIFY(store);
  WindowFixture f({}, {}, store);
  f.show();
  f.station->catalogWriter().setRetryInterval(100);
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(1);  // PLAYER
  DbGrid* grid = ctl<DbGrid>(*f.window, "Dbgrid");
  StatusLine* status = ctl<quorvi::StatusLine>(*f.window, "lblstatus");
  f.window->recTab().recClick();
  int n = 0;
  auto record = [&](int files) {
    for (int i = 0; i < files; ++i) f.recorder()->complete(QStringLiteral("/g/qrv%1.asf").arg(++n));
  };
  record(3);
  QTRY_COMPARE(grid->model()->rowCount(), 3);
  server.stop(false);
  record(2);
  QTRY_VERIFY2(status->fullText().contains("(2 pendentes)"), qPrintable(status->fullText()));
  QString error;
  QVERIFY2(server.resume(&error), qPrintable(error));
  QTRY_VERIFY2(status->isHidden(), qPrintable(status->fullText()));
  record(2);
  QTRY_COMPARE(grid->model()->rowCount(), 7);
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(0);
  ctl<QTabWidget>(*f.window, "PageControl1")->setCurrentIndex(1);
  QCOMPARE(grid->model()->rowCount(), 7);
  QCOMPARE(grid->model()->index(6, 3).data().toString(), QStringLiteral("/g/qrv7.asf"));
  QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join('\n')));
}

void TstWindow::lockedCatalogLeavesPlayerListAndWindow_data() {
  QTest::addColumn<QString>("action");
  QTest::newRow("PLAYER shown") << "show";
  QTest::newRow("Filtrar") << "Filtrar";
  QTest::newRow("another day's timeline") << "Ir";
}

// Another session locks the clips and the ledger: showing PLAYER, filtering or going to another
// day holds the window a short, fixed time at most; the list keeps what it showed, the status line
// says why, and the reads run once the lock goes.
void TstWindow::lockedCatalogLeavesPlayerListAndWindow() {
  QFETCH(QString, action);
  if (!PgServer::present() || !QSqlDatabase::isDriverAvailable("QPSQL"))
    QSKIP("PostgreSQL or Qt's QPSQL driver missing");
  PgServer server;
  const std::optional<CatalogStore> store = serverStore(server);
  QVERIFY(store);
  // With the marker file every showing of PLAYER reads the clips again.
  WindowFixture f(
      {}, [](const QDir& dir) { QFile(dir.filePath("clipes.xml")).open(QIODevice::WriteOnly); },
      store);
  f.show();
  TFrmPrincipal& w = *f.window;
  const QDate day(2026, 12, 13);
  auto addClip = [day](Dataset* clips, QTime start) {
    clips->Append();
    clips->SetField("data", QDateTime(day, QTime(0, 0)));
    clips->SetField("inicio", QDateTime(day, start));
    clips->SetField("arquivo", QStringLiteral("/g/%1.asf").arg(start.toString("HHmm")));
    clips->Post();
  };
  for (int minute : {0, 10, 20}) addClip(f.dm->sql_clips, QTime(10, minute));
  QTabWidget* tabs = ctl<QTabWidget>(w, "PageControl1");
  tabs->setCurrentIndex(1);
  DbGrid* grid = ctl<DbGrid>(w, "Dbgrid");
  QStringList shown;
  for (int row = 0; row < grid->model()->rowCount(); ++row)
    shown << grid->model()->index(row, 3).data().toString();
  QCOMPARE(shown, (QStringList{"/g/1000.asf", "/g/1010.asf", "/g/1020.asf"}));
  if (action == "show") tabs->setCurrentIndex(0);
  {
    TDM other(*store);  // a clip the next reading finds
    other.sql_clips->Open();
    addClip(other.sql_clips, QTime(11, 0));
  }
  QSqlDatabase locker = addCatalogConnection(*store, "locker", 1000);
  QVERIFY(locker.open());
  QSqlQuery lock(locker);
  // Should the window wait for the lock, the server ends it after a while.
  QVERIFY(lock.exec("SET idle_in_transaction_session_timeout = '8s'"));
  QVERIFY(lock.exec("BEGIN"));
  QVERIFY(lock.exec("LOCK TABLE sql_clips, segmentos IN ACCESS EXCLUSIVE MODE"));
  QElapsedTimer held;
  held.start();
  if (action == "Filtrar") {
    ctl<QDateTimeEdit>(w, "data")->setDate(day);
    ctl<QDateTimeEdit>(w, "hora")->setTime(QTime(10, 15));
    w.playerTab().SpeedButton3Click();
  } else if (action == "Ir") {
    ctl<QLineEdit>(w, "edtInstante")->setText("13/12/2026 10:05:00");
    w.playerTab().btnIrInstanteClick();
  } else {
    tabs->setCurrentIndex(1);
  }
  QVERIFY2(held.elapsed() < 4000, qPrintable(QString::number(held.elapsed())));
  StatusLine* status = ctl<quorvi::StatusLine>(w, "lblstatus");
  QVERIFY2(status->fullText().contains("O catálogo não respondeu em 2 s"),
           qPrintable(status->fullText()));
  QCOMPARE(grid->datasetModel()->dataset(), f.dm->sql_clips);
  QCOMPARE(grid->model()->rowCount(), 3);
  QCOMPARE(grid->model()->index(2, 3).data().toString(), QStringLiteral("/g/1020.asf"));
  QVERIFY(lock.exec("COMMIT"));
  QTRY_VERIFY2(status->isHidden(), qPrintable(status->fullText()));
  if (action == "Filtrar") {
    QCOMPARE(grid->datasetModel()->dataset(), f.dm->sql_clips2);
    QCOMPARE(grid->model()->rowCount(), 1);  // 10:20: the clip added since is no part of it
  } else if (action == "Ir") {
    QCOMPARE(ctl<TimelineView>(w, "linhaTempo")->day(), day);
    // These clips have no ledger rows.
    QCOMPARE(f.messages, QStringList{"Nada foi gravado em 13/12/2026 10:05:00."});
    f.messages.clear();
  } else {
    QCOMPARE(f.dm->sql_clips2->RecordCount(), 4);
  }
  QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join('\n')));
  lock.finish();
  locker.close();
  locker = QSqlDatabase();
  QSqlDatabase::removeDatabase("locker");
}

QTEST_MAIN(TstWindow)
#include "tst_window.moc"
