// brightlane-cli plugins: list the plug-ins of a plug-in directory, or run one
// on the first spectrum of a CSV file.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <iostream>

#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manager.h"
#include "stdout_writer.h"

namespace {

// Works on a directory whose subdirectories may each hold a plug-in described by a manifest. list
// reports those with a manifest file, broken ones included; run finds one by its id, loads it and
// hands it the first spectrum of a file. Each call builds its own PluginManager over empty
// settings, so nothing carries over between calls. Exceptions that leave either path end in
// blcli::fail.
const char* const USAGE =
    "用法：brightlane-cli plugins list [--dir DIR]\n"
    "      brightlane-cli plugins run ID FILE.csv [--dir DIR] [--timeout S]\n"
    "DIR 默认为程序目录下的 plugins；S 默认为 60 秒。";

// An empty --dir counts as not given. The default follows the program's location, not the current
// directory, and applicationDirPath needs the application object to exist already.
std::string plugin_dir(const std::vector<std::string>& args) {
  const std::string dir = blcli::opt_value(args, "--dir");
  if (!dir.empty()) return dir;
  return QDir(QCoreApplication::applicationDirPath()).filePath("plugins").toStdString();
}

bl::Json info_json(const bl::PluginInfo& i) {
  return {{"plugin_id", i.plugin_id},     {"name", i.name},
          {"version", i.version},         {"author", i.author},
          {"description", i.description}, {"input_type", i.input_type},
          {"output_type", i.output_type}, {"requires_stop", i.requires_stop}};
}

// Manifests of the directory with whether each plug-in would load, and why not.
int list(const std::vector<std::string>& args) {
  // Declared before pm, so it outlives the manager that is built on it.
  bl::Json settings = bl::Json::object();
  bl::PluginManager pm(settings);
  const QDir dir(QString::fromStdString(plugin_dir(args)));
  bl::Json out = bl::Json::array();
  for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString path = dir.filePath(sub);
    // A subdirectory without a manifest file is no plug-in and is left out; one whose manifest
    // cannot be read is listed as invalid.
    if (!QFileInfo(QDir(path).filePath(bl::PLUGIN_MANIFEST_FILE)).isFile()) continue;
    bl::PluginManifest manifest;
    try {
      manifest = bl::read_plugin_manifest(path);
    } catch (const std::exception& e) {
      // This entry has no plugin_id, which the sort below has to allow for.
      out.push_back({{"directory", sub.toStdString()}, {"valid", false}, {"message", e.what()}});
      continue;
    }
    bl::Json entry = info_json(manifest.info);
    entry["directory"] = sub.toStdString();
    const auto [ok, msg] = pm.validate_plugin(path.toStdString());
    entry["valid"] = ok;
    entry["message"] = msg;
    out.push_back(std::move(entry));
  }
  // Entries without an id compare as empty text and come first: ids b, none, a end up as none, a,
  // b. Equal ids keep their order by directory name, as the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const bl::Json& a, const bl::Json& b) {
    return a.value("plugin_id", std::string()) < b.value("plugin_id", std::string());
  });
  // With the replace handler, invalid UTF-8 in a manifest's text is printed as a replacement
  // character; the default would throw and lose the whole list.
  blcli::write_stdout(out.dump(2, ' ', false, bl::Json::error_handler_t::replace));
  return 0;
}

int run_one(const std::vector<std::string>& args, const std::string& id, const std::string& file) {
  const double timeout = blcli::number_arg(blcli::opt_value(args, "--timeout", "60"), "--timeout");
  bl::Json settings = bl::Json::object();
  bl::PluginManager pm(settings);
  const QDir dir(QString::fromStdString(plugin_dir(args)));
  QString path;
  for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    try {
      // If two directories carry the same id, the first by name is taken.
      if (bl::read_plugin_manifest(dir.filePath(sub)).info.plugin_id == id) {
        path = dir.filePath(sub);
        break;
      }
    } catch (const bl::Error&) {
      // Not this plug-in's directory (no or a broken manifest): `list` reports those.
    }
  }
  if (path.isEmpty()) return blcli::fail("插件 '" + id + "' 未找到");
  // Loading must come before run_plugin, which names the plug-in by id alone. The spectrum is read
  // afterwards, so a plug-in that fails to load is reported first.
  pm.load_plugin(path.toStdString());
  const bl::SpectrumData s = blcli::first_spectrum(file);
  bl::PluginInput input;
  input.wl = s.wavelengths;
  input.intensities = s.intensities;
  const bl::PluginOutput r = pm.run_plugin(id, input, timeout);
  const bl::Json out = {{"plugin_id", r.plugin_id},
                        {"result", r.result},
                        {"summary", r.summary},
                        {"export_path", r.export_path}};
  blcli::write_stdout(out.dump(2));
  return 0;
}

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--dir", "--timeout"});
  try {
    // Counts are exact, so a surplus word after list leads to the usage text instead of being
    // ignored.
    if (pos.size() == 1 && pos[0] == "list") return list(args);
    if (pos.size() == 3 && pos[0] == "run") return run_one(args, pos[1], pos[2]);
    return blcli::usage_error(USAGE);
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg("plugins", "List the plug-ins of a directory, or run one on FILE.csv (JSON)",
                           {USAGE, {"--dir", "--timeout"}, {}}, run);

}  // namespace
