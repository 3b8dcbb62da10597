#include "station/station.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>

#include "core/catalogschema.h"
#include "core/catalogwriter.h"
#include "core/error.h"
#include "core/errortext.h"
#include "core/opslog.h"
#include "core/release.h"
#include "core/tshealth.h"
#include "media/DeviceSource.h"
#include "media/Grabber.h"
#include "station/airings.h"
#include "station/alarmdesk.h"
#include "station/channel.h"
#include "station/continuity.h"
#include "station/exports.h"
#include "station/freespace.h"
#include "station/integrity.h"
#include "station/recording.h"
#include "station/retention.h"
#include "station/schedule.h"

namespace quorvi {

namespace {
const QString kProgramEnd = QStringLiteral("Fim do programa");
const QString kCatalogAway = QStringLiteral("conexao_catalogo");
}  // namespace

// The buttons of a station without a window: the same acts, straight on its parts.
class Station::OwnControls final : public Controls {
 public:
  explicit OwnControls(Station& station) : station_(station) {}
  void rec() override { station_.recording().start(); }
  void stop() override { station_.recording().stop(); }
  void selectChannel(int channel) override { chosen_ = channel; }
  void saveProfile() override {
    if (chosen_ >= 1 && chosen_ <= 4) station_.channel().makeCurrent(chosen_);
  }
  void applyProfile() override {
    station_.channel().apply();
    station_.readSettings();
  }

 private:
  Station& station_;
  int chosen_ = 0;
};

Station::Station(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  qRegisterMetaType<StationEvent>();
  static QAtomicInt serial;
  connectionName_ = QStringLiteral("quorvi-station-%1").arg(serial.fetchAndAddRelaxed(1) + 1);
  addCatalogConnection(options_.store, connectionName_, 5000);

  devices_ =
      options_.devices
          ? options_.devices
          : std::make_shared<media::DeviceLists>(std::make_shared<media::SystemDeviceSource>());
  // Beside the catalog, in the data folder.
  opslog_ = std::make_unique<OperationsLog>(OperationsLog::Options{
      QFileInfo(options_.store.file).absolutePath() + QStringLiteral("/operacoes.log"),
      options_.clock});
  connect(opslog_.get(), &OperationsLog::writeStateChanged, this,
          [this](const QString& failure) { status(QStringLiteral("operacoes"), failure); });
  writer_ = new CatalogWriter(options_.store, {}, this);
  connect(writer_, &CatalogWriter::stateChanged, this, [this](const QString& failure, int pending) {
    QString text;
    if (!failure.isEmpty()) {
      text = QStringLiteral(
                 "Catálogo indisponível: %1 — as linhas serão gravadas quando o catálogo voltar")
                 .arg(failure);
      if (pending == 1) text += QStringLiteral(" (1 pendente)");
      if (pending > 1) text += QStringLiteral(" (%1 pendentes)").arg(pending);
    }
    status(QStringLiteral("catalogo"), text);
    // One line about the catalog: the writer's, with its count, says it is away or back.
    writerFailing_ = !failure.isEmpty();
    catalogUnavailable({});
  });
  connect(writer_, &CatalogWriter::written, this, [this](const QString& tabela, qint64 id) {
    catalogUnavailable({});
    publish(RowWritten{tabela, id});
    // The new row may be the one clip the free-space rule can take.
    if (tabela == QLatin1String("sql_clips") && recording_->wanted()) freeSpace_->keepQuietly();
  });

  recorder_ = options_.engineFactory ? options_.engineFactory(QStringLiteral("VideoGrabber1"))
                                     : std::make_unique<media::Grabber>(devices_);
  recorder_->setObjectName(QStringLiteral("VideoGrabber1"));

  ownControls_ = std::make_unique<OwnControls>(*this);
  controls_ = ownControls_.get();
  channel_ = std::make_unique<Channel>(*this);
  alarms_ = std::make_unique<AlarmDesk>(*this);
  recording_ = std::make_unique<Recording>(*this);
  continuity_ = std::make_unique<Continuity>(*this);
  retention_ = std::make_unique<Retention>(*this);
  freeSpace_ = std::make_unique<FreeSpace>(*this);
  exports_ = std::make_unique<Exports>(*this);
  schedule_ = std::make_unique<AutoSchedule>(*this);
  integrity_ = std::make_unique<Integrity>(*this);
  airings_ = std::make_unique<Airings>(*this);
}

Station::~Station() {
  // The parts first (the recovery's and the manifest's threads end), then the engine, whose
  // threads finalise every open file, then the writer, which journals what is left.
  integrity_.reset();
  schedule_.reset();
  exports_.reset();
  freeSpace_.reset();
  retention_.reset();
  continuity_.reset();
  recording_.reset();
  alarms_.reset();
  channel_.reset();
  recorder_.reset();
  airings_.reset();
  delete writer_;
  writer_ = nullptr;
  opslog_.reset();
  QSqlDatabase::database(connectionName_, false).close();
  QSqlDatabase::removeDatabase(connectionName_);
}

QString Station::catalogConnection() {
  QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
  if (catalogConnectionAlive(db)) return connectionName_;
  db.close();  // a server that went away: connect again
  if (!openCatalogConnection(db)) throw CatalogUnavailable(storeErrorText(db.lastError()));
  try {
    prepareCatalog(db);
  } catch (const Error& e) {
    db.close();  // the next use tries again from scratch
    throw CatalogUnavailable(e.message());
  }
  catalogUnavailable({});
  return connectionName_;
}

void Station::catalogUnavailable(const QString& text) {
  if (writerFailing_ && !text.isEmpty()) return;  // the writer's line says it already
  if (text.isEmpty() && !catalogAwayShown_) return;
  catalogAwayShown_ = !text.isEmpty();
  status(kCatalogAway, text.isEmpty()
                           ? QString()
                           : QStringLiteral("Catálogo indisponível: %1 — a gravação continua e as "
                                            "linhas serão gravadas quando o catálogo voltar")
                                 .arg(text));
}

IniFile Station::settings() const {
  return IniFile(options_.settingsDir + QStringLiteral("system.ini"));
}

QDateTime Station::now() const {
  return options_.clock ? options_.clock() : QDateTime::currentDateTime();
}

qint64 Station::nowMs() const {
  return options_.clock ? options_.clock().toMSecsSinceEpoch()
                        : QDateTime::currentMSecsSinceEpoch();
}

void Station::setControls(Controls* controls) {
  controls_ = controls ? controls : ownControls_.get();
}

Controls& Station::controls() const { return *controls_; }

QString Station::by() const {
  return origin_.isEmpty() ? QStringLiteral("pelo operador") : origin_;
}

void Station::log(const QString& action, const QString& detail) { opslog_->append(action, detail); }

void Station::publish(const StationEvent& event) {
  // What the system says in English reaches the operator in Portuguese; its own words go to the
  // operations log (once while a status line keeps them).
  const auto portuguese = [this](const QString& source, const QString& raw) {
    const QString text = operatorErrorText(raw);
    if (text != raw && raw != rawErrors_.value(source)) {
      rawErrors_.insert(source, raw);
      log(QStringLiteral("Detalhe do erro"), source + QStringLiteral(": ") + raw);
    }
    return text;
  };
  if (const auto* status = std::get_if<StatusChanged>(&event)) {
    emit published(StatusChanged{status->source, portuguese(status->source, status->text)});
    return;
  }
  if (const auto* notice = std::get_if<Notice>(&event)) {
    Notice said = *notice;
    said.text = portuguese(QStringLiteral("aviso"), notice->text);
    rawErrors_.remove(QStringLiteral("aviso"));  // every notice is its own
    emit published(said);
    return;
  }
  emit published(event);
}

void Station::guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const CatalogUnavailable& e) {
    catalogUnavailable(e.message());
  } catch (const Error& e) {
    publish(Notice{e.message(), {}, Notice::Level::Error});
  }
}

void Station::readSettings() {
  continuity_->readSettings();
  alarms_->readSettings();
  freeSpace_->readSettings();
  // [SAUDE_TS]: a bad value is said and the checks keep their defaults.
  try {
    recorder_->setTsHealthSettings(readTsHealthSettings(settings()));
    status(QStringLiteral("saude_ts"), {});
  } catch (const Error& e) {
    recorder_->setTsHealthSettings({});
    status(QStringLiteral("saude_ts"), e.message());
  }
  integrity_->readSettings();
  airings_->readSettings();
}

void Station::announce() {
  // A run that ended without its last line was cut off (a crash, a kill, a power cut).
  if (const auto last = OperationsLog::lastEntry(opslog_->path());
      last && last->action != kProgramEnd)
    log(QStringLiteral("Fim não registrado (queda)"),
        QStringLiteral("a execução anterior terminou sem registro; última linha: %1 %2")
            .arg(last->when, last->action));
  log(QStringLiteral("Início do programa"), QStringLiteral("versão %1; processo %2")
                                                .arg(releaseText())
                                                .arg(QCoreApplication::applicationPid()));
}

void Station::start() {
  started_ = true;
  // A new catalog file is set up on one connection before the writer's thread opens another.
  guarded([this] { catalogConnection(); });
  writer_->start();
  guarded([this] { continuity_->startRecovery(); });
  guarded([this] { alarms_->closeLeftOpenAndLoadToday(); });
  integrity_->start();
  airings_->start();
}

void Station::shutdown(bool byShutdown) {
  const bool recording = recording_->wanted();
  recording_->finish(byShutdown);
  airings_->finish();  // the capture has stopped: the last airings are decided and written
  alarms_->finish();
  exports_->finishAtExit();
  log(kProgramEnd, (byShutdown ? QStringLiteral("encerrado por sinal (desligamento)")
                               : QStringLiteral("janela fechada pelo operador")) +
                       (recording ? QStringLiteral("; com gravação em curso") : QString()));
}

}  // namespace quorvi
