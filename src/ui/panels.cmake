# The main window's panels and who may know them; read by the configure-time
# check in cmake/BrightlaneUiModules.cmake.
#
# A panel owns its widgets of main.ui and includes its own header, the window
# state, shared widgets (plot, prompter, rows) and dialogs, never another
# panel: panels meet through the window state and the window's composition.
set(BL_UI_PANELS
    acquisition_panel analysis_host calibration_panel corrections_strip dark_update_overlay device_panel light_metrics_host live_plot
    plot_tools_panel setup_panel spectrum_list_panel spectrum_view_panel tec_panel)
# Source files of a panel that are not named after it (file=panel).
set(BL_UI_PANEL_FILES plot_tools_view.cpp=plot_tools_panel spectrum_list_files.cpp=spectrum_list_panel)
# Files that compose the panels into the window.
set(BL_UI_COMPOSERS main_window main_window_plugins)
# Files that must stay free of widgets: the CLI or a core test could use them.
set(BL_UI_WIDGET_FREE window_state)
