// The application log: logs/app.log under the work directory, rolled over at
// local midnight (suffix .YYYYMMDD, 7 kept), mirrored to standard error.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace bl {

// Logger "brightlane"; returned unchanged when it already has outputs.
std::shared_ptr<spdlog::logger> setup_app_logger(const std::string& work_dir);

// One formatted line: "YYYY-MM-DD HH:MM:SS [LEVEL] message".
std::string format_log_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                            const std::string& message);

}  // namespace bl
