#!/usr/bin/env bash
# Saves screenshots of the main window's typical states, of the library
# dialog, of the spectrum analysis wizard's pages, of the analysis tools, of the Raman window's steps, of the multi-acquire
# dialog (running, time-series trend), of the measurement setup (wizard pages, dark-update overlay, TEC cooling), of the
# library manager's first password and identification, of the plug-in dialog with a plug-in that did not load, of the
# network dialog after a device joined and of a file dialog into
# $1 (default /tmp/mw_shots), rendered on a virtual X display.
# Usage: tests/ui/take_screenshots.sh [out_dir] [build_dir]
set -euo pipefail
out="${1:-/tmp/mw_shots}"
build="${2:-$(dirname "$0")/../../build}"
mkdir -p "$out"
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_main_window_screenshot_test" -platform xcb
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_library_manager_test" -platform xcb dialogRendersWithRecords
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_spectrum_analysis_wizard_test" -platform xcb pagesRender
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_main_window_analysis_test" -platform xcb rendersForALook
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_raman_window_driver_test" -platform xcb steps_render
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_multi_acquire_dialog_test" -platform xcb \
  closingMidRunWritesTheBufferedColumnsWithoutABox timeSeriesRecordsStampedPointsAndTheTrend
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_setup_screenshot_test" -platform xcb
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_main_window_light_metrics_test" -platform xcb halogen led mercury
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_light_metrics_panel_test" -platform xcb rendersForALook
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_library_manager_test" -platform xcb \
  changePasswordSetsTheFirstPassword identifiesAndEstimatesWaterOfTheCurrentSpectrum
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_plugin_tab_test" -platform xcb startup_load_failures_are_shown_with_their_reason
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_net_devices_driver_test" -platform xcb network_spectrometer_end_to_end
BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/tests/ui_translation_test" -platform xcb file_dialog_contents_are_chinese
# The states that used to show something else than the window had, on a
# large and on a 1280×720 screen (the window fits itself to either).
for screen in 1600x1000 1280x720; do
  BL_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 ${screen}x24" \
    "$build/tests/ui_main_window_states_screenshot_test" -platform xcb
done
echo "screenshots in $out"
