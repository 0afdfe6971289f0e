// plugin.json from arbitrary bytes beside a valid neighbour: reading the
// manifest gives a manifest or bl::Error, the scan skips a bad one and still
// lists the neighbour, and the validation answers without throwing.
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "fuzz_support.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manager.h"

using bl::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bl::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = bl::fuzz::in_scratch("plugins");
  // The static initializer runs its lambda once per process, so the neighbour's files and both
  // markers are written on the first input only. Later inputs replace nothing but
  // b_fuzzed/plugin.json, and rely on the scratch folder keeping the rest.
  static const bool neighbour = [&] {
    bl::fuzz::write_file(dir + "/a_neighbour/plugin.json",
                         R"({"plugin_id": "a_neighbour", "name": "邻居", "version": "1.0", "author": "x",)"
                         R"( "description": "y", "entry_module": "libnone.so", "entry_class": "None"})");
    bl::fuzz::write_file(dir + "/a_neighbour/plugin.marker", "");
    bl::fuzz::write_file(dir + "/b_fuzzed/plugin.marker", "");
    return true;
  }();
  (void)neighbour;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bl::fuzz::write_file(dir + "/b_fuzzed/plugin.json", bytes);

  // Remembers whether the direct reader accepted the manifest, as the yardstick for the scan
  // below.
  bool read = false;
  try {
    const bl::PluginManifest m = bl::read_plugin_manifest(QString::fromStdString(dir + "/b_fuzzed"));
    read = true;
    (void)m;
  } catch (const bl::Error&) {
  }
  bl::Json settings = bl::Json::object();
  const bl::PluginManager manager(settings);
  const auto found = manager.discover_plugins(dir);
  int neighbours = 0;
  // Counted rather than tested for exactly one, because the fuzzed manifest may itself claim the
  // neighbour's id and name.
  for (const bl::PluginInfo& p : found) neighbours += p.plugin_id == "a_neighbour" && p.name == "邻居";
  check(neighbours >= 1, "the valid neighbour is no longer listed");
  // One entry for the neighbour, plus one when the fuzzed manifest was readable.
  check(found.size() == (read ? 2u : 1u), "the scan and the manifest reader disagree");
  // Runs for refused manifests too, and outside the try block, so an exception here ends the run
  // as a finding.
  const auto [valid, reason] = manager.validate_plugin(dir + "/b_fuzzed");
  check(valid || !reason.empty(), "a refused plug-in without a reason");
  return 0;
}
