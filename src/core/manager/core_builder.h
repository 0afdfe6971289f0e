// Builds the application core the way start-up does: manager, settings,
// registered modules, Raman session, plug-in manager and the pipe client.
// Shared by the GUI program and the headless CLI.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "common/app_paths.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"

namespace bl {

struct CoreBuildOptions {
  QString settings_path = default_settings_path();  // empty: no settings file
  QString pipe_name;                                // empty: resolve from arguments/environment
  QString application_dir;                          // empty: the program's directory
  bool start_pipe_client = true;
  // The pipe client's delays; tests shorten them instead of waiting them out.
  PipeClientTiming pipe_timing;
};

// What the user reads when a channel stops delivering spectra while the
// others go on, or delivers again.
QString channel_silence_text(int channel_id, bool silent, double seconds);

// Wires the pipe client's callbacks into the manager's signals.
void connect_pipe_client(AppManager& manager, const QString& pipe_name, PipeClientTiming timing = {});

// The driver pipe: --pipe, else BRIGHTLANE_PIPE, else the name chosen in the
// settings file, else the built-in name.
QString configured_pipe_name(const QStringList& args, const QString& settings_path = default_settings_path());

std::unique_ptr<AppManager> build_manager(const CoreBuildOptions& options = {});

}  // namespace bl
