/*
 * Launches the driver if asked, then builds the manager on the same pipe; the session owns both.
 */
#include "cli_session.h"

#include "manager/core_builder.h"
#include "manager/pipe_client.h"

namespace blcli {

CliSession::CliSession(const QString& pipe, bool launch_driver) : driver_(launch_driver, pipe) {
  bl::CoreBuildOptions build;
  build.pipe_name = pipe;
  manager_ = bl::build_manager(build);
}

CliSession::~CliSession() = default;

}  // namespace blcli
