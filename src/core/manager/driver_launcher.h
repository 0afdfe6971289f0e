// Finding and launching the driver process, shared by the GUI start-up and
// the headless CLI.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

namespace bl {

inline constexpr int PIPE_READY_TIMEOUT_MS = 100;
inline constexpr int DRIVER_POLL_ATTEMPTS = 16;
inline constexpr int DRIVER_POLL_SLEEP_MS = 500;

// True when a driver answers on the pipe within the readiness timeout.
bool is_pipe_ready(const QString& pipe_name);

// Why `pipe_name` cannot be used for a driver: something that is not a
// socket is at its path (a driver would have to delete it); empty when the
// name is free or names a socket.
std::string pipe_path_conflict(const QString& pipe_name);

// Where the driver executable lies below the application directory.
QString driver_executable_path(const QString& app_dir);

// Launches the driver unless --launched is among args or one already serves
// the pipe; returns the process only when this call started it.
// `driver_args` go to the driver itself (the substitute driver's bench
// options); the application's own start-up passes none.
std::unique_ptr<QProcess> start_driver(const QStringList& args, const QString& pipe_name,
                                       const QString& app_dir, const QStringList& driver_args = {});

// Terminates a driver we launched, if it still runs.
void terminate_driver(QProcess* driver);

}  // namespace bl
