// The plug-in panel and the main window's plug-in dialog under the offscreen
// platform: lamps and run buttons, enabling through the plug-in manager,
// rescans of a real plug-in directory, parameter panels, and runs of the
// live spectrum that keep the window responsive. With BL_SCREENSHOT_DIR set
// the dialog is also saved as a PNG for a look.
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QRegularExpression>
#include <QScopeGuard>
#include <atomic>
#include <chrono>
#include <thread>

#include "main_window_fixture.h"
#include "plugin_row_widget.h"
#include "plugin_tab.h"
#include "plugins/plugin_manager.h"
#include "qt_translation.h"

namespace {

// An in-process plug-in whose run waits until the test opens its gate, or
// throws, as told.
class GatePlugin : public PluginInterface {
 public:
  GatePlugin(std::string id, bool requires_stop, bool throws = false)
      : id_(std::move(id)), requires_stop_(requires_stop), throws_(throws) {}
  PluginInfo get_info() const override {
    PluginInfo i;
    i.plugin_id = id_;
    i.name = "闸门" + id_;
    i.version = "2.1";
    i.author = "测试";
    i.description = "等待测试放行后报告谱线点数";
    i.requires_stop = requires_stop_;
    return i;
  }
  PluginOutput run(const PluginInput& in) override {
    if (throws_) throw std::runtime_error("故意失败");
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PluginOutput out;
    out.plugin_id = id_;
    out.summary = "点数 " + std::to_string(in.wl.size());
    return out;
  }
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);

 private:
  std::string id_;
  bool requires_stop_, throws_;
};

PluginInfo info(const char* id, bool requires_stop, const char* description = "说明") {
  PluginInfo i;
  i.plugin_id = id;
  i.name = QString("插件%1").arg(id).toStdString();
  i.version = "1.0";
  i.author = "测试";
  i.description = description;
  i.requires_stop = requires_stop;
  return i;
}

void copy_dir(const QString& from, const QString& to) {
  QDir().mkpath(to);
  for (const QString& f : QDir(from).entryList(QDir::Files))
    QFile::copy(QDir(from).filePath(f), QDir(to).filePath(f));
}

void save_shot(QWidget* w, const QString& name) {
  const QString dir = qEnvironmentVariable("BL_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QTest::qWait(50);
  QVERIFY(w->grab().save(QDir(dir).filePath(name + ".png")));
}

}  // namespace

class PluginTabTest : public QObject, public bl::test::MainWindowFixture {
  Q_OBJECT

  Json settings_ = Json::object();

 private slots:
  void initTestCase() {
    QFile qss(QString(BL_BIN_DIR) + "/assets/style.qss");
    if (qss.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
    bl::install_qt_translation(*QCoreApplication::instance());
  }
  void init() { start_fixture(); }
  void cleanup() { finish_fixture(); }

  void lamps_and_run_button_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("lamp");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<bool>("runnable_when_ticked");
    QTest::newRow("ready") << "ready"
                           << "●"
                           << "#3CB371"
                           << "就绪" << true;
    QTest::newRow("running") << "running"
                             << "●"
                             << "#E8A000"
                             << "运行中" << false;
    QTest::newRow("error") << "error"
                           << "●"
                           << "#E84040"
                           << "出错" << true;
    QTest::newRow("disabled") << "disabled"
                              << "○"
                              << "#AAAAAA"
                              << "未启用" << true;
    QTest::newRow("load_fail") << "load_fail"
                               << "⚠"
                               << "#E84040"
                               << "加载失败" << false;
  }
  void lamps_and_run_button() {
    QFETCH(QString, status);
    QFETCH(QString, lamp);
    QFETCH(QString, colour);
    QFETCH(QString, tooltip);
    QFETCH(bool, runnable_when_ticked);
    PluginRowWidget row("p", "名称", "1.0", "说明", false, "disabled");
    row.set_status(status);
    QCOMPARE(row.lamp()->text(), lamp);
    QVERIFY2(row.lamp()->styleSheet().contains(colour, Qt::CaseInsensitive),
             qPrintable(row.lamp()->styleSheet()));
    QCOMPARE(row.lamp()->toolTip(), tooltip);
    QVERIFY(!row.run_button()->isEnabled());  // never while unticked
    row.check_box()->setChecked(true);
    QCOMPARE(row.run_button()->isEnabled(), runnable_when_ticked);
    row.set_status(status, "自定义提示");
    QCOMPARE(row.lamp()->toolTip(), QString("自定义提示"));
  }

  void unknown_status_and_row_texts() {
    PluginRowWidget built("p", "A&B", "3.2", "", true, "weird");
    QCOMPARE(built.lamp()->text(), QString("○"));
    built.set_status("stranger");
    QCOMPARE(built.lamp()->text(), QString("?"));
    QVERIFY(built.lamp()->styleSheet().isEmpty());
    QVERIFY(built.name_label()->text().contains("<b>A&amp;B</b>"));
    QVERIFY(built.name_label()->text().contains("v3.2"));
    QCOMPARE(built.description_label(), nullptr);  // no second line without a description
    QCOMPARE(built.run_button()->text(), QString("立即运行"));
    QCOMPARE(built.run_button()->toolTip(), QString("手动触发插件运行（需先在主窗口选中谱线）"));
    QSignalSpy runs(&built, &PluginRowWidget::run_requested);
    built.set_status("ready");
    built.run_button()->click();
    QCOMPARE(runs.count(), 1);
    QCOMPARE(runs.at(0).at(0).toString(), QString("p"));
  }

  void second_param_widget_replaces_the_first() {
    PluginRowWidget row("p", "名称", "1.0", "说明");
    QPointer<QWidget> first = new QLabel("一");
    row.set_param_widget(first);
    QCOMPARE(first->parentWidget(), &row);
    QPointer<QWidget> second = new QLabel("二");
    row.set_param_widget(second);
    QTRY_VERIFY(first.isNull());
    QCOMPARE(row.param_widget(), second.data());
    QCOMPARE(row.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)
                 .contains(static_cast<QLabel*>(second.data())),
             true);
  }

  // An empty state map shows every row off; ticking enables the plug-in in
  // the manager and in the settings; acquisition blocks only the plug-ins
  // that need it stopped, even when ticked meanwhile.
  void enabling_and_acquisition() {
    auto pm = std::make_shared<PluginManager>(settings_);
    pm->add_loaded_plugin(std::make_shared<GatePlugin>("g", true));
    pm->add_loaded_plugin(std::make_shared<GatePlugin>("free", false));
    pm->set_plugin_enabled("g", false);
    PluginTabWidget tab(nullptr, pm);
    tab.load_plugins({info("g", true), info("free", false)}, {});
    QCOMPARE(tab.rows().size(), size_t(2));
    for (PluginRowWidget* r : tab.rows()) {
      QVERIFY(!r->check_box()->isChecked());
      QCOMPARE(r->lamp()->text(), QString("○"));
      QVERIFY(!r->run_button()->isEnabled());
    }
    tab.row("g")->check_box()->click();
    QVERIFY(pm->is_plugin_enabled("g"));
    QCOMPARE(settings_["plugin_states"]["g"], true);
    QCOMPARE(tab.row("g")->status(), QString("ready"));
    QVERIFY(tab.row("g")->run_button()->isEnabled());

    tab.set_acquiring(true);
    QVERIFY(!tab.row("g")->run_button()->isEnabled());
    QCOMPARE(tab.row("g")->run_button()->toolTip(), QString("采集进行中，该插件需停止采集后才能运行"));
    QVERIFY(!tab.row("free")->run_button()->isEnabled());  // unticked: as its box says
    tab.row("free")->check_box()->click();
    QVERIFY(tab.row("free")->run_button()->isEnabled());
    tab.row("g")->check_box()->click();
    tab.row("g")->check_box()->click();  // re-ticking must not lift the block
    QVERIFY(!tab.row("g")->run_button()->isEnabled());
    tab.set_acquiring(false);
    QVERIFY(tab.row("g")->run_button()->isEnabled());
    QCOMPARE(tab.row("g")->run_button()->toolTip(), QString("手动触发插件运行（需先在主窗口选中谱线）"));

    tab.row("g")->check_box()->click();
    QVERIFY(!pm->is_plugin_enabled("g"));
    QCOMPARE(tab.row("g")->lamp()->text(), QString("○"));
    // A refill drops the old rows.
    tab.load_plugins({info("x", false)}, {{"x", true}});
    QCOMPARE(tab.rows().size(), size_t(1));
    QCOMPARE(tab.row("g"), nullptr);
    QCOMPARE(tab.row("x")->lamp()->text(), QString("●"));
  }

  // A rescan of a directory with three manifests lists three rows with the
  // manager's states; ticking one that was only discovered loads it (with
  // its parameter panel), and a manifest without a loadable library shows
  // the load failure instead of a run button that would fail.
  void rescan_lists_manifests_and_loads_on_tick() {
    const QString dir = tmp_.filePath("plugins");
    copy_dir(QString(BL_EXAMPLE_PLUGIN_DIR) + "/peak_fwhm", dir + "/peak_fwhm");
    copy_dir(QString(BL_EXAMPLE_PLUGIN_DIR) + "/band_mean", dir + "/band_mean");
    QDir().mkpath(dir + "/broken");
    QFile manifest(dir + "/broken/plugin.json");
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(
        R"({"plugin_id": "broken", "name": "坏插件", "version": "0.1", "entry_module": "nothing.so",
                       "entry_class": "Nothing"})");
    manifest.close();
    settings_ = Json{{"plugin_states", {{"peak_fwhm", true}}}};
    auto pm = std::make_shared<PluginManager>(settings_);
    pm->auto_scan_on_startup(dir.toStdString(), settings_);
    ScriptedPrompter prompter;
    PluginTabWidget tab(nullptr, pm, &prompter);
    tab.set_plugin_dir(dir);
    tab.resize(560, 420);
    tab.show();
    tab.findChild<QPushButton*>("btn_rescan")->click();
    QStringList ids;
    for (PluginRowWidget* r : tab.rows()) ids << r->plugin_id();
    QCOMPARE(ids, (QStringList{"band_mean", "broken", "peak_fwhm"}));
    QVERIFY2(QRegularExpression("^上次扫描：\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d   已发现 3 个模块$")
                 .match(tab.findChild<QLabel*>("lbl_scan_info")->text())
                 .hasMatch(),
             qPrintable(tab.findChild<QLabel*>("lbl_scan_info")->text()));
    QVERIFY(tab.row("peak_fwhm")->check_box()->isChecked());
    QVERIFY(!tab.row("band_mean")->check_box()->isChecked());
    QCOMPARE(tab.row("band_mean")->param_widget(), nullptr);  // not loaded yet

    tab.row("band_mean")->check_box()->click();
    QCOMPARE(tab.row("band_mean")->status(), QString("ready"));
    QVERIFY(tab.row("band_mean")->findChild<QDoubleSpinBox*>("spin_from"));
    QCOMPARE(pm->get_loaded_plugins().size(), size_t(2));

    tab.row("broken")->check_box()->click();
    QCOMPARE(tab.row("broken")->status(), QString("load_fail"));
    QCOMPARE(tab.row("broken")->lamp()->text(), QString("⚠"));
    QVERIFY(tab.row("broken")->lamp()->toolTip().contains("插件加载失败"));
    QVERIFY(!tab.row("broken")->run_button()->isEnabled());
    QVERIFY(prompter.boxes.empty());
    save_shot(&tab, "plugin_tab_rescan");

    // The panel is rebuilt for a loaded plug-in on every fill.
    tab.findChild<QPushButton*>("btn_rescan")->click();
    QVERIFY(tab.row("band_mean")->findChild<QDoubleSpinBox*>("spin_from"));
  }

  // A plug-in that start-up could not load is in the dialog with the ⚠
  // lamp and the reason, whether its manifest names it or not; a rescan
  // keeps saying so, and one that loads on a later tick loses the mark.
  void startup_load_failures_are_shown_with_their_reason() {
    MainWindow& w = make_window();
    const QString dir = tmp_.filePath("plugins");
    copy_dir(QString(BL_EXAMPLE_PLUGIN_DIR) + "/peak_fwhm", dir + "/peak_fwhm");
    QDir().mkpath(dir + "/broken");
    QFile manifest(dir + "/broken/plugin.json");
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(
        R"({"plugin_id": "broken", "name": "坏插件", "version": "0.1", "entry_module": "nothing.so",
                       "entry_class": "Nothing"})");
    manifest.close();
    QDir().mkpath(dir + "/garbled");
    QFile garbled(dir + "/garbled/plugin.json");
    QVERIFY(garbled.open(QIODevice::WriteOnly));
    garbled.write("{ not json");
    garbled.close();
    manager_->settings()["plugin_states"] = Json{{"peak_fwhm", true}, {"broken", true}, {"garbled", true}};
    auto pm = std::make_shared<PluginManager>(manager_->settings());
    pm->auto_scan_on_startup(dir.toStdString(), manager_->settings());
    manager_->register_module("plugin_manager", pm);
    QCOMPARE(pm->get_loaded_plugins().size(), size_t(1));

    bool driven = false;
    QTimer::singleShot(0, this, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      const auto close = qScopeGuard([&] {
        if (dialog) dialog->reject();
      });
      QVERIFY(dialog);
      PluginTabWidget* tab = w.plugin_tab();
      QVERIFY(tab);
      QStringList ids;
      for (PluginRowWidget* r : tab->rows()) ids << r->plugin_id();
      QCOMPARE(ids, (QStringList{"peak_fwhm", "broken", "garbled"}));
      QVERIFY(tab->findChild<QLabel*>("lbl_scan_info")->text().endsWith("已发现 3 个模块"));
      for (const char* id : {"broken", "garbled"}) {
        PluginRowWidget* r = tab->row(id);
        QCOMPARE(r->status(), QString("load_fail"));
        QCOMPARE(r->lamp()->text(), QString("⚠"));
        QVERIFY(!r->run_button()->isEnabled());
        QVERIFY(r->failure_label() && r->failure_label()->isVisible());
        QVERIFY2(r->failure_label()->text().startsWith("启动时加载失败："),
                 qPrintable(r->failure_label()->text()));
      }
      QVERIFY2(tab->row("broken")->lamp()->toolTip().startsWith("插件加载失败（" + dir + "/broken）："),
               qPrintable(tab->row("broken")->lamp()->toolTip()));
      // The line names the folder, not its whole path.
      QVERIFY2(
          tab->row("broken")->failure_label()->text().startsWith("启动时加载失败：插件加载失败（broken）："),
          qPrintable(tab->row("broken")->failure_label()->text()));
      QVERIFY(tab->row("broken")->name_label()->text().contains("坏插件"));
      // Its manifest unreadable: named by its folder, no version, the reason in Chinese.
      QCOMPARE(tab->row("garbled")->name_label()->text(), QString("<b>garbled</b>"));
      QCOMPARE(tab->row("garbled")->failure_label()->text(),
               QString("启动时加载失败：plugin.json 不是有效的 JSON：第 1 行第 4 个字节处有语法错误"));
      QCOMPARE(tab->row("peak_fwhm")->status(), QString("ready"));
      QCOMPARE(tab->row("peak_fwhm")->failure_label(), nullptr);
      save_shot(dialog, "plugin_dialog_load_failure");

      // A rescan lists the manifests and still marks what did not load.
      tab->set_plugin_dir(dir);
      tab->findChild<QPushButton*>("btn_rescan")->click();
      QCOMPARE(tab->row("broken")->status(), QString("load_fail"));
      QVERIFY(tab->row("garbled"));
      QCOMPARE(tab->row("garbled")->status(), QString("load_fail"));
      driven = true;
    });
    w.findChild<QAction*>("action_plugins")->trigger();
    QVERIFY(driven);
  }

  void rescan_and_open_failures() {
    ScriptedPrompter prompter;
    PluginTabWidget orphan(nullptr, nullptr, &prompter);
    orphan.findChild<QPushButton*>("btn_rescan")->click();
    QCOMPARE(prompter.boxes.size(), size_t(1));
    QCOMPARE(prompter.boxes[0].kind, QString("critical"));
    QCOMPARE(prompter.boxes[0].title, QString("扫描失败"));
    QCOMPARE(prompter.boxes[0].text, QString("重新扫描插件目录时出错：\n插件管理器未注册"));

    // Opening creates a missing directory and hands it to the file browser.
    const QString dir = tmp_.filePath("a/b/plugins");
    QString opened;
    bool answer = true;
    orphan.set_plugin_dir(dir);
    orphan.set_directory_opener([&](const QString& d) {
      opened = d;
      return answer;
    });
    orphan.findChild<QPushButton*>("btn_open_dir")->click();
    QCOMPARE(opened, dir);
    QVERIFY(QFileInfo(dir).isDir());
    answer = false;
    orphan.findChild<QPushButton*>("btn_open_dir")->click();
    QCOMPARE(prompter.boxes.back().kind, QString("warning"));
    QVERIFY(prompter.boxes.back().text.startsWith("无法打开插件目录："));
  }

  // The menu opens the dialog on the loaded plug-ins; runs go to the
  // manager's worker, the window stays responsive while one runs, a second
  // request for a running plug-in is refused, and the summary reaches the
  // status bar.
  void main_window_runs_the_live_spectrum() {
    MainWindow& w = make_window();
    auto pm = std::make_shared<PluginManager>(manager_->settings());
    auto gate = std::make_shared<GatePlugin>("gate", false);
    pm->add_loaded_plugin(gate);
    pm->add_loaded_plugin(std::make_shared<GatePlugin>("boom", false, true));
    pm->add_loaded_plugin(std::make_shared<GatePlugin>("stopper", true));
    manager_->register_module("plugin_manager", pm);

    // No live frame yet.
    w._run_plugin_from_ui("gate");
    QCOMPARE(status(w), QString("无法运行插件：无实时帧数据"));
    acquire_and_stop(w, two_channels());

    bool driven = false;
    QTimer::singleShot(0, this, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      const auto close = qScopeGuard([&] {
        gate->gate->store(true);
        if (dialog) dialog->reject();
      });
      QVERIFY(dialog);
      QCOMPARE(dialog->windowTitle(), QString("Brightlane-V1.95 — 插件管理"));
      QVERIFY(dialog->minimumWidth() >= 500 && dialog->minimumHeight() >= 400);
      auto* buttons = dialog->findChild<QDialogButtonBox*>();
      QCOMPARE(buttons->buttons().size(), 1);
      QCOMPARE(buttons->buttons()[0]->text(), QString("关闭"));
      PluginTabWidget* tab = w.plugin_tab();
      QVERIFY(tab);
      QCOMPARE(tab->rows().size(), size_t(3));
      QVERIFY(tab->row("gate")->check_box()->isChecked());  // the manager's state, not an empty map

      tab->row("gate")->run_button()->click();
      QCOMPARE(tab->row("gate")->status(), QString("running"));
      QVERIFY(!tab->row("gate")->run_button()->isEnabled());
      // The event loop keeps turning while the plug-in waits.
      QElapsedTimer t;
      t.start();
      QTest::qWait(150);
      QVERIFY(t.elapsed() < 2000);
      QVERIFY(w.is_plugin_running("gate"));
      w._run_plugin_from_ui("gate");
      QCOMPARE(status(w), QString("插件「闸门gate」仍在运行，请等待其完成"));
      save_shot(dialog, "plugin_dialog_running");
      gate->gate->store(true);
      QTRY_COMPARE(tab->row("gate")->status(), QString("ready"));
      QCOMPARE(status(w), QString("插件「闸门gate」完成：点数 256"));

      tab->row("boom")->run_button()->click();
      QTRY_COMPARE(tab->row("boom")->status(), QString("error"));
      QCOMPARE(tab->row("boom")->lamp()->toolTip(), QString("插件 'boom' 运行失败：故意失败"));
      QVERIFY(tab->row("boom")->run_button()->isEnabled());  // may be tried again

      // A refusal by the manager (acquisition running) shows on the lamp.
      form(w).btn_continuous->click();
      tab->set_acquiring(false);  // the dialog was opened while stopped; force the button
      w._run_plugin_from_ui("stopper");
      QCOMPARE(tab->row("stopper")->status(), QString("error"));
      QCOMPARE(tab->row("stopper")->lamp()->toolTip(), QString("插件 '闸门stopper' 需要停止采集后才能运行"));
      QVERIFY(!w.is_plugin_running("stopper"));
      form(w).btn_stop->click();
      driven = true;
    });
    w.findChild<QAction*>("action_plugins")->trigger();
    QVERIFY(driven);
    QCOMPARE(w.plugin_tab(), nullptr);  // the dialog and its panel are gone
  }
};

QTEST_MAIN(PluginTabTest)
#include "plugin_tab_test.moc"
