// The core build registers every module start-up promises, in order.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "manager/core_builder.h"
#include "manager/pipe_client.h"
#include "plugins/plugin_manager.h"
#include "raman/raman_session.h"

namespace {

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
  options.start_pipe_client = false;
  auto m = bl::build_manager(options);

  std::vector<std::string> ids;
  for (const auto& [id, status] : m->check_all_modules()) {
    ids.push_back(id);
    EXPECT_EQ(status, bl::ModuleStatus::IDLE) << id;
  }
  const std::vector<std::string> expected = {
      "spectrum_background", "spectrum_smooth", "spectrum_average", "spectral_stitching",
      "spectrum_continuous_save", "spectrum_io", "peak_finder", "peak_lines", "coord_query", "band_integrator",
      "spectral_library", "spectrum_identifier", "water_estimator", "library_manager", "raman_session",
      "plugin_manager", "pipe_client"};
  EXPECT_EQ(ids, expected);
  EXPECT_NE(m->module_as<bl::RamanSession>("raman_session"), nullptr);
  EXPECT_NE(m->module_as<bl::PluginManager>("plugin_manager"), nullptr);
  ASSERT_NE(m->pipe_client(), nullptr);
  EXPECT_EQ(m->pipe_client()->pipe_name(), options.pipe_name);
  EXPECT_FALSE(m->pipe_client()->is_running());
  // Settings missing on disk come up as the defaults.
  EXPECT_EQ(m->settings()["plugin_dir"], "plugins/");
}

}  // namespace
