/*
 * Builds a dialog that edits one grabber's audio source live. The controls are filled from the
 * grabber's getters, then wired so each user change calls the matching setter at once. A 100 ms
 * timer copies the grabber's two channel levels into the left and right bars. Device and input
 * lists arrive as newline-separated text, and choosing a device reloads the inputs for it. There
 * is only a close button, since nothing is held back to apply later.
 */
#include "media_widgets/dialogs/AudioDeviceDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "media/Grabber.h"

namespace quorvi::media {
namespace {

// QString::split on an empty string yields one empty item; this guard returns an empty list
// instead, so a grabber with no devices shows no blank entry, while "A\nB" gives two items.
QStringList lines(const QString& text) {
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QProgressBar* meter(QWidget* parent, const char* name) {
  auto* m = new QProgressBar(parent);
  m->setObjectName(QLatin1String(name));
  m->setRange(0, 100);
  m->setTextVisible(false);
  return m;
}

}  // namespace

AudioDeviceDialog::AudioDeviceDialog(quorvi::media::Grabber* grabber, QWidget* parent)
    : QDialog(parent), g_(grabber) {
  setWindowTitle(QStringLiteral("Dispositivo de áudio"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;

  device_ = new QComboBox(this);
  device_->setObjectName(QStringLiteral("device"));
  device_->addItems(lines(g_->AudioDevices()));
  device_->setCurrentIndex(g_->AudioDevice());
  form->addRow(QStringLiteral("Dispositivo:"), device_);
  input_ = new QComboBox(this);
  input_->setObjectName(QStringLiteral("input"));
  // input_ must already exist here because fillInputs dereferences it.
  fillInputs();
  form->addRow(QStringLiteral("Entrada:"), input_);

  level_ = new QSlider(Qt::Horizontal, this);
  level_->setObjectName(QStringLiteral("level"));
  level_->setRange(0, 65535);
  level_->setPageStep(900);
  // Every control gets its value before the connections further down, so filling the dialog does
  // not write the same values back to the grabber.
  level_->setValue(g_->AudioInputLevel());
  form->addRow(QStringLiteral("Nível:"), level_);
  balance_ = new QSlider(Qt::Horizontal, this);
  balance_->setObjectName(QStringLiteral("balance"));
  balance_->setRange(-32768, 32767);
  balance_->setPageStep(900);
  balance_->setValue(g_->AudioInputBalance());
  form->addRow(QStringLiteral("Balanço:"), balance_);
  mono_ = new QCheckBox(QStringLiteral("Mono"), this);
  mono_->setObjectName(QStringLiteral("mono"));
  mono_->setChecked(g_->AudioInputMono());
  form->addRow(QString(), mono_);

  left_ = meter(this, "left");
  right_ = meter(this, "right");
  form->addRow(QStringLiteral("Esquerdo:"), left_);
  form->addRow(QStringLiteral("Direito:"), right_);
  layout->addLayout(form);

  auto* close = new QDialogButtonBox(this);
  close->addButton(QStringLiteral("Fechar"), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("close"));
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(close);

  // activated fires only on a user choice, not on the clear and setCurrentIndex inside fillInputs,
  // so refilling never calls setAudioInput; the device is set first so the input list read back
  // belongs to the new device.
  connect(device_, &QComboBox::activated, this, [this](int i) {
    g_->setAudioDevice(i);
    fillInputs();
  });
  connect(input_, &QComboBox::activated, this, [this](int i) { g_->setAudioInput(i); });
  connect(level_, &QSlider::valueChanged, g_, &quorvi::media::Grabber::setAudioInputLevel);
  connect(balance_, &QSlider::valueChanged, g_, &quorvi::media::Grabber::setAudioInputBalance);
  connect(mono_, &QCheckBox::toggled, g_, &quorvi::media::Grabber::setAudioInputMono);

  poll_.setInterval(100);
  connect(&poll_, &QTimer::timeout, this, [this] {
    // Levels are scaled by 100 and rounded for the 0 to 100 bars, so 0.427 shows as 43.
    left_->setValue(qRound(g_->AudioLevel(0) * 100));
    right_->setValue(qRound(g_->AudioLevel(1) * 100));
  });
  poll_.start();
}

void AudioDeviceDialog::fillInputs() {
  input_->clear();
  input_->addItems(lines(g_->AudioInputs()));
  input_->setCurrentIndex(g_->AudioInput());
}

}  // namespace quorvi::media
