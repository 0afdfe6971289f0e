// The text shown to the user for a caught failure.
#pragma once

#include <exception>
#include <string>

namespace bl {

/// Our own failures as they are; those of the standard library in Chinese
/// where their English text would mean nothing to the user: memory
/// exhaustion "内存不足", a system error's reason ("磁盘空间不足", ...).
std::string error_text(const std::exception& e);

}  // namespace bl
