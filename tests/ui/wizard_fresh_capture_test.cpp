// The setup wizard's dark and reference against the substitute driver, as an
// operator takes them: the lamp on, the light covered, the dark taken, the
// light uncovered, the reference taken. Every connected channel gets its own,
// each holds only light of after the click, whatever the frame averaging and
// however long acquisition was paused before.
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QtTest>
#include <numeric>

#include "driver_session.h"
#include "main_window_fixture.h"
#include "manager/pipe_client.h"
#include "wizard_dialog.h"

using namespace bl;

namespace {

const DeviceList TWO = {{"BLV24A0417", "BL-VIS2048", 0}, {"BLN24B0233", "BL-NIR512", 1}};
// Dark offsets of the simulated VIS and NIR devices (the per-pixel pattern
// averages out).
const std::map<int, double> DARK_OFFSET = {{0, 1000.0}, {1, 1800.0}};
// The slow channel's stall limit here (its 100 ms exposures are shorter).
constexpr double kSilenceMinS = 1.0;

template <class T>
T* c(QObject& o, const char* name) {
  T* x = o.findChild<T*>(name);
  if (!x) qFatal("no widget %s", name);
  return x;
}

double mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

bool wait_for(const std::function<bool()>& ok, int ms = 15000) {
  QElapsedTimer t;
  t.start();
  while (!ok()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

// A frame holding both channels that the manager processed after `before`.
FramePtr next_full_frame(AppManager& m, const FramePtr& before) {
  FramePtr f;
  wait_for([&] {
    f = m.get_latest_frame();
    return f && f != before && f->size() == 2;
  });
  return f;
}

}  // namespace

class WizardFreshCaptureTest : public QObject {
  Q_OBJECT

 private slots:
  void dark_and_reference_hold_every_channel_and_only_later_light_data() {
    QTest::addColumn<bool>("streaming");
    QTest::addColumn<int>("averaging");
    QTest::addColumn<int>("pause_ms");
    // Acquisition stopped (the main window stops it before the wizard), a
    // pause longer than the stall limit of the slow channel.
    const int pause_ms = int(1300 * kSilenceMinS);
    QTest::newRow("paused, no averaging") << false << 1 << pause_ms;
    QTest::newRow("paused, averaging 10") << false << 10 << pause_ms;
    // A stream still running: its exposures begun before the click are left out.
    QTest::newRow("streaming, averaging 10") << true << 10 << 0;
  }

  void dark_and_reference_hold_every_channel_and_only_later_light() {
    QFETCH(bool, streaming);
    QFETCH(int, averaging);
    QFETCH(int, pause_ms);
    test::DriverSession session({"--bench-stdin", "--seed", "11"}, test::quick_timing(kSilenceMinS));
    AppManager& m = session.manager();
    const auto pc = m.pipe_client();
    QVERIFY(wait_for([&] { return pc->connected_channels().size() == 2; }));
    m.set_avg_count(averaging);
    ScriptedPrompter prompter;
    WizardDialog w(nullptr, &prompter);
    w.set_manager(&m);
    // The defaults: the fast silicon channel, the slow InGaAs one.
    w.set_devices(TWO, {{0, 10}, {1, 100}});
    w.findChild<QRadioButton*>("radio_transmittance")->setChecked(true);
    c<QPushButton>(w, "btn_next")->click();
    w.integration_spin("bg", 0)->setValue(10);
    w.integration_spin("bg", 1)->setValue(100);
    pc->set_integration(10, 0);
    pc->set_integration(100, 1);

    // The lamp fills the averaging buffer.
    FramePtr lit;
    if (streaming) {
      m.start_acquisition();
      for (int i = 0; i <= averaging; ++i) lit = next_full_frame(m, lit);
    } else {
      for (int i = 0; i < averaging; ++i) {
        pc->acquire_single();
        lit = next_full_frame(m, lit);
      }
    }
    QVERIFY(lit);
    std::map<int, double> lamp;
    for (const SpecChannel& ch : *lit)
      lamp[ch.channel_id] = mean(ch.intensities) - DARK_OFFSET.at(ch.channel_id);
    QVERIFY2(lamp[0] > 200.0 && lamp[1] > 200.0, "the lamp must be seen on both channels");

    QSignalSpy stalls(&m, &AppManager::channel_silence_changed);
    if (pause_ms > 0) QTest::qWait(pause_ms);  // the operator walks to the bench
    QVERIFY(session.bench("light off") != 0);
    c<QPushButton>(w, "btn_acquire_bg")->click();
    QVERIFY2(prompter.last("warning") == nullptr,
             prompter.last("warning") ? qPrintable(prompter.last("warning")->text) : "");
    QVERIFY2(c<QLabel>(w, "lbl_bg_status")->text().contains("（共 2 个通道）"),
             qPrintable(c<QLabel>(w, "lbl_bg_status")->text()));
    const auto darks = m.dark_spectra();
    QCOMPARE(darks.size(), std::size_t{2});
    for (const auto& [ch, dark] : darks) {
      const double light = mean(dark) - DARK_OFFSET.at(ch);
      QVERIFY2(
          std::fabs(light) < 0.02 * lamp[ch],
          qPrintable(
              QString("CH%1: dark holds %2 counts of a %3-count lamp").arg(ch).arg(light).arg(lamp[ch])));
    }
    QCOMPARE(stalls.count(), 0);

    QVERIFY(session.bench("light on") != 0);
    c<QPushButton>(w, "btn_next")->click();
    w.integration_spin("ref", 0)->setValue(10);
    w.integration_spin("ref", 1)->setValue(100);
    c<QPushButton>(w, "btn_acquire_ref")->click();
    QCOMPARE(w.reference_spectra().size(), std::size_t{2});
    for (const auto& [ch, ref] : w.reference_spectra()) {
      const double light = mean(ref.second) - DARK_OFFSET.at(ch);
      QVERIFY2(std::fabs(light - lamp[ch]) < 0.03 * lamp[ch],
               qPrintable(QString("CH%1: reference holds %2 counts of a %3-count lamp")
                              .arg(ch)
                              .arg(light)
                              .arg(lamp[ch])));
    }
    QCOMPARE(stalls.count(), 0);
    if (streaming) m.stop_acquisition();
  }
};

QTEST_MAIN(WizardFreshCaptureTest)
#include "wizard_fresh_capture_test.moc"
