// The core build registers every module start-up promises, in order.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "library/library_services.h"
#include "manager/core_builder.h"
#include "manager/pipe_client.h"
#include "manager/plugin_services.h"
#include "plugins/plugin_manager.h"
#include "raman/raman_session.h"
#include "spectrum_ops/spectrum_session.h"

namespace {

// Builds complete managers the two ways start-up can, through build_manager with explicit options
// and through setup_all, and checks the registry that results. Modules are fetched by id and type,
// and several are then used on small inputs whose results can be worked out by hand. Settings,
// plug-ins, the pipe name and the log are placed in a temporary directory, so files there have to
// be written before the manager is built. No pipe server is needed, as the pipe names point to
// sockets that do not exist.
int g_argc = 1;
char g_arg0[] = "test_manager";
char* g_argv[] = {g_arg0, nullptr};

TEST(CoreBuilder, RegistersModulesAndTheServicesOthersLookUp) {
  static QCoreApplication app(g_argc, g_argv);
  QTemporaryDir dir;
  bl::CoreBuildOptions options;
  options.settings_path = dir.filePath("settings.json");
  options.pipe_name = dir.filePath("none.sock");
  options.application_dir = dir.path();
  // The client is still created and registered, but not started, so its status stays IDLE like the
  // others and is_running() is false below.
  options.start_pipe_client = false;
  auto m = bl::build_manager(options);

  std::vector<std::string> ids;
  for (const auto& [id, status] : m->check_all_modules()) {
    ids.push_back(id);
    EXPECT_EQ(status, bl::ModuleStatus::IDLE) << id;
  }
  const std::vector<std::string> expected = {"spectrum_background",
                                             "spectrum_smooth",
                                             "spectrum_average",
                                             "spectral_stitching",
                                             "spectrum_continuous_save",
                                             "spectrum_io",
                                             "peak_finder",
                                             "peak_lines",
                                             "coord_query",
                                             "band_integrator",
                                             "spectral_library",
                                             "spectrum_identifier",
                                             "water_estimator",
                                             "library_manager",
                                             "raman_session",
                                             "spectrum_session",
                                             "spectrum_fwhm",
                                             "external_api",
                                             "spectrum_fitting",
                                             "plugin_manager",
                                             "pipe_client"};
  // The whole list is compared, so a module that is added, dropped or moved in the build has to be
  // changed here too.
  EXPECT_EQ(ids, expected);
  EXPECT_NE(m->module_as<bl::RamanSession>("raman_session"), nullptr);
  EXPECT_NE(m->module_as<bl::PluginManager>("plugin_manager"), nullptr);
  // The services a plug-in looks up answer through the registry: the
  // snapshot registry is the process-wide one, the FWHM entry computes.
  EXPECT_EQ(m->module_as<bl::SnapshotManager>("spectrum_session"), bl::shared_snapshot_manager_ptr());
  ASSERT_NE(m->module_as<bl::ExternalApiService>("external_api"), nullptr);
  const auto fwhm = m->module_as<bl::FwhmService>("spectrum_fwhm");
  ASSERT_NE(fwhm, nullptr);
  const std::vector<double> wl = {1, 2, 3, 4, 5}, y = {0, 1, 2, 1, 0};
  // The peak of 2 has its half height, 1, at 2 nm and 4 nm, which gives a width of exactly 2.0.
  EXPECT_DOUBLE_EQ(fwhm->calc_fwhm(wl, y, 1, 5).fwhm_nm, 2.0);
  const auto fitting = m->module_as<bl::SpectrumFittingService>("spectrum_fitting");
  ASSERT_NE(fitting, nullptr);
  std::vector<double> lamp_wl, lamp;
  // The step of 2.0 is exact in floating point, so 1000 is reached and the curve has 301 points.
  // The model takes the wavelength scaled by 1e-3, so 400 goes in as 0.4, while the fit below
  // receives the unscaled values.
  for (double w = 400.0; w <= 1000.0; w += 2.0)
    lamp_wl.push_back(w), lamp.push_back(bl::planck_model(w * 1e-3, 300.0, 4.8));
  EXPECT_EQ(fitting->fit_spectrum(lamp_wl, lamp, "thermal", {}).model_name, "Thermal (Planck)");
  ASSERT_NE(m->pipe_client(), nullptr);
  EXPECT_EQ(m->pipe_client()->pipe_name(), options.pipe_name);
  EXPECT_FALSE(m->pipe_client()->is_running());
  // Settings missing on disk come up as the defaults.
  EXPECT_EQ(m->settings()["plugin_dir"], "plugins/");
}

// Start-up loads the enabled plug-ins of the plug-in directory beside the
// program, and the manager's run path runs one on a worker thread.
TEST(CoreBuilder, LoadsEnabledPluginsThatTheManagerThenRuns) {
  // Reuses the application if an earlier test in this process made one and creates it otherwise,
  // so the test also runs alone.
  if (!QCoreApplication::instance()) new QCoreApplication(g_argc, g_argv);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QDir example(QString(BL_EXAMPLE_PLUGIN_DIR) + "/peak_fwhm");
  const QString target = dir.filePath("plugins/peak_fwhm");
  ASSERT_TRUE(QDir().mkpath(target));
  // The example plug-in is copied into plugins/peak_fwhm under the temporary directory, which is
  // passed as the application directory below. The target directory has to exist first, since
  // QFile::copy does not create it.
  for (const QString& f : example.entryList(QDir::Files)) {
    ASSERT_TRUE(QFile::copy(example.filePath(f), QDir(target).filePath(f))) << f.toStdString();
  }
  bl::CoreBuildOptions options;
  options.settings_path = dir.filePath("settings.json");
  {
    QFile settings(options.settings_path);
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // The file names the plug-in as enabled and nothing else. The surrounding block closes it, so
    // the text is on disk before build_manager reads it.
    settings.write(R"({"plugin_states": {"peak_fwhm": true}})");
  }
  options.pipe_name = dir.filePath("none.sock");
  options.application_dir = dir.path();
  options.start_pipe_client = false;
  auto m = bl::build_manager(options);
  auto pm = m->module_as<bl::PluginManager>("plugin_manager");
  ASSERT_NE(pm, nullptr);
  ASSERT_EQ(pm->get_enabled_plugins().size(), 1u);

  QSignalSpy finished(m.get(), &bl::AppManager::plugin_finished);
  QSignalSpy errors(m.get(), &bl::AppManager::error_occurred);
  bl::PluginInput input;
  input.wl = {500, 501, 502, 503, 504};
  // The peak of 10 sits at 502 nm and its half height, 5, falls on the samples at 501 and 503,
  // hence the width of 2.00 nm in the summary.
  input.intensities = {0, 5, 10, 5, 0};
  m->run_plugin("peak_fwhm", input);
  // The worker may finish before the wait begins.
  const bool ok = !finished.isEmpty() || finished.wait(10000);
  // Errors are listed before the assertion on ok, which would end the test and hide the reason a
  // plug-in did not finish.
  for (const auto& e : errors) ADD_FAILURE() << e.at(0).toString().toStdString();
  ASSERT_TRUE(ok);
  EXPECT_EQ(finished.at(0).at(0).toString(), "peak_fwhm");
  EXPECT_EQ(finished.at(0).at(1).toMap()["summary"].toString(), "峰值 502.00 nm，半高宽 2.00 nm");
}

// The full initialisation registers the library under the ids the windows
// look it up by, besides its own, and writes its diagnostics to the log file.
TEST(FullInitialisation, RegistersWhatTheWindowsLookUpAndLogsToTheFile) {
  if (!QCoreApplication::instance()) new QCoreApplication(g_argc, g_argv);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString previous_dir = QDir::currentPath();
  // setup_all is given no settings path, so settings.json is taken from the working directory.
  // That directory and work_dir both name the temporary one, and the log is expected below it. The
  // old directory is restored at the end, before the temporary one is removed.
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  {
    QFile settings(dir.filePath("settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QByteArray::fromStdString(bl::Json{{"work_dir", dir.path().toStdString()}}.dump()));
  }
  // The initialisation replaces the process-wide default logger. The old one is kept so that it
  // can be put back, or later tests would go on logging into a directory that is gone.
  const auto previous_log = spdlog::default_logger();
  {
    // The inner block ends the manager's life before the logger is switched back and the log is
    // read.
    bl::AppManager m;
    m.setup_all("plugins/", dir.filePath("none.sock"));
    const auto library = m.module_as<bl::SpectralLibrary>("spectral_library");
    ASSERT_NE(library, nullptr);
    // Two ids lead to one object, checked by pointer, so a library changed through one id is
    // changed for users of the other.
    EXPECT_EQ(library, m.module_as<bl::SpectralLibrary>("l1_spectral_library"));
    EXPECT_EQ(m.module_as<bl::SpectrumIdentifier>("spectrum_identifier"),
              m.module_as<bl::SpectrumIdentifier>("l2_identification"));
    EXPECT_EQ(m.module_as<bl::WaterContentEstimator>("water_estimator"),
              m.module_as<bl::WaterContentEstimator>("l3_water_content"));
    EXPECT_EQ(m.module_as<bl::LibraryPassword>("library_manager"),
              m.module_as<bl::LibraryPassword>("l4_library_manager"));
    EXPECT_NE(m.module_as<bl::RamanSession>("raman_session"), nullptr);
    EXPECT_NE(m.module_as<bl::PluginManager>("plugin_manager"), nullptr);
    EXPECT_NE(m.pipe_client(), nullptr);

    // A minute's interval leaves no time for a tick before the stop, so the log holds the start
    // and stop messages without an adjustment between them.
    m.start_auto_integration(60.0);
    m.stop_auto_integration();
  }
  spdlog::set_default_logger(previous_log);
  QFile log(dir.filePath("logs/app.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(text.contains("[INFO] Brightlane-V1.95 所有模块初始化完成")) << text.toStdString();
  EXPECT_TRUE(text.contains("[INFO] [自动积分] 已启动，间隔=60.0s，目标范围=[40000,62000]"))
      << text.toStdString();
  EXPECT_TRUE(text.contains("[INFO] [自动积分] 已停止")) << text.toStdString();
  QDir::setCurrent(previous_dir);
}

}  // namespace
