#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace quorvi::web {

class Catalog;

// What an account may do at a station; each role includes the ones below it.
enum class Role { Viewer = 1, Operator = 2, Admin = 3 };
QString roleName(Role role);  // "visualizador", "operador", "administrador"
std::optional<Role> roleFromName(const QString& name);

// The station name that stands for every station.
inline const QString kEveryStation = QStringLiteral("*");

struct Account {
  qint64 id = 0;
  QString name;
  QMap<QString, Role> roles;  // station (or '*') -> role

  std::optional<Role> roleAt(const QString& station) const;
  bool can(const QString& station, Role least) const {
    const auto role = roleAt(station);
    return role && *role >= least;
  }
  // Administrador of every station: accounts and the operations log.
  bool administersAll() const { return roles.value(kEveryStation, Role::Viewer) == Role::Admin; }
};

struct Session {
  Account account;
  QString csrf;
  QDateTime expires;
};

// Passwords are kept as Argon2id hashes (libsodium's interactive limits: 64 MiB, 2 passes),
// each with its own salt, in the string form that carries its parameters.
namespace passwords {
QString hash(const QString& password);
bool verify(const QString& stored, const QString& password);
}  // namespace passwords

// Slows guessing: after a few wrong passwords for a name, or many from one address, further
// attempts are refused (without checking) for a time that doubles with each failure, up to five
// minutes. Kept in memory: a restart forgets it, and a restart is slower than any wait here.
class LoginThrottle {
 public:
  static constexpr int kFreeByName = 5;
  static constexpr int kFreeByAddress = 20;
  static constexpr int kMaxWaitSec = 300;

  // Seconds to wait before trying again; 0: may try now.
  int waitSec(const QString& name, const QString& address, qint64 nowMs);
  void failed(const QString& name, const QString& address, qint64 nowMs);
  void succeeded(const QString& name, const QString& address);

 private:
  struct Entry {
    int failures = 0;
    qint64 lastMs = 0;
  };
  static qint64 blockedUntil(const Entry& e, int free);
  void forgetOld(qint64 nowMs);

  std::mutex m_;
  QHash<QString, Entry> byName_, byAddress_;
};

// Accounts, roles and sessions in the catalog (tables web_usuarios, web_papeis, web_sessoes).
// The session cookie is 32 random bytes; the catalog keeps only its SHA-256, so reading the
// table gives no session away. Store errors raise Error; a refused change raises Error with
// the reason in Portuguese.
class Accounts {
 public:
  struct Options {
    int idleMinutes = 30;
    int maxHours = 12;
    std::function<QDateTime()> clock;  // empty: the system clock
  };
  Accounts(Catalog& catalog, Options options);

  // Empty, or why the name / password cannot be used.
  static QString nameProblem(const QString& name);
  static QString passwordProblem(const QString& password);

  void create(const QString& name, const QString& password, const QMap<QString, Role>& roles);
  void setPassword(const QString& name, const QString& password);  // ends the user's sessions
  void setRoles(const QString& name, const QMap<QString, Role>& roles);
  void remove(const QString& name);  // with the user's sessions
  QList<Account> list();
  std::optional<Account> find(const QString& name);

  struct Login {
    enum class Status { Ok, Refused, Throttled } status = Status::Refused;
    int retryAfterSec = 0;
    QString token;  // the cookie's value
    Session session;
  };
  Login login(const QString& name, const QString& password, const QString& address);

  enum class SessionState { Valid, Missing, Unknown, Expired };
  SessionState session(const QString& token, Session* out);
  void logout(const QString& token);

 private:
  QDateTime now() const;
  std::optional<Account> load(qint64 id, const QString& name);
  void writeRoles(qint64 id, const QMap<QString, Role>& roles);
  qint64 idOf(const QString& name);

  Catalog& catalog_;
  Options options_;
  LoginThrottle throttle_;
  // At most two hashes at once: each takes 64 MiB and a core for a tenth of a second.
  std::mutex hashMutex_;
  std::condition_variable hashFree_;
  int hashing_ = 0;
};

}  // namespace quorvi::web
