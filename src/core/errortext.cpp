/*
 * Puts English error text into Portuguese for the operator. operatorErrorText replaces each known
 * C library fragment wherever it stands and leaves the rest of the message as it was.
 * catalogErrorText first looks for a known catalog server or SQLite phrase and returns one whole
 * sentence in place of the message. When no phrase fits, it falls back to the fragment
 * replacement.
 */
#include "core/errortext.h"

#include <array>

namespace quorvi {

namespace {

struct Words {
  const char* english;  // a fragment, compared without case
  const char* portuguese;
};

// What the C library says (strerror), put in Portuguese in place.
constexpr std::array<Words, 11> kSystem{{
    {"No space left on device", "disco cheio (sem espaço livre)"},
    {"Read-only file system", "sistema de arquivos somente para leitura"},
    {"Permission denied", "permissão negada"},
    {"No such file or directory", "arquivo ou pasta inexistente"},
    {"Input/output error", "erro de leitura ou gravação no disco"},
    {"Disk quota exceeded", "cota de disco esgotada"},
    {"Too many open files", "arquivos abertos demais"},
    {"Is a directory", "é uma pasta"},
    {"Not a directory", "não é uma pasta"},
    {"File exists", "o arquivo já existe"},
    {"Operation not permitted", "operação não permitida"},
}};

// What a catalog server or SQLite says: the whole message becomes the sentence. `also`, when
// set, must be in the message too.
struct CatalogWords {
  const char* english;
  const char* portuguese;
  // When this is null, the English fragment alone decides the match.
  const char* also = nullptr;
};
// The entries are tried in order and the first match wins. "database is locked" has no quote after
// "database", so it reaches its own entry rather than the one for a missing database, which also
// needs "does not exist".
const CatalogWords kCatalog[] = {
    {"password authentication failed", "o servidor do catálogo recusou o usuário ou a senha"},
    {"no password supplied", "o servidor do catálogo pede uma senha"},
    {"database \"", "o banco do catálogo não existe no servidor", "does not exist"},
    {"role \"", "o usuário do catálogo não existe no servidor", "does not exist"},
    {"statement timeout", "o servidor do catálogo demorou demais a responder"},
    {"timeout expired", "o servidor do catálogo não respondeu a tempo"},
    {"timed out", "o servidor do catálogo não respondeu a tempo"},
    {"could not translate host name", "servidor do catálogo não encontrado (nome desconhecido)"},
    {"Name or service not known", "servidor do catálogo não encontrado (nome desconhecido)"},
    {"Connection refused", "o servidor do catálogo recusou a conexão (ele está no ar?)"},
    {"server closed the connection", "o servidor do catálogo encerrou a conexão"},
    {"no connection to the server", "sem conexão com o servidor do catálogo"},
    {"could not connect to server", "não foi possível conectar ao servidor do catálogo"},
    {"Network is unreachable", "rede inacessível: o servidor do catálogo não foi alcançado"},
    {"database is locked", "o catálogo está bloqueado por outro programa"},
    {"attempt to write a readonly database", "o catálogo está somente para leitura"},
    {"unable to open database file", "não foi possível abrir o arquivo do catálogo"},
};

}  // namespace

QString catalogErrorText(const QString& raw) {
  // Both texts are matched without case, anywhere in the message.
  for (const CatalogWords& w : kCatalog)
    if (raw.contains(QLatin1String(w.english), Qt::CaseInsensitive) &&
        (!w.also || raw.contains(QLatin1String(w.also), Qt::CaseInsensitive)))
      return QString::fromUtf8(w.portuguese);
  // With no catalog phrase found, the known system fragments are still put in Portuguese.
  return operatorErrorText(raw);
}

QString operatorErrorText(const QString& raw) {
  QString text = raw;
  // Each fragment is replaced at every place it occurs. For example, "Unable to write to /x: No
  // space left on device" keeps "Unable to write to /x: " and gets the Portuguese words after it.
  for (const Words& w : kSystem)
    text.replace(QLatin1String(w.english), QString::fromUtf8(w.portuguese), Qt::CaseInsensitive);
  return text;
}

}  // namespace quorvi
