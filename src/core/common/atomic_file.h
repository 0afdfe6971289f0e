// Replace a file atomically: write a temporary file in the same folder, flush
// it, then rename over the target. A failed write leaves the old file intact.
#pragma once

#include <string>
#include <string_view>

namespace bl {

// Throws bl::Error with the system's message when the write or rename fails.
void write_file_atomic(const std::string& path, std::string_view bytes);

// Whole file as bytes; throws bl::Error when it cannot be read.
std::string read_file_bytes(const std::string& path);

}  // namespace bl
