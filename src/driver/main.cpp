// BrightlaneDriver: substitute driver that simulates spectrometers behind the control socket.
#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "driver_options.h"
#include "driver_server.h"
#include "irr_export.h"

namespace {

std::atomic<bool> g_stop{false};

// Where the stdin reader posts bench commands; cleared (under the lock)
// before the server goes away, so a late line is dropped instead.
std::mutex g_bench_mutex;
bl::driver::DriverServer* g_bench_target = nullptr;
void on_signal(int) {
  g_stop = true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("BrightlaneDriver");

  bl::driver::DriverOptions opts;
  int exit_code = 0;
  if (!bl::driver::parse_driver_options(QCoreApplication::arguments(), opts, exit_code)) return exit_code;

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
  if (opts.bench_stdin) {
    // Blocking reads of stdin, portable everywhere; each line is applied on
    // the event loop. The thread is detached: it may sit in a read when the
    // driver exits, which ends it with the process.
    {
      std::lock_guard lock(g_bench_mutex);
      g_bench_target = &server;
    }
    std::thread([quiet = opts.quiet] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard lock(g_bench_mutex);
        bl::driver::DriverServer* server = g_bench_target;
        if (!server) return;
        QMetaObject::invokeMethod(
            server,
            [server, line, quiet] {
              const std::string err = server->apply_bench_command(line);
              if (!err.empty())
                std::fprintf(stderr, "BrightlaneDriver: %s\n", err.c_str());
              else if (!quiet)
                std::fprintf(stderr, "BrightlaneDriver: bench: %s\n", line.c_str());
            },
            Qt::QueuedConnection);
      }
    }).detach();
  }
  const int rc = app.exec();
  {
    std::lock_guard lock(g_bench_mutex);
    g_bench_target = nullptr;
  }
  return rc;
}
