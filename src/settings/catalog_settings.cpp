// The SETUP tab's catalog box: where the catalog lives ([CATALOGO] of system.ini). The program
// opens its catalog at start, so a change counts from the next start.
#include <QSqlDatabase>
#include <QSqlError>

#include "app/TFrmPrincipal.h"
#include "core/catalogschema.h"
#include "core/catalogstore.h"
#include "core/error.h"
#include "core/inifile.h"

namespace quorvi {

namespace {
const QString kCatalogo = QStringLiteral("CATALOGO");
}

void TFrmPrincipal::lecatalogo() {
  const IniFile ini = systemIni();
  auto read = [&](const char* key, const QString& fallback = {}) {
    return ini.ReadString(kCatalogo, QString::fromLatin1(key), fallback);
  };
  const QString driver = read("driver").trimmed().toLower();
  cbcatalogo->setCurrentIndex(driver.startsWith(QLatin1String("postgres")) ? 1 : 0);
  edservidor->setText(read("servidor", QStringLiteral("localhost")));
  edportacatalogo->setText(read("porta", QStringLiteral("5432")));
  edbanco->setText(read("banco", QStringLiteral("quorvi")));
  edusuario->setText(read("usuario", QStringLiteral("quorvi")));
  edsenha->setText(read("senha"));
  edestacao->setText(read("estacao"));
  edestacao->setPlaceholderText(DM->store().station);
  cbcatalogoChange();
}

void TFrmPrincipal::cbcatalogoChange() {
  const bool server = cbcatalogo->currentIndex() == 1;
  for (QWidget* w :
       std::initializer_list<QWidget*>{edservidor, edportacatalogo, edbanco, edusuario, edsenha})
    w->setEnabled(server);
}

void TFrmPrincipal::btsalvarcatalogoClick() {
  const bool server = cbcatalogo->currentIndex() == 1;
  CatalogStore store = DM->store();
  store.server = server;
  store.host = edservidor->text().trimmed();
  store.database = edbanco->text().trimmed();
  store.user = edusuario->text().trimmed();
  store.password = edsenha->text();
  if (!edestacao->text().trimmed().isEmpty()) store.station = edestacao->text().trimmed().left(64);
  if (server) {
    bool ok = false;
    store.port = edportacatalogo->text().trimmed().toInt(&ok);
    if (!ok || store.port < 1 || store.port > 65535)
      throw Error(QStringLiteral("Porta do catálogo inválida: \"%1\" (use um número de 1 a 65535).")
                      .arg(edportacatalogo->text()));
    if (store.host.isEmpty() || store.database.isEmpty() || store.user.isEmpty())
      throw Error(QStringLiteral("Preencha servidor, banco e usuário do catálogo."));
  }
  IniFile ini = systemIni();
  ini.WriteString(kCatalogo, QStringLiteral("driver"),
                  server ? QStringLiteral("postgresql") : QStringLiteral("sqlite"));
  ini.WriteString(kCatalogo, QStringLiteral("servidor"), store.host);
  ini.WriteString(kCatalogo, QStringLiteral("porta"), edportacatalogo->text().trimmed());
  ini.WriteString(kCatalogo, QStringLiteral("banco"), store.database);
  ini.WriteString(kCatalogo, QStringLiteral("usuario"), store.user);
  ini.WriteString(kCatalogo, QStringLiteral("senha"), store.password);
  ini.WriteString(kCatalogo, QStringLiteral("estacao"), edestacao->text().trimmed());
  logAction(QStringLiteral("Catálogo alterado"),
            QStringLiteral("%1; estação %2 (vale no próximo início)")
                .arg(server ? store.describe() : QStringLiteral("arquivo data.db"), store.station));
  QString text = QStringLiteral("Salvo. Vale na próxima vez que o Quorvi iniciar.");
  if (server) {
    // A login that does not work is better found now than at the next start.
    const QString name = QStringLiteral("quorvi-catalog-test");
    {
      QSqlDatabase db = addCatalogConnection(store, name, 0);
      text = db.open() ? QStringLiteral(
                             "Salvo; o servidor respondeu. Vale na próxima vez que o "
                             "Quorvi iniciar.")
                       : QStringLiteral("Salvo, mas o servidor não respondeu: %1")
                             .arg(storeErrorText(db.lastError()).trimmed());
      db.close();
    }
    QSqlDatabase::removeDatabase(name);
  }
  lblcatalogo->setText(text);
}

}  // namespace quorvi
