#pragma once

#include <QString>
#include <atomic>
#include <memory>

#include "web/settings.h"

namespace httplib {
class Server;
}

namespace quorvi {
class OperationsLog;
}

namespace quorvi::web {

class Accounts;
class Archive;
class Catalog;
class Exports;
struct Call;
enum class Role;

// The archive in a browser: the pages, and the JSON API under them, over the catalog and the
// recordings of one folder (and, on a shared catalog, every station in it). Requests run on a
// pool of threads; each reads the catalog on a connection of its own.
class WebService {
 public:
  explicit WebService(WebSettings settings);
  ~WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  // Opens the catalog (its tables made when missing), the exports folder and the operations
  // log. Raises Error in Portuguese.
  void open();
  // Binds the address and port of the settings (port 0: any free one); the port bound, or -1
  // with *error set.
  int bind(QString* error);
  // Serves until stop(); on the calling thread.
  void serve();
  // Any thread: ends the service, cutting the pictures being streamed.
  void stop();

  Accounts& accounts();
  OperationsLog& log();
  const WebSettings& settings() const { return settings_; }
  int activeStreams() const { return streams_.load(); }

 private:
  enum class Need { Nothing, Login, Change };
  template <typename Handler>
  void route(const char* method, const char* pattern, Need need, Handler handler);
  void routes();
  void audit(const Call& c, const QString& action, const QString& detail);
  // The station named by the request's "estacao" (or by name), when the account may do that
  // there; HttpError otherwise.
  QString station(const Call& c, Role least, const QString& doing);
  QString checkStation(const Call& c, const QString& name, Role least, const QString& doing);
  bool knownStation(const QString& name);
  QString liveUrl(const QString& station) const;
  std::shared_ptr<int> streamSlot();

  // Pages and sessions.
  void page(Call& c, const QString& name);
  void login(Call& c);
  void logout(Call& c);
  void sessionInfo(Call& c);
  // The archive.
  void stationList(Call& c);
  void dayList(Call& c);
  void ledger(Call& c, const QString& what);
  void playbackPlan(Call& c);
  void video(Call& c);
  void liveState(Call& c);
  void liveVideo(Call& c);
  void alarms(Call& c);
  void report(Call& c, bool pdf);
  void hold(Call& c);
  // Exports.
  void exportCreate(Call& c);
  void exportList(Call& c);
  void exportGet(Call& c, bool file, bool manifest);
  void exportDelete(Call& c);
  // Administration.
  void operations(Call& c);
  void userList(Call& c);
  void userCreate(Call& c);
  void userChange(Call& c);
  void userDelete(Call& c);

  WebSettings settings_;
  std::unique_ptr<OperationsLog> log_;
  std::unique_ptr<Catalog> catalog_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Archive> archive_;
  std::unique_ptr<Exports> exports_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> stopping_{false};
  bool bound_ = false;
  std::atomic<int> streams_{0};
};

}  // namespace quorvi::web
