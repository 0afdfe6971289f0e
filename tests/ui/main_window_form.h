// The main window's widgets, looked up by object name, for widget tests that
// drive the real form.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>

namespace bl::test {

// Holds borrowed pointers: the window's object tree owns the objects and Form deletes nothing, so
// a Form must not be used once the window is gone. The pointers are filled once, at construction,
// and do not follow later changes; an object created or replaced afterwards needs a new Form. A
// new entry needs both a field here and a lookup in the constructor, otherwise it stays null.
struct Form {
  QAction* action_clear_drift_ref = nullptr;
  QAction* action_docs = nullptr;
  QAction* action_library = nullptr;
  QAction* action_export_report = nullptr;
  QAction* action_import_drift_ref = nullptr;
  QAction* action_irr_calibrate = nullptr;
  QAction* action_open_csv = nullptr;
  QAction* action_save_csv = nullptr;
  QAction* action_settings = nullptr;
  QAction* action_snapshot = nullptr;
  QAction* action_stop = nullptr;
  QPushButton* btn_continuous = nullptr;
  QPushButton* btn_delete_selected = nullptr;
  QPushButton* btn_invert = nullptr;
  QPushButton* btn_live_eye = nullptr;
  QPushButton* btn_save_selected = nullptr;
  QPushButton* btn_select_all = nullptr;
  QPushButton* btn_single = nullptr;
  QPushButton* btn_snapshot = nullptr;
  QPushButton* btn_stop = nullptr;
  QPushButton* btn_tool_fwhm = nullptr;
  QPushButton* btn_tool_max = nullptr;
  QPushButton* btn_tool_pan = nullptr;
  QPushButton* btn_tool_reset = nullptr;
  QPushButton* btn_tool_wavelength = nullptr;
  QPushButton* btn_tool_ymax = nullptr;
  QPushButton* btn_view_raw = nullptr;
  QPushButton* btn_view_smooth = nullptr;
  QCheckBox* chk_irr = nullptr;
  QVBoxLayout* integration_layout = nullptr;
  QLabel* lbl_device_status = nullptr;
  QLabel* lbl_irr_file = nullptr;
  QListWidget* list_devices = nullptr;
  QListWidget* list_spectra = nullptr;
  QTabBar* tab_spectrum_view = nullptr;
  // Dereferences w at once, so it must not be null. Each lookup searches all descendants of w, but
  // not w itself, and needs both the exact object name and a matching type. With "btn_stop" on a
  // QToolButton, for example, the QPushButton lookup gives null. A name changed in the window
  // still compiles and shows up only as a null pointer here.
  explicit Form(QObject* w) {
    // Actions are found through their QObject parent, not through the menu or toolbar that shows
    // them, so each must be parented somewhere below w.
    action_clear_drift_ref = w->findChild<QAction*>("action_clear_drift_ref");
    action_docs = w->findChild<QAction*>("action_docs");
    action_library = w->findChild<QAction*>("action_library");
    action_export_report = w->findChild<QAction*>("action_export_report");
    action_import_drift_ref = w->findChild<QAction*>("action_import_drift_ref");
    action_irr_calibrate = w->findChild<QAction*>("action_irr_calibrate");
    action_open_csv = w->findChild<QAction*>("action_open_csv");
    action_save_csv = w->findChild<QAction*>("action_save_csv");
    action_settings = w->findChild<QAction*>("action_settings");
    action_snapshot = w->findChild<QAction*>("action_snapshot");
    action_stop = w->findChild<QAction*>("action_stop");
    btn_continuous = w->findChild<QPushButton*>("btn_continuous");
    btn_delete_selected = w->findChild<QPushButton*>("btn_delete_selected");
    btn_invert = w->findChild<QPushButton*>("btn_invert");
    btn_live_eye = w->findChild<QPushButton*>("btn_live_eye");
    btn_save_selected = w->findChild<QPushButton*>("btn_save_selected");
    btn_select_all = w->findChild<QPushButton*>("btn_select_all");
    btn_single = w->findChild<QPushButton*>("btn_single");
    btn_snapshot = w->findChild<QPushButton*>("btn_snapshot");
    btn_stop = w->findChild<QPushButton*>("btn_stop");
    btn_tool_fwhm = w->findChild<QPushButton*>("btn_tool_fwhm");
    btn_tool_max = w->findChild<QPushButton*>("btn_tool_max");
    btn_tool_pan = w->findChild<QPushButton*>("btn_tool_pan");
    btn_tool_reset = w->findChild<QPushButton*>("btn_tool_reset");
    btn_tool_wavelength = w->findChild<QPushButton*>("btn_tool_wavelength");
    btn_tool_ymax = w->findChild<QPushButton*>("btn_tool_ymax");
    btn_view_raw = w->findChild<QPushButton*>("btn_view_raw");
    btn_view_smooth = w->findChild<QPushButton*>("btn_view_smooth");
    chk_irr = w->findChild<QCheckBox*>("chk_irr");
    // A layout is a QObject too, so the same search reaches it, even when it is nested inside
    // another layout.
    integration_layout = w->findChild<QVBoxLayout*>("integration_layout");
    lbl_device_status = w->findChild<QLabel*>("lbl_device_status");
    lbl_irr_file = w->findChild<QLabel*>("lbl_irr_file");
    list_devices = w->findChild<QListWidget*>("list_devices");
    list_spectra = w->findChild<QListWidget*>("list_spectra");
    tab_spectrum_view = w->findChild<QTabBar*>("tab_spectrum_view");
  }
};

// Taking a reference rules out the null pointer that the constructor could not handle. Every call
// repeats all the lookups, so form(w).btn_stop reflects the window as it is at that moment; keep
// the result in a variable when many fields are read in a loop.
inline Form form(QObject& w) {
  return Form(&w);
}

}  // namespace bl::test
