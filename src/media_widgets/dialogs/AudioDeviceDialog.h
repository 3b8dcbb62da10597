#pragma once

#include <QDialog>
#include <QTimer>

class QCheckBox;
class QComboBox;
class QProgressBar;
class QSlider;
namespace quorvi::media {
class Grabber;
}

namespace quorvi::media {

// Audio device, input, level, balance and mono of one grabber, with its two meters; every change
// acts at once.
class AudioDeviceDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AudioDeviceDialog(quorvi::media::Grabber* grabber, QWidget* parent = nullptr);

 private:
  void fillInputs();

  quorvi::media::Grabber* g_;
  QComboBox *device_, *input_;
  QSlider *level_, *balance_;
  QCheckBox* mono_;
  QProgressBar *left_, *right_;
  QTimer poll_;
};

}  // namespace quorvi::media
