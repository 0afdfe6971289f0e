#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace blcli {

namespace {

// Only a lock-free atomic may be touched from a signal handler.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void remember_signal(int sig) {
  g_signal.store(sig, std::memory_order_relaxed);
}

}  // namespace

void catch_interrupts() {
  std::signal(SIGINT, remember_signal);
  std::signal(SIGTERM, remember_signal);
#ifdef SIGPIPE
  // A reader that went away is a failed write to report, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

int interrupt_signal() {
  return g_signal.load(std::memory_order_relaxed);
}

int interrupt_exit_code(int signal) {
  return 128 + signal;
}

}  // namespace blcli
