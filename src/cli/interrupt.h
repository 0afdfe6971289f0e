// Ctrl-C and SIGTERM end a command gracefully: the handler only records the
// signal, and the command's event loop notices it, stops acquiring, writes
// what it has and exits with the usual code (130 for SIGINT, 143 for SIGTERM).
#pragma once

namespace blcli {

/// Installs the handlers for SIGINT and SIGTERM (standard C signals, so the
/// same on Windows, where Ctrl-C raises SIGINT).
void catch_interrupts();

/// The signal received since catch_interrupts, or 0.
int interrupt_signal();

/// The exit code of a run ended by `signal`: 128 + the signal number.
int interrupt_exit_code(int signal);

}  // namespace blcli
