// Subcommands of brightlane-cli register themselves here, one file each, so
// adding one never touches the others.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace blcli {

// args excludes the program name and the subcommand itself. Return the exit code.
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Command {
  std::string summary;
  CommandFn run;
};

std::map<std::string, Command>& registry();

struct Registrar {
  Registrar(const std::string& name, const std::string& summary, CommandFn fn) {
    registry()[name] = Command{summary, std::move(fn)};
  }
};

// Small helpers shared by subcommands.
// Value of "--name VALUE" (last occurrence), or fallback.
std::string opt_value(const std::vector<std::string>& args, const std::string& name,
                      const std::string& fallback = {});
// All values of a repeatable "--name VALUE".
std::vector<std::string> opt_values(const std::vector<std::string>& args, const std::string& name);
bool has_flag(const std::vector<std::string>& args, const std::string& name);
// Arguments that are neither options nor option values. value_opts lists the
// options that take a value.
std::vector<std::string> positionals(const std::vector<std::string>& args,
                                     const std::vector<std::string>& value_opts);
// Prints the message on stderr and returns the failure exit code.
int fail(const std::string& message);

}  // namespace blcli
