#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "core/catalogstore.h"
#include "core/inifile.h"
#include "station/controls.h"
#include "station/events.h"

namespace quorvi {

class AlarmDesk;
class Airings;
class AutoSchedule;
class CatalogWriter;
class Channel;
class Continuity;
class Exports;
class FreeSpace;
class Integrity;
class OperationsLog;
class Recording;
class Retention;

namespace media {
class DeviceLists;
class Grabber;
}  // namespace media

// One recorder, whether or not anyone looks at it: the source and the channel in use, start and
// stop (by the operator, the schedule, a resume, a full disk), the segment rows, ledger and gaps,
// the recovery at start and the resume after a crash, the signal alarms and their notices, the
// free-space rule, retention and legal holds, exports, the continuity report and the operations
// log. It is the one owner of that state. It takes commands through its parts and tells what
// happens on one path, published(); its rules read the catalog, never a screen.
//
// It lives on the thread that makes it (the window's, or a service's main thread); what may
// block (the catalog, hashing, recovery, notices, the log) runs on threads of its own and comes
// back queued.
class Station : public QObject {
  Q_OBJECT
 public:
  using EngineFactory = std::function<std::unique_ptr<media::Grabber>(const QString& name)>;
  struct Options {
    QString settingsDir;               // holds system.ini
    QString recordingsDir;             // recordings of a channel that names no folder
    CatalogStore store;                // the catalog, and where the local files beside it go
    std::function<QDateTime()> clock;  // empty: the system clock
    EngineFactory engineFactory;       // empty: the real engine
    std::shared_ptr<media::DeviceLists> devices;  // empty: the machine's
  };
  explicit Station(Options options, QObject* parent = nullptr);
  ~Station() override;

  // --- what it is made of
  media::Grabber& recorder() const { return *recorder_; }  // the engine that records
  std::shared_ptr<media::DeviceLists> deviceLists() const { return devices_; }
  OperationsLog& operationsLog() const { return *opslog_; }
  CatalogWriter& catalogWriter() const { return *writer_; }
  const CatalogStore& store() const { return options_.store; }
  // Its own connection to the catalog, opened (and the tables made) on first use. Raises
  // CatalogUnavailable when the catalog cannot be reached or set up.
  QString catalogConnection();
  // The catalog is away: said on the status line (source "conexao_catalogo", unless the
  // writer's line says it already) until the catalog answers again; the recording goes on and
  // its rows wait in the journal.
  void catalogUnavailable(const QString& text);
  IniFile settings() const;
  QString settingsDir() const { return options_.settingsDir; }
  QString recordingsDir() const { return options_.recordingsDir; }
  QDateTime now() const;
  qint64 nowMs() const;  // the same, cheaper: no time zone

  Channel& channel() const { return *channel_; }
  Recording& recording() const { return *recording_; }
  Continuity& continuity() const { return *continuity_; }
  AlarmDesk& alarms() const { return *alarms_; }
  FreeSpace& freeSpace() const { return *freeSpace_; }
  Retention& retention() const { return *retention_; }
  Exports& exports() const { return *exports_; }
  AutoSchedule& schedule() const { return *schedule_; }
  Integrity& integrity() const { return *integrity_; }
  Airings& airings() const { return *airings_; }

  // Whose buttons the station presses when it acts by itself; nullptr: its own.
  void setControls(Controls* controls);
  Controls& controls() const;

  // Reads [CONTINUIDADE], [ALARMES], [RETENCAO] and [INTEGRIDADE] again (what the REC tab's showing
  // does).
  void readSettings();
  // The run's first lines in the operations log (and a note when the last run was cut off).
  void announce();
  // What a recorder does once its catalog is open: rows left
  // in the journal, the files the last run left open, an interrupted recording resumed, the
  // alarms it left open closed.
  void start();
  // The end of the run: the recording stops with its last file cataloged. byShutdown: a system
  // shutdown or a service manager asked (the recording resumes at the next start); otherwise
  // someone closed the program on purpose.
  void shutdown(bool byShutdown);
  bool started() const { return started_; }

  // Who is acting, for the operations log and the rows: the operator unless an automatic path
  // (the schedule, a resume, a full disk) says so for what it runs.
  class Origin {
   public:
    Origin(Station& station, const QString& by) : slot_(station.origin_), saved_(station.origin_) {
      slot_ = by;
    }
    ~Origin() { slot_ = saved_; }
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

   private:
    QString& slot_;
    QString saved_;
  };
  QString by() const;
  void log(const QString& action, const QString& detail = {});

  // Runs what the station does by itself (a timer, an engine's event, a recovery's end): an
  // error it raises is published as a Notice, never thrown into the event loop; the catalog
  // being away (CatalogUnavailable) goes on the status line instead, with nobody to press OK.
  void guarded(const std::function<void()>& work);

  // Every event goes out here; the parts call it.
  void publish(const StationEvent& event);
  void status(const QString& source, const QString& text) { publish(StatusChanged{source, text}); }

 signals:
  void published(const quorvi::StationEvent& event);

 private:
  class OwnControls;

  Options options_;
  QString connectionName_;
  std::shared_ptr<media::DeviceLists> devices_;
  std::unique_ptr<OperationsLog> opslog_;
  CatalogWriter* writer_ = nullptr;
  std::unique_ptr<media::Grabber> recorder_;
  std::unique_ptr<OwnControls> ownControls_;
  Controls* controls_ = nullptr;
  QString origin_;
  bool started_ = false;
  bool catalogAwayShown_ = false;
  bool writerFailing_ = false;         // the writer's status line says the catalog is away
  QHash<QString, QString> rawErrors_;  // per status source, the system's words last logged

  std::unique_ptr<Channel> channel_;
  std::unique_ptr<AlarmDesk> alarms_;
  std::unique_ptr<Recording> recording_;
  std::unique_ptr<Continuity> continuity_;
  std::unique_ptr<Retention> retention_;
  std::unique_ptr<FreeSpace> freeSpace_;
  std::unique_ptr<Exports> exports_;
  std::unique_ptr<AutoSchedule> schedule_;
  std::unique_ptr<Integrity> integrity_;
  std::unique_ptr<Airings> airings_;  // holds the recorder's sound tap: goes after the recorder
};

}  // namespace quorvi
