#include "common/platform_runtime.h"

#include <QtGlobal>
#include <string>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace bl {

void name_current_thread(const char* name) {
#ifdef Q_OS_WIN
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // thread names are ASCII
  ::SetThreadDescription(::GetCurrentThread(), wide.c_str());
#elif defined(Q_OS_MACOS)
  ::pthread_setname_np(name);
#else
  // Linux keeps 15 characters of a thread name and refuses longer ones.
  const std::string shortened = std::string(name).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
#endif
}

std::tm local_calendar_time(std::time_t t) {
  std::tm tm{};
#ifdef Q_OS_WIN
  if (::localtime_s(&tm, &t) != 0) tm = std::tm{};
#else
  if (!::localtime_r(&t, &tm)) tm = std::tm{};
#endif
  return tm;
}

}  // namespace bl
