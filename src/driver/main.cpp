// BrightlaneDriver: substitute driver that simulates spectrometers behind the control socket.
#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <random>

#include "driver_options.h"
#include "driver_server.h"
#include "irr_export.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("BrightlaneDriver");

  bl::driver::DriverOptions opts;
  int exit_code = 0;
  if (!bl::driver::parse_driver_options(QCoreApplication::arguments(), opts, exit_code))
    return exit_code;

  if (!opts.write_irr_dir.isEmpty()) {
    const std::string err = bl::driver::write_irr_files(opts.write_irr_dir.toStdString());
    if (!err.empty()) {
      std::fprintf(stderr, "BrightlaneDriver: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  if (!opts.seed_given) opts.seed = std::random_device{}();

  // A client that vanishes must not kill the driver with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Leave through the event loop on SIGTERM/SIGINT so the socket file is removed.
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  QTimer stop_poll;
  QObject::connect(&stop_poll, &QTimer::timeout, &app, [] {
    if (g_stop) QCoreApplication::quit();
  });
  stop_poll.start(20);

  bl::driver::DriverServer server(opts);
  QString error;
  if (!server.listen(error)) {
    std::fprintf(stderr, "BrightlaneDriver: %s\n", error.toLocal8Bit().constData());
    return 1;
  }
  if (!opts.quiet)
    std::fprintf(stderr, "BrightlaneDriver: serving %s\n",
                 server.full_server_name().toLocal8Bit().constData());
  return app.exec();
}
