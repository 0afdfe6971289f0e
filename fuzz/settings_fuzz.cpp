// settings.json from arbitrary bytes: loading never throws and always leaves
// an object; a file that holds an object is taken as it is, reads back the
// same after a save, and its remembered integration times are either usable
// (finite, above zero) or ignored.
#include <QString>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "fuzz_support.h"
#include "manager/app_manager.h"

using bl::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bl::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = bl::fuzz::write_file(bl::fuzz::in_scratch("settings.json"), bytes);
  const bl::Json parsed = bl::Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);

  bl::AppManager m;
  m.load_settings(QString::fromStdString(path));
  check(m.settings().is_object(), "settings are not an object");
  if (parsed.is_discarded() || !parsed.is_object()) return 0;
  check(m.settings() == parsed, "a valid settings object was not taken as it is");

  if (const auto mem = parsed.find("integration_memory"); mem != parsed.end() && mem->is_object()) {
    for (auto it = mem->begin(); it != mem->end(); ++it) {
      if (const auto ms = m.get_integration_memory(it.key()))
        check(std::isfinite(*ms) && *ms > 0, "an unusable integration time was remembered");
    }
  }
  try {
    m.save_settings();
  } catch (const bl::Error& e) {
    bl::fuzz::fail(e.what());
  }
  bl::AppManager again;
  again.load_settings(QString::fromStdString(path));
  check(again.settings() == parsed, "the settings changed through a save");
  return 0;
}
