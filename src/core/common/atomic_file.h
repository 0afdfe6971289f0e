// Replace a file atomically: write a temporary file in the same folder, check
// every write, sync it, then rename over the target. A failed write leaves the
// old file intact and says why ("磁盘空间不足", ...).
#pragma once

#include <string>
#include <string_view>

#include "common/durable_file.h"

namespace bl {

// Throws bl::Error "无法写入文件 {path}：{reason}" when any step fails.
void write_file_atomic(const std::string& path, std::string_view bytes,
                       FileAccess access = FileAccess::Default);

// Whole file as bytes; throws bl::Error when it cannot be read.
std::string read_file_bytes(const std::string& path);

}  // namespace bl
