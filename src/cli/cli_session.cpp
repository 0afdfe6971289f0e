#include "cli_session.h"

#include <QCoreApplication>

#include "manager/core_builder.h"
#include "manager/driver_launcher.h"
#include "manager/pipe_client.h"

namespace blcli {

CliSession::CliSession(const QString& pipe, bool launch_driver) {
  if (launch_driver) driver_ = bl::start_driver({}, pipe, QCoreApplication::applicationDirPath());
  bl::CoreBuildOptions build;
  build.pipe_name = pipe;
  manager_ = bl::build_manager(build);
}

CliSession::~CliSession() {
  // The client says goodbye to the driver before the driver is stopped.
  manager_.reset();
  bl::terminate_driver(driver_.get());
}

}  // namespace blcli
