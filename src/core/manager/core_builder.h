// Builds the application core the way start-up does: manager, settings,
// registered modules, Raman session, plug-in manager and the pipe client.
// Shared by the GUI program and the headless CLI.
#pragma once

#include <QString>
#include <memory>

#include "manager/app_manager.h"

namespace bl {

struct CoreBuildOptions {
  QString settings_path = "settings.json";
  QString pipe_name;        // empty: resolve from arguments/environment
  QString application_dir;  // empty: the program's directory
  bool start_pipe_client = true;
};

// What the user reads when a channel stops delivering spectra while the
// others go on, or delivers again.
QString channel_silence_text(int channel_id, bool silent, double seconds);

// Wires the pipe client's callbacks into the manager's signals.
void connect_pipe_client(AppManager& manager, const QString& pipe_name);

std::unique_ptr<AppManager> build_manager(const CoreBuildOptions& options = {});

}  // namespace bl
