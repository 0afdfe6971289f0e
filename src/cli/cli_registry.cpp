#include "cli_registry.h"

#include <algorithm>
#include <iostream>

namespace blcli {

std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> commands;
  return commands;
}

std::string opt_value(const std::vector<std::string>& args, const std::string& name,
                      const std::string& fallback) {
  std::string value = fallback;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) value = args[i + 1];
  }
  return value;
}

std::vector<std::string> opt_values(const std::vector<std::string>& args, const std::string& name) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) out.push_back(args[i + 1]);
  }
  return out;
}

bool has_flag(const std::vector<std::string>& args, const std::string& name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::vector<std::string> positionals(const std::vector<std::string>& args,
                                     const std::vector<std::string>& value_opts) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0) {
      if (std::find(value_opts.begin(), value_opts.end(), a) != value_opts.end()) ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

int fail(const std::string& message) {
  std::cerr << message << std::endl;
  return 1;
}

}  // namespace blcli
