/*
 * Runs the program either as a windowless self-check or as the full GUI. In the GUI path one pipe
 * name, taken from the arguments, is handed to the driver launch, the manager and the control
 * interface, so all three refer to the same name. The window is shown first, and a single-shot
 * timer then builds the manager and the control interface inside the event loop. Locals are
 * destroyed in reverse order of declaration, so the order in which control, window and manager are
 * declared is part of the design.
 */
#include "startup.h"

#include <spdlog/spdlog.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <iostream>

#include "main_window.h"
#include "manager/core_builder.h"
#include "manager/driver_launcher.h"
#include "manager/pipe_client.h"
#include "numerics/filters.h"
#include "qt_translation.h"
#include "quit_on_signals.h"
#include "raman/raman_session.h"
#include "spectrum_ops/log_utils.h"
#include "window_control.h"

namespace blapp {

namespace {

// The resource directory: assets are packaged beside the program.
QString resource_dir() {
  return QCoreApplication::applicationDirPath();
}

}  // namespace

int run_smoke_test() {
  try {
    // The Raman session and the main-window component must load, and the
    // numerical routines must run, all without creating a window.
    bl::RamanSession session;
    if (session.state_value().empty()) throw std::runtime_error("raman session has no state");
    // The static meta-object is readable without constructing a window, which would need an
    // application object.
    if (std::strlen(MainWindow::staticMetaObject.className()) == 0)
      throw std::runtime_error("main window missing");
    const std::vector<double> probe{0.0, 1.0, 4.0, 9.0, 16.0, 25.0, 36.0};
    // Window of 5 and order 2 over seven samples. Only the output length is compared, not the
    // smoothed values.
    const auto smoothed = bl::savgol_filter(probe, 5, 2);
    if (smoothed.size() != probe.size()) throw std::runtime_error("numerical routines unavailable");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "smoke_test_failed: " << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "smoke_test_failed: unknown error" << std::endl;
    return 1;
  }
}

int run_app(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(APP_NAME);
  bl::route_default_log_to_stderr();
  bl::install_qt_translation(app);
  install_quit_on_signals(app);

  const QString assets = QDir(resource_dir()).filePath("assets");
  const QString icon_path = QDir(assets).filePath("logo.ico");
  // A missing icon or style sheet is tolerated, and the program then starts with Qt's defaults.
  const bool has_icon = QFileInfo::exists(icon_path);
  if (has_icon) QApplication::setWindowIcon(QIcon(icon_path));
  QFile qss(QDir(assets).filePath("style.qss"));
  if (qss.open(QIODevice::ReadOnly)) app.setStyleSheet(QString::fromUtf8(qss.readAll()));

  const QStringList args = QCoreApplication::arguments();
  const QString pipe_name = bl::configured_pipe_name(args);
  std::unique_ptr<QProcess> driver =
      bl::start_driver(args, pipe_name, QCoreApplication::applicationDirPath());

  // The manager outlives the window, which keeps a plain pointer to it.
  std::unique_ptr<bl::AppManager> manager;
  MainWindow window;
  // Scripts reach the window through it; it goes before the window does.
  std::unique_ptr<bl::WindowControl> control;
  if (has_icon) window.setWindowIcon(QIcon(icon_path));
  window.show();
  // Handles the pending show events now. The timer is created afterwards, so the deferred build
  // cannot start inside this call.
  QCoreApplication::processEvents();

  // Capturing the locals by reference works because the callback runs from the event loop below,
  // while this function's frame is still alive.
  QTimer::singleShot(DEFERRED_INIT_MS, &window, [&] {
    bl::CoreBuildOptions options;
    options.pipe_name = pipe_name;
    manager = bl::build_manager(options);
    window.attach_manager(manager.get());
    if (window.is_device_polling()) window.stop_device_polling();
    window.start_device_polling();
    control = std::make_unique<bl::WindowControl>(&window, manager.get());
    QString control_error;
    // A control interface that cannot listen is not fatal: the window stays usable and the status
    // bar gives the cause.
    if (!control->listen(pipe_name, &control_error)) {
      spdlog::warn("{}", control_error.toStdString());
      window.statusBar()->showMessage("就绪（控制接口未开启：" + control_error + "）");
      return;
    }
    window.statusBar()->showMessage("就绪");
  });

  // QCoreApplication::quit has no effect before the loop runs, hence the separate flag. When the
  // loop is skipped the timer never fires, so manager and control stay null.
  const int rc = quit_requested() ? 0 : QApplication::exec();

  bl::terminate_driver(driver.get());
  return rc;
}

}  // namespace blapp
