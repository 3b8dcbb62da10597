#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
namespace quorvi::media {
class Grabber;
}

namespace quorvi::media {

// Channel, tuner input, signal and channel scan of one grabber; every change acts at once.
class TunerDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TunerDialog(quorvi::media::Grabber* grabber, QWidget* parent = nullptr);

 private:
  void refresh();
  void showScanning(bool running);

  quorvi::media::Grabber* g_;
  QSpinBox* channel_;
  QRadioButton *cable_, *antenna_;
  QProgressBar* signal_;
  QLabel* frequency_;
  QPushButton *scanStart_, *scanStop_;
  QListWidget* found_;
  QTimer poll_;
};

}  // namespace quorvi::media
