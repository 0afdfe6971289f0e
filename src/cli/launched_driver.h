// A driver a command launched for itself (--launch-driver): stopped again
// however the command ends, after the command's own link to it has closed.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

#include "common/errors.h"
#include "manager/driver_launcher.h"

namespace blcli {

class LaunchedDriver {
 public:
  // Launches the driver beside the program when `launch` is set (and none
  // serves `pipe` yet); `driver_args` go to the driver itself.
  LaunchedDriver(bool launch, const QString& pipe, const QStringList& driver_args = {}) {
    if (!launch) return;
    if (const std::string conflict = bl::pipe_path_conflict(pipe); !conflict.empty())
      throw bl::Error(conflict);
    process_ = bl::start_driver({}, pipe, QCoreApplication::applicationDirPath(), driver_args);
  }
  ~LaunchedDriver() { bl::terminate_driver(process_.get()); }
  LaunchedDriver(const LaunchedDriver&) = delete;
  LaunchedDriver& operator=(const LaunchedDriver&) = delete;

 private:
  std::unique_ptr<QProcess> process_;
};

}  // namespace blcli
