// The driver link of the commands that drive the devices step by step (tec,
// setup): an optional launched driver, the core built on its pipe, and the
// wait for every device of the driver's list.
#pragma once

#include <QString>
#include <memory>

#include "device_wait.h"
#include "launched_driver.h"
#include "manager/app_manager.h"

namespace blcli {

// Exit code when no device connected or no frame came in time (as `acquire`).
inline constexpr int EXIT_NO_DATA = 3;

class CliSession {
 public:
  // Launches the driver when `launch_driver` (stopped again however the
  // command ends) and builds the core on `pipe`.
  CliSession(const QString& pipe, bool launch_driver);
  ~CliSession();
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;

  bl::AppManager& manager() { return *manager_; }
  bl::PipeClient& client() { return *manager_->pipe_client(); }
  DeviceWait wait_for_devices(double timeout_s) { return blcli::wait_for_devices(client(), timeout_s); }

 private:
  // Declared first, so destroyed last: the client says goodbye to the driver
  // before the driver is stopped.
  LaunchedDriver driver_;
  std::unique_ptr<bl::AppManager> manager_;
};

// Seconds a command waits for the devices to connect.
inline constexpr double DEVICE_TIMEOUT_S = 10.0;

}  // namespace blcli
