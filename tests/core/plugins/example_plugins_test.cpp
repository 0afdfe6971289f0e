// The example plug-ins of examples/plugins, loaded from their build
// directories through the plug-in manager as the application loads them.
#include <gtest/gtest.h>

#include <QByteArray>
#include <cmath>
#include <limits>

#include "plugins/plugin_manager.h"

#ifdef BL_HAVE_WIDGETS
#include <QApplication>
#include <QDoubleSpinBox>
#include <QWidget>
#include <memory>
#endif

namespace {

// Scans the example directory through a plug-in manager whose stored states switch both example
// plug-ins on, then checks what they return. One test feeds synthetic Gaussian spectra to
// peak_fwhm and compares peak, width and summary text. The other, built only with widgets, sets a
// band in the band_mean panel and reads its effect in the next run. Scanning has to come before
// running, since the scan loads the plug-ins.
const std::string kExamples = BL_EXAMPLE_PLUGIN_DIR;

bl::PluginInput gaussian(double center, double sigma, double step = 0.5) {
  bl::PluginInput in;
  // The step 0.5 is exact in binary, so the axis has 601 samples including 700 and hits the centre
  // 550 exactly.
  for (double x = 400; x <= 700; x += step) {
    in.wl.push_back(x);
    in.intensities.push_back(1000.0 * std::exp(-0.5 * std::pow((x - center) / sigma, 2)) + 10.0);
  }
  return in;
}

class ExamplePlugins : public ::testing::Test {
 protected:
  bl::Json settings = {{"plugin_states", {{"peak_fwhm", true}, {"band_mean", true}}}};
  // Built from settings, so it must stay declared after it.
  bl::PluginManager pm{settings};
};

TEST_F(ExamplePlugins, PeakAndFwhmOfAGaussianLine) {
  EXPECT_EQ(pm.validate_plugin(kExamples + "/peak_fwhm"), std::make_pair(true, std::string()));
  pm.auto_scan_on_startup(kExamples, settings);
  ASSERT_TRUE(pm.is_plugin_enabled("peak_fwhm"));

  // sigma 10 nm on a 10-count offset: half of the 1010 maximum lies at
  // x where 1000 g(x) = 495, i.e. 2 sigma sqrt(2 ln(1000/495)).
  bl::PluginInput in = gaussian(550.0, 10.0);
  // Index 3 is 401.5 nm, far from the line: one NaN sample must not disturb peak or width.
  in.intensities[3] = std::numeric_limits<double>::quiet_NaN();
  // About 23.72 nm.
  const double expected = 2 * 10.0 * std::sqrt(2 * std::log(1000.0 / 495.0));
  const bl::PluginOutput out = pm.run_plugin("peak_fwhm", in, 10.0);
  EXPECT_DOUBLE_EQ(out.result["peak_wl"].get<double>(), 550.0);
  EXPECT_NEAR(out.result["fwhm"].get<double>(), expected, 0.02);
  EXPECT_EQ(out.summary.substr(0, out.summary.find("半高宽")), "峰值 550.00 nm，");

  // A line cut off at the edge has no width, and says so.
  const bl::PluginOutput edge = pm.run_plugin("peak_fwhm", gaussian(400.0, 10.0), 10.0);
  EXPECT_TRUE(edge.result["fwhm"].is_null());
  EXPECT_EQ(edge.summary, "峰值 400.00 nm，半高宽无法确定");

  bl::PluginInput empty;
  EXPECT_THROW(pm.run_plugin("peak_fwhm", empty, 10.0), bl::PluginInputError);
}

#ifdef BL_HAVE_WIDGETS
TEST_F(ExamplePlugins, ParameterPanelSetsTheBandOfTheNextRun) {
  // Takes effect only if set before QApplication is created; a platform chosen by the caller is
  // kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "test_plugins";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  pm.auto_scan_on_startup(kExamples, settings);
  ASSERT_TRUE(pm.is_plugin_enabled("band_mean"));
  std::shared_ptr<bl::PluginInterface> plugin;
  for (const auto& p : pm.get_loaded_plugins()) {
    if (p->get_info().plugin_id == "band_mean") plugin = p;
  }
  ASSERT_NE(plugin, nullptr);
  // The test owns the panel, and it is destroyed before app, as a widget requires.
  std::unique_ptr<QWidget> panel(plugin->get_ui_widget());
  ASSERT_NE(panel, nullptr);
  auto* from = panel->findChild<QDoubleSpinBox*>("spin_from");
  auto* to = panel->findChild<QDoubleSpinBox*>("spin_to");
  ASSERT_TRUE(from && to);

  bl::PluginInput in;
  in.wl = {500, 510, 520, 530, 540};
  in.intensities = {1, 2, 3, 4, 100};
  // 505 to 531 selects 510, 520 and 530 with values 2, 3 and 4, so the mean is 3. The 100 at 540
  // would show a band that is ignored.
  from->setValue(505.0);
  to->setValue(531.0);
  const bl::PluginOutput out = pm.run_plugin("band_mean", in, 10.0);
  EXPECT_DOUBLE_EQ(out.result["mean"].get<double>(), 3.0);
  EXPECT_EQ(out.result["points"], 3);

  // The start is still 505, so the band is now reversed.
  to->setValue(500.0);
  try {
    pm.run_plugin("band_mean", in, 10.0);
    ADD_FAILURE();
  } catch (const bl::PluginInputError& e) {
    EXPECT_STREQ(e.what(), "起始波长必须小于终止波长");
  }
  // The panel may outlive the plug-in instance.
  pm.unload_plugin("band_mean");
  // Releases the test's own reference after the manager's; the edit below then acts on a panel
  // without them.
  plugin.reset();
  from->setValue(450.0);
}
#endif

}  // namespace
