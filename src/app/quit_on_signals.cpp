#include "quit_on_signals.h"

#include <QCoreApplication>
#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>
#endif

namespace blapp {

namespace {

std::atomic<bool> g_quit_requested{false};

#ifdef _WIN32

BOOL WINAPI on_console_event(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  // Runs on a thread of its own: hand the quit to the event loop.
  g_quit_requested = true;
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
  return TRUE;
}

#else

// A signal handler may only write to a descriptor; the notifier on the
// other end of the socket pair quits on the event loop.
int g_signal_fd[2] = {-1, -1};

void on_unix_signal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(g_signal_fd[1], &c, 1);
}

#endif

}  // namespace

void install_quit_on_signals(QCoreApplication& app) {
#ifdef _WIN32
  (void)app;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fd) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_fd[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
    notifier->setEnabled(false);
    char c;
    [[maybe_unused]] const auto n = ::read(g_signal_fd[0], &c, 1);
    g_quit_requested = true;
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = on_unix_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
#endif
}

bool quit_requested() {
  return g_quit_requested;
}

}  // namespace blapp
