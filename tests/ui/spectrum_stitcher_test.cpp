// Widget tests of the stitcher dialog under the offscreen platform: presets,
// refusals, a run on a synthetic lamp pair checked against brightlane-cli,
// the export and its failures.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <deque>

#include "cli/cli_runner.h"
#include "prompter.h"
#include "spectrum_ops/spectrum_fitting_module.h"
#include "spectrum_ops/spectrum_io.h"
#include "spectrum_stitcher.h"

using namespace bl;

namespace {

// Checks the stitcher dialog by setting and clicking its named child widgets, then reading its
// accessors, log and message boxes. The prompter below is passed in place of real boxes: it
// records what would be shown and answers the save chooser from a queue, so no test waits for a
// user. make() clears that record and builds a dialog, with or without the synthetic lamp pair.
// The tests share the prompter and one temporary folder, so queued paths and written files outlast
// the test that made them.
class ScriptedPrompter : public Prompter {
 public:
  struct Box {
    QString kind, title, text;
  };
  std::vector<Box> boxes;
  // Answers for save_file, used from the front. An empty queue returns an empty path, which is how
  // a test plays a cancelled chooser. make() leaves the queue alone, so a test should queue no
  // more paths than it uses.
  std::deque<QString> save_paths;
  void information(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"info", t, x}); }
  void warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
  void critical(QWidget*, const QString& t, const QString& x) override {
    boxes.push_back({"critical", t, x});
  }
  QString save_file(QWidget*, const QString& t, const QString& filter, const FileStart&) override {
    // The filter is kept as the box text, so a test can check it through last(). Recording comes
    // before the queue is looked at, so a cancelled chooser counts as a box too.
    boxes.push_back({"save_file", t, filter});
    if (save_paths.empty()) return {};
    QString p = save_paths.front();
    save_paths.pop_front();
    return p;
  }
  Box last() const { return boxes.empty() ? Box{} : boxes.back(); }
};

template <class T>
T* child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(name);
  // A missing name or a wrong widget type gives null here. Stopping at once names the widget,
  // where going on would crash on the null pointer.
  if (!c) qFatal("stitcher form has no %s", name);
  return c;
}

// A 3000 K lamp seen by a VIS and an NIR detector whose levels differ by 10 %.
StitchChannel lamp(double from, double to, int n, double gain) {
  StitchChannel ch;
  for (int i = 0; i < n; ++i) {
    // Dividing by n - 1 puts a point on both ends: 2048 points from 200 to 1100 nm are 900 / 2047
    // = 0.44 nm apart. n must be at least 2, as a single point would divide zero by zero.
    const double w = from + (to - from) * i / (n - 1);
    ch.wavelengths.push_back(w);
    // The model gets the wavelength in micrometres (1000 nm becomes 1.0) and 14388 / 3000 = 4.796
    // for the lamp. gain scales the level alone, so both channels keep the shape of one lamp.
    ch.intensities.push_back(planck_model(w * 1e-3, 380.0, 14388.0 / 3000.0) * gain);
  }
  return ch;
}

// split keeps empty parts, so an empty log gives one empty string and back() is valid on the
// result.
QStringList log_lines(SpectrumStitcherDialog& d) {
  return child<QPlainTextEdit>(&d, "txt_log")->toPlainText().split('\n');
}

QString save(const StitchChannel& ch, const QString& path) {
  SpectrumData s;
  s.wavelengths = ch.wavelengths;
  s.intensities = ch.intensities;
  s.data_type = "irradiance";
  s.y_unit = "Irradiance [μW/cm²/nm]";
  save_csv(path.toStdString(), {s});
  return path;
}

}  // namespace

class SpectrumStitcherTest : public QObject {
  Q_OBJECT

  QTemporaryDir tmp_;
  ScriptedPrompter prompter_;

  std::unique_ptr<SpectrumStitcherDialog> make(bool with_channels) {
    // Boxes of an earlier test or data row must not count, since some tests check that none was
    // shown.
    prompter_.boxes.clear();
    if (!with_channels)
      return std::make_unique<SpectrumStitcherDialog>(std::nullopt, std::nullopt, nullptr, &prompter_);
    // The channels share 900 to 1100 nm. The NIR gain of 1 / 1.1 = 0.909 leaves VIS 1.1 times as
    // high there, a step the stitching has to scale away.
    return std::make_unique<SpectrumStitcherDialog>(lamp(200, 1100, 2048, 1.0),
                                                    lamp(900, 1700, 512, 1.0 / 1.1), nullptr, &prompter_);
  }

 private slots:
  void initTestCase() { QVERIFY(tmp_.isValid()); }

  void presetsFillSmoothingAndBlendOnly_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("source");
    QTest::addColumn<double>("strength");
    QTest::addColumn<double>("blend");
    QTest::newRow("auto") << 0 << "auto" << 1.2 << 24.0;
    QTest::newRow("mercury") << 1 << "mercury" << 0.9 << 14.0;
    QTest::newRow("laser") << 2 << "laser" << 0.75 << 10.0;
    QTest::newRow("led") << 3 << "led" << 1.1 << 20.0;
    QTest::newRow("continuous") << 4 << "continuous" << 1.35 << 28.0;
    QTest::newRow("xenon") << 5 << "xenon" << 1.05 << 18.0;
  }
  void presetsFillSmoothingAndBlendOnly() {
    QFETCH(int, index);
    QFETCH(QString, source);
    QFETCH(double, strength);
    QFETCH(double, blend);
    auto d = make(false);
    child<QDoubleSpinBox>(d.get(), "spin_overlap_min")->setValue(990);
    child<QDoubleSpinBox>(d.get(), "spin_output_step")->setValue(2.5);
    child<QCheckBox>(d.get(), "chk_exclude_water")->setChecked(false);
    auto* combo = child<QComboBox>(d.get(), "combo_light_source");
    combo->setCurrentIndex(index == 0 ? 5 : 0);  // from another preset, so the change fires
    combo->setCurrentIndex(index);
    QCOMPARE(child<QDoubleSpinBox>(d.get(), "spin_smooth_strength")->value(), strength);
    QCOMPARE(child<QDoubleSpinBox>(d.get(), "spin_blend_width")->value(), blend);
    const StitchConfig c = d->current_config();
    QCOMPARE(QString::fromStdString(c.source_type), source);
    QCOMPARE(c.overlap_min_nm, 990.0);
    QCOMPARE(c.output_step_nm, 2.5);
    QVERIFY(!c.exclude_water_abs);
    QVERIFY(c.use_lamp_shape_ref);
    // The presets have indexes 0 to 5, so 6 has none. -1 is what a combo box reports with nothing
    // selected, and it falls back to auto.
    QVERIFY(!SpectrumStitcherDialog::preset(6));
    QCOMPARE(SpectrumStitcherDialog::source_type_for(-1), std::string("auto"));
  }

  void withoutChannelsItOnlyPreviews() {
    auto d = make(false);
    QVERIFY(!child<QPushButton>(d.get(), "btn_run")->isEnabled());
    QVERIFY(!child<QPushButton>(d.get(), "btn_export")->isEnabled());
    QCOMPARE(log_lines(*d), QStringList({"提示：未传入双波段数据，拼谱按钮已禁用。",
                                         "（可在此处调整参数预览，实际拼谱需由主程序传入通道数据）"}));
    // The overlap is checked before the channels are looked at.
    child<QDoubleSpinBox>(d.get(), "spin_overlap_min")->setValue(1100);
    child<QDoubleSpinBox>(d.get(), "spin_overlap_max")->setValue(980);
    // Called directly because the run button is disabled, and click() does nothing on a disabled
    // button. With 1100 as start and 980 as end the first refusal is due.
    d->_run_stitch();
    QCOMPARE(prompter_.last().title, QString("参数错误"));
    QCOMPARE(prompter_.last().text, QString("重叠区起始波长必须小于结束波长。"));
    // 1100 to 1150 is a valid overlap, so this run gets past the first check and stops at the
    // missing channels.
    child<QDoubleSpinBox>(d.get(), "spin_overlap_max")->setValue(1150);
    d->_run_stitch();
    QCOMPARE(prompter_.last().title, QString("数据缺失"));
    QCOMPARE(prompter_.last().text,
             QString("未检测到双波段数据，无法拼谱。\n请先采集 VIS 和 NIR 通道数据。"));
    QVERIFY(!d->result_wl());
  }

  void qualityGrades() {
    // 85.0 must grade as A and 70.0 as B, while 69.9 already falls to C. Text and colour come from
    // separate functions, so both are checked at the same totals.
    QCOMPARE(SpectrumStitcherDialog::quality_total_text(85.0), QString("85.0（A级）"));
    QCOMPARE(SpectrumStitcherDialog::quality_total_style(85.0),
             QString("font-weight: bold; color: #3CB371;"));
    QCOMPARE(SpectrumStitcherDialog::quality_total_text(70.0), QString("70.0（B级）"));
    QCOMPARE(SpectrumStitcherDialog::quality_total_style(70.0),
             QString("font-weight: bold; color: #E8A000;"));
    QCOMPARE(SpectrumStitcherDialog::quality_total_text(69.9), QString("69.9（C级，建议调参）"));
    QCOMPARE(SpectrumStitcherDialog::quality_total_style(69.9),
             QString("font-weight: bold; color: #E84040;"));
  }

  void runMatchesTheCommandLine() {
    auto d = make(true);
    QVERIFY(child<QPushButton>(d.get(), "btn_run")->isEnabled());
    child<QPushButton>(d.get(), "btn_run")->click();
    QVERIFY2(prompter_.boxes.empty(), qPrintable(prompter_.last().text));
    QVERIFY(d->quality() && d->result_wl() && d->result_irr());
    const QualityScore& q = *d->quality();
    QVERIFY2(q.grade() == "A" || q.grade() == "B", q.grade().c_str());
    QVERIFY(child<QPushButton>(d.get(), "btn_export")->isEnabled());
    QCOMPARE(child<QLabel>(d.get(), "lbl_quality_total")->text(),
             SpectrumStitcherDialog::quality_total_text(q.quality_total));
    QCOMPARE(child<QLabel>(d.get(), "lbl_quality_peak_fidelity")->text(),
             QString::number(q.quality_peak_fidelity, 'f', 1));
    const QStringList log = log_lines(*d);
    QCOMPARE(log.at(log.size() - 3), QString("开始拼谱…"));
    // 1.2 and 24.0 are the values of the auto preset, which the dialog is expected to start with.
    QCOMPARE(log.at(log.size() - 2), QString("参数：平滑=1.2  混合宽度=24.0nm"));
    QCOMPARE(log.back(), QString("拼谱完成。综合评分：%1  数据点数：%2")
                             .arg(q.quality_total, 0, 'f', 1)
                             .arg(d->result_wl()->size()));

    // The same channels through the command line, with the lamp-shape
    // reference the dialog uses.
    const QString vis = save(*d->vis_channel(), tmp_.filePath("vis.csv"));
    const QString nir = save(*d->nir_channel(), tmp_.filePath("nir.csv"));
    // --source auto matches the untouched combo box of the dialog. Any other option left out here
    // must have the same default on both sides, or the scores below drift apart.
    const auto cli = bl::test::run_cli({"stitch", vis, nir, "--lamp-shape-ref", "--source", "auto"});
    QVERIFY2(cli.code == 0, cli.err.c_str());
    const Json j = cli.json();
    // QCOMPARE allows doubles a relative difference of about 1e-12, so the detour of the channels
    // through CSV files may cost the last digits.
    QCOMPARE(j["quality_total"].get<double>(), q.quality_total);
    QCOMPARE(j["quality_continuity"].get<double>(), q.quality_continuity);
    QCOMPARE(j["quality_smoothness"].get<double>(), q.quality_smoothness);
    QCOMPARE(j["scale_factor"].get<double>(), q.scale_factor);
    QCOMPARE(QString::fromStdString(j["stitch_method"].get<std::string>()),
             QString::fromStdString(q.stitch_method));
    QCOMPARE(j["points"].get<size_t>(), d->result_wl()->size());
  }

  void exportWritesTwoColumnsThatLoadBack() {
    auto d = make(true);
    child<QPushButton>(d.get(), "btn_run")->click();
    prompter_.save_paths = {tmp_.filePath("joined")};  // ".csv" is added
    child<QPushButton>(d.get(), "btn_export")->click();
    QCOMPARE(prompter_.last().title, QString("导出拼谱结果"));
    QCOMPARE(prompter_.last().text, QString("谱线文件 (*.csv);;所有文件 (*)"));
    QCOMPARE(log_lines(*d).back(), QString("已导出：joined.csv"));
    QFile f(tmp_.filePath("joined.csv"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines[0], QByteArray("wavelength_nm,irradiance"));
    // 18 decimals in exponent form are 19 significant digits, more than the 17 a double needs to
    // read back unchanged, which the comparison of point 100 relies on.
    QVERIFY(lines[1].startsWith(QByteArray::number(d->result_wl()->front(), 'e', 18) + ','));
    QCOMPARE(lines.size(), qsizetype(d->result_wl()->size() + 2));  // the last line ends too
    const auto back = load_csv(tmp_.filePath("joined.csv").toStdString());
    QCOMPARE(back.size(), size_t(1));
    QCOMPARE(back[0].data_type, std::string("count"));
    QCOMPARE(back[0].wavelengths.size(), d->result_wl()->size());
    QCOMPARE(back[0].intensities[100], (*d->result_irr())[100]);

    // 200.0 shows the exact number format; a NaN is written as nan and keeps its row.
    QCOMPARE(SpectrumStitcherDialog::export_text({200.0}, {std::nan("")}),
             QByteArray("wavelength_nm,irradiance\n2.000000000000000000e+02,nan\n"));
  }

  void failedExportsLeaveNoFile() {
    auto d = make(true);
    child<QPushButton>(d.get(), "btn_run")->click();
    const QString missing_dir = tmp_.filePath("no/such/folder/out.csv");
    prompter_.save_paths = {missing_dir};
    child<QPushButton>(d.get(), "btn_export")->click();
    QCOMPARE(prompter_.last().kind, QString("critical"));
    QCOMPARE(prompter_.last().title, QString("导出失败"));
    QVERIFY(prompter_.last().text.startsWith("导出时出错：\n"));
    QVERIFY(!QFile::exists(missing_dir));
    // A target that cannot be replaced keeps what it was, with no stray file beside it.
    QVERIFY(QDir(tmp_.path()).mkpath("taken.csv"));
    prompter_.save_paths = {tmp_.filePath("taken.csv")};
    child<QPushButton>(d.get(), "btn_export")->click();
    QCOMPARE(prompter_.last().title, QString("导出失败"));
    QVERIFY(QFileInfo(tmp_.filePath("taken.csv")).isDir());
    // Cancelling the chooser does nothing.
    const size_t boxes = prompter_.boxes.size();
    child<QPushButton>(d.get(), "btn_export")->click();
    QCOMPARE(prompter_.boxes.size(), boxes + 1);  // the chooser only
  }

  void failedRunKeepsEarlierResults() {
    auto d = make(true);
    child<QPushButton>(d.get(), "btn_run")->click();
    // A copy, because the accessor would show the new result if the failed run replaced it.
    const auto before = *d->result_wl();
    // setValue clamps to the range of the spin box, so the minimum has to drop first for 0.0 to
    // get through.
    child<QDoubleSpinBox>(d.get(), "spin_output_step")->setMinimum(0.0);
    child<QDoubleSpinBox>(d.get(), "spin_output_step")->setValue(0.0);  // no grid with a zero step
    child<QPushButton>(d.get(), "btn_run")->click();
    QCOMPARE(prompter_.last().kind, QString("critical"));
    QCOMPARE(prompter_.last().title, QString("拼谱失败"));
    QVERIFY(prompter_.last().text.startsWith("执行拼谱时出错：\n"));
    QVERIFY(log_lines(*d).back().startsWith("拼谱失败："));
    QCOMPARE(*d->result_wl(), before);
    QVERIFY(child<QPushButton>(d.get(), "btn_export")->isEnabled());
  }
};

QTEST_MAIN(SpectrumStitcherTest)
#include "spectrum_stitcher_test.moc"
