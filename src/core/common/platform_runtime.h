// The calls outside file handling that differ between systems: naming a
// thread for debuggers and profilers, and breaking a time into local
// calendar fields. Everything platform-specific about them lives here.
#pragma once

#include <ctime>

namespace bl {

/// Names the calling thread (shortened to what the system keeps); a system
/// without thread names ignores it.
void name_current_thread(const char* name);

/// `t` in the local time zone; all fields zero when the system cannot
/// convert it.
std::tm local_calendar_time(std::time_t t);

}  // namespace bl
