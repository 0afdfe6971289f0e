/*
 * Probes the driver's local socket, starts the driver process when nobody answers, and stops it
 * again. start_driver() runs its cheap refusals first, then launches the executable and polls the
 * same probe until the driver answers. The calls block the calling thread. The caller must keep
 * the returned QProcess, because destroying it kills a driver that is still running.
 */
#include "manager/driver_launcher.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QThread>

#include "common/platform_fs.h"

namespace bl {

bool is_pipe_ready(const QString& pipe_name) {
  // Local sockets have no "wait for an instance"; a short connection attempt
  // answers the same question.
  QLocalSocket socket;
  socket.connectToServer(pipe_name);
  const bool ok = socket.waitForConnected(PIPE_READY_TIMEOUT_MS);
  if (ok) {
    socket.disconnectFromServer();
    // Closing may already be complete, and waiting is only valid on a socket that is not yet
    // unconnected.
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(PIPE_READY_TIMEOUT_MS);
  }
  return ok;
}

std::string pipe_path_conflict(const QString& pipe_name) {
  const std::string file = local_socket_file(pipe_name.toStdString());
  // Without a file behind the name there is nothing that could conflict.
  if (file.empty()) return {};
  const PathKind kind = path_kind(file);
  if (kind == PathKind::Missing || kind == PathKind::LocalSocket) return {};
  return "管道 " + pipe_name.toStdString() + " 的路径 " + file +
         " 已存在且不是套接字，不能用作驱动管道（该文件不会被删除）";
}

QString driver_executable_path(const QString& app_dir) {
#ifdef Q_OS_WIN
  const QString exe = "BrightlaneDriver.exe";
#else
  const QString exe = "BrightlaneDriver";
#endif
  return QDir(app_dir).filePath("Driver/BrightlaneDriver/bin/x64/Release/net8.0-windows/" + exe);
}

// A null result covers both "not needed" and "not possible": a launched flag, a served pipe, a
// path conflict, a missing executable or a failed start.
std::unique_ptr<QProcess> start_driver(const QStringList& args, const QString& pipe_name,
                                       const QString& app_dir, const QStringList& driver_args) {
  if (args.contains("--launched")) return nullptr;
  if (is_pipe_ready(pipe_name)) return nullptr;
  if (!pipe_path_conflict(pipe_name).empty()) return nullptr;
  const QString exe = driver_executable_path(app_dir);
  if (!QFileInfo::exists(exe)) return nullptr;

  auto proc = std::make_unique<QProcess>();
  proc->setProgram(exe);
  proc->setArguments(driver_args);
  proc->setWorkingDirectory(QFileInfo(exe).absolutePath());
  // A non-default pipe name reaches the driver through the environment so
  // both sides meet on the same socket.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("BRIGHTLANE_PIPE", pipe_name);
  proc->setProcessEnvironment(env);
  proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Standard output is discarded because nothing here reads it; errors still show on our own error
  // stream.
  proc->setStandardOutputFile(QProcess::nullDevice());
  proc->start();
  if (!proc->waitForStarted(2000)) return nullptr;

  // Sixteen rounds of 500 ms give the driver about 8 s, plus up to 100 ms for each failed probe.
  for (int attempt = 0; attempt < DRIVER_POLL_ATTEMPTS; ++attempt) {
    QThread::msleep(DRIVER_POLL_SLEEP_MS);
    if (is_pipe_ready(pipe_name)) return proc;
    if (proc->state() == QProcess::NotRunning) return nullptr;
  }
  // The driver is slow but was started here, so the caller still gets it and can terminate it
  // later.
  return proc;
}

// Asks politely for up to 3 s, then kills and waits one more second. The QProcess object itself
// stays with its owner.
void terminate_driver(QProcess* driver) {
  if (!driver || driver->state() == QProcess::NotRunning) return;
  driver->terminate();
  if (!driver->waitForFinished(3000)) {
    driver->kill();
    driver->waitForFinished(1000);
  }
}

}  // namespace bl
