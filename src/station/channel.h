#pragma once

#include <QList>
#include <QString>

#include "core/channelprofile.h"
#include "station/ledgerrows.h"

namespace quorvi {

class Station;
namespace media {
class Grabber;
}

// A network source as SETUP offers it. Empty when the address can be recorded; else why not,
// in Portuguese.
QString networkAddressProblem(const QString& address);
// The address as messages and the operations log show it: without an SRT passphrase.
QString networkAddressShown(const QString& address);
// A programme of the engine's network stream, as its list offers it.
struct ProgrammeChoice {
  QString id;     // the service id, as the profile keeps it
  QString label;  // "id — name (provider)"
};
QList<ProgrammeChoice> programmeChoices(const media::Grabber& engine);

// The channel in use: its profile applied to the recorder, and what the run keeps of it (the
// current section, the recording folder, the segment length, the name on the rows, the
// retention count). The steps are the recorder's half of reading the settings, in their order;
// a window runs them interleaved with its own controls, a station without one runs apply().
class Channel {
 public:
  explicit Channel(Station& station) : station_(station) {}

  QString canal_atual() const { return canal_atual_; }
  QString caminho_gravacao() const { return caminho_gravacao_; }
  int duracao_segmento() const { return duracao_segmento_; }
  QString dias_exclusao() const { return dias_exclusao_; }
  QString descritor() const { return descritor_; }  // as the REC tab shows it
  // What the rows and the log say of it.
  RowChannel rowChannel() const { return {canal_atual_, descritor_.trimmed()}; }
  // Its name, or its section when it has none.
  QString name() const;
  // The recording folders of all four profiles, for the recovery at start.
  QStringList recordingRoots() const;

  // Step by step, in this order:
  ChannelProfile read();  // canal_atual from [CANAL], then its profile
  void applySources(const ChannelProfile& p);
  void setDescritor(const QString& text) { descritor_ = text; }
  void applyPicture(const ChannelProfile& p);
  void applyOverlay(const ChannelProfile& p);
  void applyFolder(const ChannelProfile& p);
  void applySegmentLength(const ChannelProfile& p);  // raises ConvertError: no whole number
  void applyFormat(const ChannelProfile& p);
  void applyFileNaming(int index);  // 0 Contador, 1 Data_Time, 2 Sequencial; else unchanged
  void applyStreaming(const ChannelProfile& p);
  void readRetentionDays();  // [DELETAR] dias
  void applyQuality(const ChannelProfile& p);
  // All of them.
  ChannelProfile apply();

  // Makes `channel` (1..4) the current one in system.ini, as the SETUP tab's "Salvar" does.
  void makeCurrent(int channel);

 private:
  Station& station_;
  QString canal_atual_;
  QString caminho_gravacao_;
  int duracao_segmento_ = 0;
  QString dias_exclusao_;
  QString descritor_;
};

}  // namespace quorvi
