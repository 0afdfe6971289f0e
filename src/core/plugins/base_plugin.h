// The contract every plug-in implements: its information, input, output and
// the interface the manager calls.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

class QWidget;

namespace bl {

struct PluginInfo {
  std::string plugin_id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string input_type = "spectrum";
  std::string output_type = "json";
  bool requires_stop = true;
};

struct PluginInput {
  std::vector<double> wl;
  std::vector<double> intensities;
  std::string data_type = "count";
  Json metadata = Json::object();
  int smooth_level = 2;
};

struct PluginOutput {
  std::string plugin_id;
  Json result = Json::object();
  std::string summary;
  std::string export_path;
};

class PluginLoadError : public Error {
 public:
  using Error::Error;
};
class PluginInputError : public Error {
 public:
  using Error::Error;
};
class PluginTimeoutError : public Error {
 public:
  using Error::Error;
};

class PluginInterface {
 public:
  virtual ~PluginInterface() = default;
  virtual PluginInfo get_info() const = 0;
  virtual PluginOutput run(const PluginInput& input) = 0;
  // (accepted, reason in Chinese when refused)
  virtual std::pair<bool, std::string> validate_input(const PluginInput& input) const { return {true, {}}; }
  virtual QWidget* get_ui_widget() { return nullptr; }
};

}  // namespace bl
