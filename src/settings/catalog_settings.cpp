// The SETUP tab's catalog box: where the catalog lives ([CATALOGO] of system.ini). The program
// opens its catalog at start, so a change counts from the next start.
#include <QSqlDatabase>
#include <QSqlError>

#include "core/catalogschema.h"
#include "core/catalogstore.h"
#include "core/error.h"
#include "core/inifile.h"
#include "settings/setup_tab.h"
#include "station/station.h"
#include "ui_setup_tab.h"

namespace quorvi {

namespace {
// This section name is shared by every read and write below.
const QString kCatalogo = QStringLiteral("CATALOGO");
}

void SetupTab::lecatalogo() {
  const IniFile ini = station_.settings();
  auto read = [&](const char* key, const QString& fallback = {}) {
    return ini.ReadString(kCatalogo, QString::fromLatin1(key), fallback);
  };
  const QString driver = read("driver").trimmed().toLower();
  // Any driver beginning with postgres selects the server entry (index 1), while anything else,
  // empty included, selects the file; for example " PostgreSQL " trims and lowers to "postgresql"
  // and gives 1.
  ui_->cbcatalogo->setCurrentIndex(driver.startsWith(QLatin1String("postgres")) ? 1 : 0);
  ui_->edservidor->setText(read("servidor", QStringLiteral("localhost")));
  ui_->edportacatalogo->setText(read("porta", QStringLiteral("5432")));
  ui_->edbanco->setText(read("banco", QStringLiteral("quorvi")));
  ui_->edusuario->setText(read("usuario", QStringLiteral("quorvi")));
  ui_->edsenha->setText(read("senha"));
  ui_->edestacao->setText(read("estacao"));
  // The placeholder shows the station name in use, which saving keeps when this field is left
  // empty.
  ui_->edestacao->setPlaceholderText(station_.store().station);
  // This runs last so the server fields' enabled state matches the loaded driver.
  cbcatalogoChange();
}

void SetupTab::cbcatalogoChange() {
  const bool server = ui_->cbcatalogo->currentIndex() == 1;
  // Only the server fields follow the choice; the station field stays enabled in both modes.
  for (QWidget* w : std::initializer_list<QWidget*>{ui_->edservidor, ui_->edportacatalogo,
                                                    ui_->edbanco, ui_->edusuario, ui_->edsenha})
    w->setEnabled(server);
}

void SetupTab::btsalvarcatalogoClick() {
  const bool server = ui_->cbcatalogo->currentIndex() == 1;
  // Saving starts from a copy of the catalog settings in use, and the station stays as it is
  // unless a name was typed.
  CatalogStore store = station_.store();
  store.server = server;
  store.host = ui_->edservidor->text().trimmed();
  store.database = ui_->edbanco->text().trimmed();
  store.user = ui_->edusuario->text().trimmed();
  store.password = ui_->edsenha->text();
  if (!ui_->edestacao->text().trimmed().isEmpty()) store.station = ui_->edestacao->text().trimmed();
  // Each check throws before anything is written, so a rejected entry leaves system.ini unchanged;
  // the file catalog is not checked at all.
  if (server) {
    // Whole or not at all: a cut name could be another station's.
    if (store.station.size() > kStationNameMax)
      throw Error(QStringLiteral("Nome da estação longo demais (%1 caracteres; o máximo é %2): "
                                 "[CATALOGO] estacao não foi alterado.")
                      .arg(store.station.size())
                      .arg(kStationNameMax));
    bool ok = false;
    store.port = ui_->edportacatalogo->text().trimmed().toInt(&ok);
    // "80a" fails to convert, and "0" or "70000" is out of range; both cases throw.
    if (!ok || store.port < 1 || store.port > 65535)
      throw Error(QStringLiteral("Porta do catálogo inválida: \"%1\" (use um número de 1 a 65535).")
                      .arg(ui_->edportacatalogo->text()));
    if (store.host.isEmpty() || store.database.isEmpty() || store.user.isEmpty())
      throw Error(QStringLiteral("Preencha servidor, banco e usuário do catálogo."));
  }
  // Every key is written in both modes, so lecatalogo reads the server fields back even after a
  // switch to the file; porta and estacao keep the text as typed, and estacao is written empty
  // when left blank.
  IniFile ini = station_.settings();
  ini.WriteString(kCatalogo, QStringLiteral("driver"),
                  server ? QStringLiteral("postgresql") : QStringLiteral("sqlite"));
  ini.WriteString(kCatalogo, QStringLiteral("servidor"), store.host);
  ini.WriteString(kCatalogo, QStringLiteral("porta"), ui_->edportacatalogo->text().trimmed());
  ini.WriteString(kCatalogo, QStringLiteral("banco"), store.database);
  ini.WriteString(kCatalogo, QStringLiteral("usuario"), store.user);
  ini.WriteString(kCatalogo, QStringLiteral("senha"), store.password);
  ini.WriteString(kCatalogo, QStringLiteral("estacao"), ui_->edestacao->text().trimmed());
  station_.log(
      QStringLiteral("Catálogo alterado"),
      QStringLiteral("%1; estação %2 (vale no próximo início)")
          .arg(server ? store.describe() : QStringLiteral("arquivo data.db"), store.station));
  QString text = QStringLiteral("Salvo. Vale na próxima vez que o Quorvi iniciar.");
  if (server) {
    // A login that does not work is better found now than at the next start.
    const QString name = QStringLiteral("quorvi-catalog-test");
    {
      // The handle lives only inside this block, so it is gone before removeDatabase, which Qt
      // needs in order to drop the named connection.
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
  // The label shows the outcome, and a failed server test does not undo the save.
  ui_->lblcatalogo->setText(text);
}

}  // namespace quorvi
