/*
 * Builds a dialog that tunes one grabber live: channel, cable or antenna input, and a channel
 * scan. Each user change calls the grabber at once and re-reads signal and frequency. A 250 ms
 * timer keeps that reading current, and the grabber's scan signals fill the found list and
 * re-enable Start when the scan ends. Activating a found channel goes through the channel box, so
 * it tunes just like typing the number.
 */
#include "media_widgets/dialogs/TunerDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "media/Grabber.h"

namespace quorvi::media {

TunerDialog::TunerDialog(quorvi::media::Grabber* grabber, QWidget* parent)
    : QDialog(parent), g_(grabber) {
  setWindowTitle(QStringLiteral("Sintonizador de TV"));
  auto* layout = new QVBoxLayout(this);

  auto* form = new QFormLayout;
  channel_ = new QSpinBox(this);
  channel_->setObjectName(QStringLiteral("channel"));
  channel_->setRange(1, 200);
  // This is set before the valueChanged connection, so opening the dialog does not retune; a
  // channel outside 1 to 200 is shown clamped but is left as it is in the grabber.
  channel_->setValue(g_->TVChannel());
  form->addRow(QStringLiteral("Canal:"), channel_);

  auto* input = new QWidget(this);
  auto* inputRow = new QHBoxLayout(input);
  inputRow->setContentsMargins(0, 0, 0, 0);
  cable_ = new QRadioButton(QStringLiteral("Cabo"), input);
  cable_->setObjectName(QStringLiteral("cable"));
  antenna_ = new QRadioButton(QStringLiteral("Antena"), input);
  antenna_->setObjectName(QStringLiteral("antenna"));
  (g_->TVTunerInputType() == ti_TunerInputAntenna ? antenna_ : cable_)->setChecked(true);
  inputRow->addWidget(cable_);
  inputRow->addWidget(antenna_);
  form->addRow(QStringLiteral("Entrada:"), input);

  signal_ = new QProgressBar(this);
  signal_->setObjectName(QStringLiteral("signal"));
  signal_->setRange(0, 100);
  form->addRow(QStringLiteral("Sinal:"), signal_);
  frequency_ = new QLabel(this);
  frequency_->setObjectName(QStringLiteral("frequency"));
  form->addRow(QStringLiteral("Frequência:"), frequency_);
  layout->addLayout(form);

  auto* scan = new QGroupBox(QStringLiteral("Busca de canais"), this);
  auto* scanLayout = new QVBoxLayout(scan);
  auto* buttons = new QHBoxLayout;
  scanStart_ = new QPushButton(QStringLiteral("Iniciar"), scan);
  scanStart_->setObjectName(QStringLiteral("scanStart"));
  scanStop_ = new QPushButton(QStringLiteral("Parar"), scan);
  scanStop_->setObjectName(QStringLiteral("scanStop"));
  buttons->addWidget(scanStart_);
  buttons->addWidget(scanStop_);
  scanLayout->addLayout(buttons);
  scanLayout->addWidget(new QLabel(QStringLiteral("Canais encontrados:"), scan));
  found_ = new QListWidget(scan);
  found_->setObjectName(QStringLiteral("found"));
  for (int c : g_->TVAutoScanChannels()) found_->addItem(QString::number(c));
  scanLayout->addWidget(found_);
  layout->addWidget(scan);

  auto* close = new QDialogButtonBox(this);
  close->addButton(QStringLiteral("Fechar"), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("close"));
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(close);

  connect(channel_, &QSpinBox::valueChanged, this, [this](int c) {
    g_->setTVChannel(c);
    refresh();
  });
  // Only cable_ is watched: the two buttons share a parent and so exclude each other, and
  // switching either way toggles cable_ exactly once.
  connect(cable_, &QRadioButton::toggled, this, [this](bool on) {
    g_->setTVTunerInputType(on ? ti_TunerInputCable : ti_TunerInputAntenna);
    refresh();
  });
  connect(scanStart_, &QPushButton::clicked, this, [this] {
    found_->clear();
    // The list is cleared first so only this scan's finds appear; if the scan fails to start, the
    // false result leaves Start enabled and Stop disabled.
    showScanning(g_->TVStartAutoScan());
  });
  connect(scanStop_, &QPushButton::clicked, this, [this] { g_->TVStopAutoScan(); });
  connect(g_, &quorvi::media::Grabber::OnTVAutoScanProgress, this, [this](int c, bool station) {
    if (station) found_->addItem(QString::number(c));
  });
  connect(g_, &quorvi::media::Grabber::OnTVAutoScanCompleted, this,
          [this] { showScanning(false); });
  // setValue fires valueChanged, so activating an item tunes that channel through the channel
  // handler above.
  connect(found_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { channel_->setValue(item->text().toInt()); });

  poll_.setInterval(250);
  connect(&poll_, &QTimer::timeout, this, &TunerDialog::refresh);
  poll_.start();
  // Matches the buttons to a scan that was already running when the dialog opened.
  showScanning(g_->TVAutoScanRunning());
  refresh();
}

void TunerDialog::refresh() {
  signal_->setValue(g_->TVSignalStrength());
  // 181250 kHz shows as 181.25 MHz with locale separators; zero or less means the channel lies
  // outside the channel plan.
  const int kHz = g_->TVFrequencyKHz();
  frequency_->setText(kHz > 0 ? QStringLiteral("%L1 MHz").arg(kHz / 1000.0, 0, 'f', 2)
                              : QStringLiteral("fora do plano de canais"));
}

void TunerDialog::showScanning(bool running) {
  scanStart_->setEnabled(!running);
  scanStop_->setEnabled(running);
}

}  // namespace quorvi::media
