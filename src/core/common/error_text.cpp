/*
 * Turns a caught exception into user text by testing its dynamic type, falling back to what().
 */
#include "common/error_text.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "common/platform_fs.h"

namespace bl {

std::string error_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "内存不足";
  // filesystem_error derives from system_error, so it must be tested first or the path would be
  // lost.
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    std::string text = os_error_reason(fe->code().value());
    if (!fe->path1().empty()) text = fe->path1().string() + "：" + text;
    return text;
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    // Codes of other categories are not system error numbers, so those exceptions keep their own
    // text.
    if (se->code().category() == std::generic_category() || se->code().category() == std::system_category()) {
      return os_error_reason(se->code().value());
    }
  }
  return e.what();
}

}  // namespace bl
