// What the panels of the main window share: the form (main.ui stays the one
// source of layout; each panel owns its widgets of it), the manager, the
// modal questions, the status bar and the window state. Panels never reach
// each other: they observe the state and send it their intents.
#pragma once

#include <QString>
#include <memory>

#include "prompter.h"

class QMainWindow;
namespace Ui {
class MainWindow;
}

namespace bl {

class AppManager;
class PipeClient;
class PlotWidget;
class WindowState;

class WindowContext {
 public:
  WindowContext(QMainWindow* window, Ui::MainWindow* ui);

  QMainWindow* const window;
  Ui::MainWindow* const ui;
  AppManager* manager = nullptr;  // not owned; none until the core is built
  std::unique_ptr<Prompter> prompter;

  WindowState* state = nullptr;  // owned by the window, made before the panels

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
