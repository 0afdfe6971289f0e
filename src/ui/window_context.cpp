// Services every panel of the main window uses.
#include "window_context.h"

#include <spdlog/spdlog.h>
#include <QMainWindow>
#include <QStatusBar>
#include <QtGlobal>

#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "ui_main.h"

namespace bl {

// The context only borrows the window and the form; the prompter is the one part it owns. manager
// and state stay null until they are assigned from outside.
WindowContext::WindowContext(QMainWindow* w, Ui::MainWindow* form)
    : window(w), ui(form), prompter(std::make_unique<Prompter>()) {}

PlotWidget* WindowContext::plot() const {
  return ui->plot_widget;
}

void WindowContext::set_status(const QString& text) const {
  // The same text again would only repaint the bar.
  if (window->statusBar()->currentMessage() == text) return;
  window->statusBar()->showMessage(text);
}

void WindowContext::report(const QString& what, const std::exception& e) const {
  // The exception text is read as UTF-8 so that Chinese messages reach the status bar and the log
  // unharmed.
  const QString cause = QString::fromUtf8(e.what());
  spdlog::warn("{}: {}", what.toStdString(), cause.toStdString());
  set_status(QString("%1失败：%2").arg(what, cause));
}

// Null without a manager, so callers must test the result before use.
std::shared_ptr<PipeClient> WindowContext::pipe_client() const {
  if (!manager) return nullptr;
  return manager->pipe_client();
}

// False also covers the time before a manager exists.
bool WindowContext::is_raman_active() const {
  return manager && manager->is_raman_active();
}

bool WindowContext::is_acquiring() const {
  return manager && manager->is_acquiring();
}

}  // namespace bl
