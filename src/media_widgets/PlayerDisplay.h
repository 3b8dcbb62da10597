#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

class QWidget;

namespace quorvi::media {

class ClipPlayer;
class PlayerView;

// Shows a clip player's pictures: in a view filling a host widget and, on demand, on a
// full-screen window. Tells the player the size to convert its pictures to.
class PlayerDisplay final : public QObject {
  Q_OBJECT
 public:
  explicit PlayerDisplay(ClipPlayer* player, QObject* parent = nullptr);
  ~PlayerDisplay() override;

  // The picture fills host (the player's widget); nullptr detaches it.
  void setHost(QWidget* host);
  void setFullScreen(bool on);
  bool isFullScreen() const { return fullView_ != nullptr; }

 signals:
  void fullScreenChanged(bool on);  // also when the full-screen window is left with Esc

 private:
  PlayerView* activeView() const;
  void updateTarget();

  ClipPlayer* player_;
  QPointer<PlayerView> view_;
  std::unique_ptr<PlayerView> fullView_;
};

}  // namespace quorvi::media
