#pragma once

#include <QDialog>
#include <QTimer>

class QCheckBox;
class QComboBox;
class QProgressBar;
class QSlider;
class TVideoGrabber;

namespace quorvi::media {

// Audio device, input, level, balance and mono of one grabber, with its two meters; every change
// acts at once.
class AudioDeviceDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AudioDeviceDialog(TVideoGrabber* grabber, QWidget* parent = nullptr);

 private:
  void fillInputs();

  TVideoGrabber* g_;
  QComboBox *device_, *input_;
  QSlider *level_, *balance_;
  QCheckBox* mono_;
  QProgressBar *left_, *right_;
  QTimer poll_;
};

}  // namespace quorvi::media
