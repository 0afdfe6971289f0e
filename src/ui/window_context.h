// What the panels of the main window share: the form (main.ui stays the one
// source of layout; each panel owns its widgets of it), the manager, the
// modal questions, the status bar, and each other.
#pragma once

#include <QString>
#include <memory>

#include "prompter.h"

class QMainWindow;
namespace Ui {
class MainWindow;
}

namespace bl {

class AcquisitionPanel;
class AppManager;
class CalibrationPanel;
class DarkUpdateOverlay;
class DevicePanel;
class LivePlot;
class PipeClient;
class PlotToolsPanel;
class PlotWidget;
class SetupPanel;
class SpectrumListPanel;
class SpectrumViewPanel;
class TecPanel;
class WheelGuard;

class WindowContext {
 public:
  WindowContext(QMainWindow* window, Ui::MainWindow* ui);

  QMainWindow* const window;
  Ui::MainWindow* const ui;
  AppManager* manager = nullptr;  // not owned; none until the core is built
  std::unique_ptr<Prompter> prompter;

  // The panels, set once by the window before any of them runs.
  AcquisitionPanel* acquisition = nullptr;
  DevicePanel* devices = nullptr;
  SpectrumListPanel* list = nullptr;
  LivePlot* live_plot = nullptr;
  PlotToolsPanel* tools = nullptr;
  SpectrumViewPanel* view = nullptr;
  CalibrationPanel* calibration = nullptr;
  SetupPanel* setup = nullptr;
  DarkUpdateOverlay* dark_update = nullptr;
  TecPanel* tec = nullptr;
  WheelGuard* wheel_guard = nullptr;  // for fields made after start-up

  PlotWidget* plot() const;
  void set_status(const QString& text) const;
  // Shows a failure of an aid the user asked for in the status bar and the
  // log; the window goes on.
  void report(const QString& what, const std::exception& e) const;
  std::shared_ptr<PipeClient> pipe_client() const;
  bool is_raman_active() const;
  bool is_acquiring() const;
};

}  // namespace bl
