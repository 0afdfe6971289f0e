// Subcommands of brightlane-cli register themselves here, one file each, so
// adding one never touches the others.
#pragma once

#include <functional>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "spectrum_ops/spectrum_io.h"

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
// The same for a caught failure, in words the user reads ("内存不足" rather
// than std::bad_alloc).
int fail(const std::exception& e);
// A finite number written in full in `text`; bl::InvalidArgument naming
// `what` otherwise.
double number_arg(const std::string& text, const std::string& what);
// The first spectrum of a CSV file (a file may hold several); bl::Error when
// it holds none. Its points come in ascending wavelength order whatever the
// file's order (instruments and exports that list high-to-low would
// otherwise find no peaks and integrate to negative areas); points without a
// wavelength are dropped.
bl::SpectrumData first_spectrum(const std::string& path);

}  // namespace blcli
