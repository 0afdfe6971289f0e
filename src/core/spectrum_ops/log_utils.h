// The application log: logs/app.log under the work directory, rolled over at
// local midnight (suffix .YYYYMMDD, 7 kept), mirrored to standard error.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace bl {

// Logger "brightlane"; returned unchanged when it already has outputs. It
// also becomes the default logger, so every diagnostic of the core reaches
// the log file from then on.
std::shared_ptr<spdlog::logger> setup_app_logger(const std::string& work_dir);

// spdlog's stock default logger writes to standard output, which the CLI
// reserves for JSON. Replaces it by one writing standard error; a default
// logger that a program or test installed itself is left alone.
void route_default_log_to_stderr();

// One formatted line: "YYYY-MM-DD HH:MM:SS [LEVEL] message".
std::string format_log_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                            const std::string& message);

}  // namespace bl
