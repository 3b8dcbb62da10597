// Channel plans of system M: spot checks against the published carriers, and the plan's shape.
#include <QSet>
#include <QTest>

#include "core/tvfrequencies.h"

using namespace quorvi;

class TstTvFrequencies : public QObject {
  Q_OBJECT
 private slots:
  void carriers_data();
  void carriers();
  void everyChannelHasItsOwnCarrier_data();
  void everyChannelHasItsOwnCarrier();
};

void TstTvFrequencies::carriers_data() {
  QTest::addColumn<bool>("cable");
  QTest::addColumn<int>("channel");
  QTest::addColumn<int>("country");
  QTest::addColumn<int>("kHz");
  // Broadcast: VHF low with the 72-76 MHz gap before channel 5, VHF high, UHF 14-69.
  QTest::newRow("air 2") << false << 2 << 55 << 55250;
  QTest::newRow("air 4") << false << 4 << 55 << 67250;
  QTest::newRow("air 5") << false << 5 << 55 << 77250;
  QTest::newRow("air 6") << false << 6 << 55 << 83250;
  QTest::newRow("air 7") << false << 7 << 55 << 175250;
  QTest::newRow("air 13") << false << 13 << 55 << 211250;
  QTest::newRow("air 14") << false << 14 << 55 << 471250;
  QTest::newRow("air 69") << false << 69 << 55 << 801250;
  QTest::newRow("air 1 does not exist") << false << 1 << 55 << 0;
  QTest::newRow("air 70 does not exist") << false << 70 << 55 << 0;
  // Standard cable plan.
  QTest::newRow("cable 1") << true << 1 << 55 << 73250;
  QTest::newRow("cable 2") << true << 2 << 55 << 55250;
  QTest::newRow("cable 13") << true << 13 << 55 << 211250;
  QTest::newRow("cable 14 (A)") << true << 14 << 55 << 121250;
  QTest::newRow("cable 22 (I)") << true << 22 << 55 << 169250;
  QTest::newRow("cable 23 (J)") << true << 23 << 55 << 217250;
  QTest::newRow("cable 37") << true << 37 << 55 << 301250;
  QTest::newRow("cable 94") << true << 94 << 55 << 643250;
  QTest::newRow("cable 95 (A-5)") << true << 95 << 55 << 91250;
  QTest::newRow("cable 99 (A-1)") << true << 99 << 55 << 115250;
  QTest::newRow("cable 100") << true << 100 << 55 << 649250;
  QTest::newRow("cable 125") << true << 125 << 55 << 799250;
  QTest::newRow("cable 158") << true << 158 << 55 << 997250;
  QTest::newRow("cable 159 does not exist") << true << 159 << 55 << 0;
  QTest::newRow("cable 0 does not exist") << true << 0 << 55 << 0;
  // A country code never set takes Brazil's plan; a country without a known plan gets none.
  QTest::newRow("unset country") << false << 7 << 0 << 175250;
  QTest::newRow("unknown country") << false << 7 << 49 << 0;
}

void TstTvFrequencies::carriers() {
  QFETCH(bool, cable);
  QFETCH(int, channel);
  QFETCH(int, country);
  QFETCH(int, kHz);
  QCOMPARE(tvVideoCarrierKHz(channel, cable ? TvBand::Cable : TvBand::Broadcast, country), kHz);
}

void TstTvFrequencies::everyChannelHasItsOwnCarrier_data() {
  QTest::addColumn<bool>("cable");
  QTest::newRow("broadcast") << false;
  QTest::newRow("cable") << true;
}

void TstTvFrequencies::everyChannelHasItsOwnCarrier() {
  QFETCH(bool, cable);
  const TvBand band = cable ? TvBand::Cable : TvBand::Broadcast;
  const TvChannelRange r = tvChannelRange(band);
  QSet<int> seen;
  for (int c = r.first; c <= r.last; ++c) {
    const int kHz = tvVideoCarrierKHz(c, band);
    QVERIFY2(kHz > 0, qPrintable(QString::number(c)));
    // Video carriers sit 1.25 MHz above a channel edge on a 250 kHz grid, never shared.
    QVERIFY2(kHz % 250 == 0 && !seen.contains(kHz), qPrintable(QString::number(c)));
    seen.insert(kHz);
  }
  QCOMPARE(tvVideoCarrierKHz(r.first - 1, band), 0);
  QCOMPARE(tvVideoCarrierKHz(r.last + 1, band), 0);
}

QTEST_APPLESS_MAIN(TstTvFrequencies)
#include "tst_tvfrequencies.moc"
