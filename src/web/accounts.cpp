/*
 * Manages web-interface accounts: Argon2 password hashes through libsodium, per-station roles,
 * login throttling and cookie sessions, kept in three catalog tables through Catalog::run and
 * Catalog::transaction. login first checks the throttle. It then looks up the name and verifies
 * the password against the stored hash or a decoy. On success it inserts a session row keyed by
 * the SHA-256 of a fresh random token and hands back the token. session() later maps a presented
 * token back to its row, account and roles, either deleting the row once expired or moving its
 * idle expiry forward. Changing a password or removing a user also deletes that user's session
 * rows.
 */
#include "web/accounts.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSqlQuery>

#include "core/error.h"
#include "core/filter.h"
#include "web/catalog.h"

namespace quorvi::web {

namespace {

void initSodium() {
  // sodium_init runs once, on first use, through the function-local static. If it failed, every
  // later call throws again.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error(QStringLiteral("libsodium não pôde ser iniciada."));
}

// Returns the given number of random bytes as unpadded base64url: 32 bytes give 43 characters, the
// token shape session() accepts, and 24 give 32.
QString randomText(size_t bytes) {
  initSodium();
  QByteArray raw(qsizetype(bytes), Qt::Uninitialized);
  randombytes_buf(raw.data(), bytes);
  return QString::fromLatin1(
      raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Session rows are found by this lowercase hex SHA-256 of the token, not by the token itself.
QString keyOf(const QString& token) {
  return QString::fromLatin1(
      QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256).toHex());
}

QVariant stored(const QDateTime& t) { return toStoredDateTime(t); }

}  // namespace

QString roleName(Role role) {
  switch (role) {
    case Role::Viewer:
      return QStringLiteral("visualizador");
    case Role::Operator:
      return QStringLiteral("operador");
    case Role::Admin:
      return QStringLiteral("administrador");
  }
  return {};
}

std::optional<Role> roleFromName(const QString& name) {
  for (Role r : {Role::Viewer, Role::Operator, Role::Admin})
    if (roleName(r) == name) return r;
  return std::nullopt;
}

std::optional<Role> Account::roleAt(const QString& station) const {
  // Returns the stronger of the station's own role and the '*' role, by the enum's numeric order.
  // Viewer at the station and Operator at '*' gives Operator; neither gives nullopt.
  std::optional<Role> best;
  for (const QString& key : {station, kEveryStation}) {
    const auto it = roles.constFind(key);
    if (it != roles.constEnd() && (!best || *it > *best)) best = *it;
  }
  return best;
}

namespace passwords {

QString hash(const QString& password) {
  initSodium();
  const QByteArray pw = password.toUtf8();
  char out[crypto_pwhash_STRBYTES];
  // libsodium writes a NUL-terminated string carrying algorithm, parameters, salt and hash. A
  // nonzero result is reported as lack of memory.
  if (crypto_pwhash_str(out, pw.constData(), size_t(pw.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw Error(QStringLiteral("Memória insuficiente para guardar a senha."));
  return QString::fromLatin1(out);
}

bool verify(const QString& stored, const QString& password) {
  initSodium();
  const QByteArray s = stored.toLatin1();
  const QByteArray pw = password.toUtf8();
  // An empty stored hash is refused without calling libsodium.
  return !s.isEmpty() &&
         crypto_pwhash_str_verify(s.constData(), pw.constData(), size_t(pw.size())) == 0;
}

}  // namespace passwords

qint64 LoginThrottle::blockedUntil(const Entry& e, int free) {
  if (e.failures < free) return 0;
  // Each failure past the free ones doubles the wait, counted from the last failure: for a name, 5
  // failures block 1 s and 7 block 4 s. The shift stops at 9 (512 s) and kMaxWaitSec caps it at
  // 300 s.
  const int doublings = std::min(e.failures - free, 9);
  return e.lastMs + std::min<qint64>(kMaxWaitSec, qint64(1) << doublings) * 1000;
}

int LoginThrottle::waitSec(const QString& name, const QString& address, qint64 nowMs) {
  const std::lock_guard lock(m_);
  // The longer of the two blocks applies. Names are lowercased so case variants share one count,
  // while addresses must match exactly.
  const qint64 until = std::max(blockedUntil(byName_.value(name.toLower()), kFreeByName),
                                blockedUntil(byAddress_.value(address), kFreeByAddress));
  // Rounds up, so 1 ms left reports 1 s rather than 0.
  return until > nowMs ? int((until - nowMs + 999) / 1000) : 0;
}

void LoginThrottle::failed(const QString& name, const QString& address, qint64 nowMs) {
  const std::lock_guard lock(m_);
  // Pruning runs before this failure is counted. operator[] then creates any missing entry at zero
  // failures.
  forgetOld(nowMs);
  for (Entry* e : {&byName_[name.toLower()], &byAddress_[address]}) {
    ++e->failures;
    e->lastMs = nowMs;
  }
}

void LoginThrottle::succeeded(const QString& name, const QString& address) {
  const std::lock_guard lock(m_);
  // A success clears both counts, including the address's failures against other names.
  byName_.remove(name.toLower());
  byAddress_.remove(address);
}

void LoginThrottle::forgetOld(qint64 nowMs) {
  // Nothing is pruned until both maps together hold 10000 entries. From then on, entries whose
  // last failure is over a day old are dropped.
  if (byName_.size() + byAddress_.size() < 10000) return;
  constexpr qint64 kDayMs = 24LL * 3600 * 1000;
  for (auto* map : {&byName_, &byAddress_})
    map->removeIf([&](const auto& it) { return nowMs - it.value().lastMs > kDayMs; });
  // Names sprayed by the thousand: the ones not yet slowed down are forgotten first.
  if (byName_.size() > 50000)
    byName_.removeIf([](const auto& it) { return it.value().failures < kFreeByName; });
}

Accounts::Accounts(Catalog& catalog, Options options)
    : catalog_(catalog), options_(std::move(options)) {}

QDateTime Accounts::now() const {
  return options_.clock ? options_.clock() : QDateTime::currentDateTime();
}

QString Accounts::nameProblem(const QString& name) {
  // Accepts 1 to 64 ASCII characters, the first a letter or digit.
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._@-]{0,63}$"));
  if (!re.match(name).hasMatch())
    return QStringLiteral(
        "Nome de usuário inválido: use de 1 a 64 letras sem acento, algarismos, ponto, hífen, "
        "sublinhado ou arroba, começando por letra ou algarismo.");
  return {};
}

QString Accounts::passwordProblem(const QString& password) {
  // Lengths are QString sizes, counted in UTF-16 code units rather than bytes.
  if (password.size() < 10) return QStringLiteral("A senha precisa ter pelo menos 10 caracteres.");
  if (password.size() > 1024) return QStringLiteral("A senha pode ter no máximo 1024 caracteres.");
  return {};
}

qint64 Accounts::idOf(const QString& name) {
  QSqlQuery q = catalog_.run(QStringLiteral("SELECT id FROM web_usuarios WHERE nome = ?"), {name});
  if (!q.next()) throw Error(QStringLiteral("O usuário %1 não existe.").arg(name));
  return q.value(0).toLongLong();
}

void Accounts::writeRoles(qint64 id, const QMap<QString, Role>& roles) {
  // Replaces the whole role set: old rows are deleted and every entry is reinserted, so an empty
  // map leaves the user with no roles.
  catalog_.run(QStringLiteral("DELETE FROM web_papeis WHERE id_usuario = ?"), {id});
  for (auto it = roles.constBegin(); it != roles.constEnd(); ++it) {
    // Station keys must have 1 to 64 characters; '*' passes as the every-station key.
    if (it.key().isEmpty() || it.key().size() > 64)
      throw Error(QStringLiteral("Nome de estação inválido."));
    catalog_.run(
        QStringLiteral("INSERT INTO web_papeis (id_usuario, estacao, papel) VALUES (?, ?, ?)"),
        {id, it.key(), roleName(it.value())});
  }
}

void Accounts::create(const QString& name, const QString& password,
                      const QMap<QString, Role>& roles) {
  if (const QString p = nameProblem(name); !p.isEmpty()) throw Error(p);
  if (const QString p = passwordProblem(password); !p.isEmpty()) throw Error(p);
  // The password is hashed before the transaction opens, so the Argon2 work does not run inside
  // it.
  const QString hashed = passwords::hash(password);
  catalog_.transaction([&] {
    // The duplicate check and the insert share one transaction. The new id is then read back by
    // name for the role rows.
    if (catalog_.run(QStringLiteral("SELECT 1 FROM web_usuarios WHERE nome = ?"), {name}).next())
      throw Error(QStringLiteral("O usuário %1 já existe.").arg(name));
    catalog_.run(
        QStringLiteral("INSERT INTO web_usuarios (nome, senha, criado, alterado) VALUES (?, ?, ?, "
                       "?)"),
        {name, hashed, stored(now()), stored(now())});
    writeRoles(idOf(name), roles);
  });
}

void Accounts::setPassword(const QString& name, const QString& password) {
  if (const QString p = passwordProblem(password); !p.isEmpty()) throw Error(p);
  const QString hashed = passwords::hash(password);
  catalog_.transaction([&] {
    const qint64 id = idOf(name);
    catalog_.run(QStringLiteral("UPDATE web_usuarios SET senha = ?, alterado = ? WHERE id = ?"),
                 {hashed, stored(now()), id});
    // Deleting the sessions stops every cookie issued under the old password from working.
    catalog_.run(QStringLiteral("DELETE FROM web_sessoes WHERE id_usuario = ?"), {id});
  });
}

void Accounts::setRoles(const QString& name, const QMap<QString, Role>& roles) {
  catalog_.transaction([&] { writeRoles(idOf(name), roles); });
}

void Accounts::remove(const QString& name) {
  catalog_.transaction([&] {
    const qint64 id = idOf(name);
    // Sessions and roles are deleted before the user row they reference by id.
    catalog_.run(QStringLiteral("DELETE FROM web_sessoes WHERE id_usuario = ?"), {id});
    catalog_.run(QStringLiteral("DELETE FROM web_papeis WHERE id_usuario = ?"), {id});
    catalog_.run(QStringLiteral("DELETE FROM web_usuarios WHERE id = ?"), {id});
  });
}

std::optional<Account> Accounts::load(qint64 id, const QString& name) {
  Account a;
  a.id = id;
  a.name = name;
  QSqlQuery q = catalog_.run(
      QStringLiteral("SELECT estacao, papel FROM web_papeis WHERE id_usuario = ?"), {id});
  // Role rows with an unrecognised name are skipped. load returns a value in every case, which
  // list and login dereference.
  while (q.next())
    if (const auto role = roleFromName(q.value(1).toString()))
      a.roles.insert(q.value(0).toString(), *role);
  return a;
}

QList<Account> Accounts::list() {
  QList<QPair<qint64, QString>> ids;
  // Every id and name is read before any load runs, so this query is finished with before load
  // issues its own.
  QSqlQuery q = catalog_.run(QStringLiteral("SELECT id, nome FROM web_usuarios ORDER BY nome"));
  while (q.next()) ids.append({q.value(0).toLongLong(), q.value(1).toString()});
  QList<Account> out;
  for (const auto& [id, name] : ids) out.append(*load(id, name));
  return out;
}

std::optional<Account> Accounts::find(const QString& name) {
  QSqlQuery q = catalog_.run(QStringLiteral("SELECT id FROM web_usuarios WHERE nome = ?"), {name});
  if (!q.next()) return std::nullopt;
  return load(q.value(0).toLongLong(), name);
}

Accounts::Login Accounts::login(const QString& name, const QString& password,
                                const QString& address) {
  Login result;
  const QDateTime t = now();
  if (const int wait = throttle_.waitSec(name, address, t.toMSecsSinceEpoch()); wait > 0) {
    result.status = Login::Status::Throttled;
    result.retryAfterSec = wait;
    return result;
  }
  qint64 id = 0;
  QString stored;
  // A malformed name or overlong password skips the lookup but still goes through the same verify
  // below.
  if (nameProblem(name).isEmpty() && password.size() <= 1024) {
    QSqlQuery q =
        catalog_.run(QStringLiteral("SELECT id, senha FROM web_usuarios WHERE nome = ?"), {name});
    if (q.next()) {
      id = q.value(0).toLongLong();
      stored = q.value(1).toString();
    }
  }
  // An unknown name costs the same as a wrong password: the answer's time tells nothing.
  static const QString decoy = passwords::hash(randomText(24));
  bool ok = false;
  {
    std::unique_lock lock(hashMutex_);
    // At most two verifications run at once; later callers wait here. The counter changes under
    // the lock, but the hash itself runs with the lock released.
    hashFree_.wait(lock, [this] { return hashing_ < 2; });
    ++hashing_;
    lock.unlock();
    // id > 0 keeps a match against the decoy from logging anyone in.
    ok = passwords::verify(stored.isEmpty() ? decoy : stored, password.left(1024)) && id > 0;
    lock.lock();
    --hashing_;
  }
  hashFree_.notify_one();
  if (!ok) {
    throttle_.failed(name, address, t.toMSecsSinceEpoch());
    // status keeps its default, Refused.
    return result;
  }
  throttle_.succeeded(name, address);

  // Ended sessions go when someone logs in.
  catalog_.run(QStringLiteral("DELETE FROM web_sessoes WHERE expira < ?"), {toStoredDateTime(t)});
  result.token = randomText(32);
  result.session.csrf = randomText(32);
  // The first expiry is the earlier of the absolute and idle limits; with the defaults of 12 h and
  // 30 min, that is 30 minutes from now.
  result.session.expires =
      std::min(t.addSecs(qint64(options_.maxHours) * 3600), t.addSecs(options_.idleMinutes * 60));
  // Only the token's hash and the first 64 characters of the address are stored.
  catalog_.run(QStringLiteral("INSERT INTO web_sessoes (chave, id_usuario, csrf, criada, usada, "
                              "expira, endereco) VALUES (?, ?, ?, ?, ?, ?, ?)"),
               {keyOf(result.token), id, result.session.csrf, toStoredDateTime(t),
                toStoredDateTime(t), toStoredDateTime(result.session.expires), address.left(64)});
  result.session.account = *load(id, name);
  result.status = Login::Status::Ok;
  return result;
}

Accounts::SessionState Accounts::session(const QString& token, Session* out) {
  if (token.isEmpty()) return SessionState::Missing;
  static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
  // A token not shaped like randomText(32) output is rejected without a query.
  if (!shape.match(token).hasMatch()) return SessionState::Unknown;
  const QString key = keyOf(token);
  // The session, its account and the account's roles in one statement: every request asks.
  QSqlQuery q = catalog_.run(
      QStringLiteral("SELECT s.id_usuario, u.nome, s.csrf, s.criada, s.usada, s.expira, p.estacao, "
                     "p.papel FROM web_sessoes s JOIN web_usuarios u ON u.id = s.id_usuario LEFT "
                     "JOIN web_papeis p ON p.id_usuario = s.id_usuario WHERE s.chave = ?"),
      {key});
  if (!q.next()) return SessionState::Unknown;
  const qint64 id = q.value(0).toLongLong();
  const QString name = q.value(1).toString();
  const QString csrf = q.value(2).toString();
  const QDateTime created = fromStoredDateTime(q.value(3));
  const QDateTime used = fromStoredDateTime(q.value(4));
  QDateTime expires = fromStoredDateTime(q.value(5));
  Account account;
  account.id = id;
  account.name = name;
  // The cursor already sits on the first row. There is one row per role, and an account without
  // roles yields a single row with a null station, which is skipped.
  do {
    if (q.value(6).isNull()) continue;
    if (const auto role = roleFromName(q.value(7).toString()))
      account.roles.insert(q.value(6).toString(), *role);
  } while (q.next());
  // Releases the result before the DELETE or UPDATE below runs on the same catalog.
  q.finish();
  const QDateTime t = now();
  // An unreadable or past expiry deletes the row, so the same token later reports Unknown.
  if (!expires.isValid() || t >= expires) {
    catalog_.run(QStringLiteral("DELETE FROM web_sessoes WHERE chave = ?"), {key});
    return SessionState::Expired;
  }
  // The idle clock moves on at most once a minute: a write per request would cost more.
  if (!used.isValid() || used.secsTo(t) >= 60) {
    // The idle window restarts from now but never passes created + maxHours. Created at 10:00 and
    // used at 10:21 with the defaults gives min(22:00, 10:51) = 10:51. Because writes come at most
    // once a minute, a session can end up to a minute before idleMinutes after its last request.
    expires = std::min(created.addSecs(qint64(options_.maxHours) * 3600),
                       t.addSecs(options_.idleMinutes * 60));
    catalog_.run(QStringLiteral("UPDATE web_sessoes SET usada = ?, expira = ? WHERE chave = ?"),
                 {toStoredDateTime(t), toStoredDateTime(expires), key});
  }
  // out may be null for callers that only need the state.
  if (out) {
    out->account = std::move(account);
    out->csrf = csrf;
    out->expires = expires;
  }
  return SessionState::Valid;
}

void Accounts::logout(const QString& token) {
  if (token.isEmpty()) return;
  catalog_.run(QStringLiteral("DELETE FROM web_sessoes WHERE chave = ?"), {keyOf(token)});
}

}  // namespace quorvi::web
