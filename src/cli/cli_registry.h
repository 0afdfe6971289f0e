// Subcommands of brightlane-cli register themselves here, one file each, so
// adding one never touches the others.
#pragma once

#include <QCoreApplication>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spectrum_ops/spectrum_io.h"

namespace blcli {

// args excludes the program name and the subcommand itself. Return the exit code.
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

// What a subcommand accepts: its usage text and the options it knows, those
// that take a value ("--out FILE", also written "--out=FILE") and plain flags.
struct CommandOptions {
  std::string usage;
  std::vector<std::string> value_opts;
  std::vector<std::string> flags;
};

// Creates the application object a subcommand runs under; absent: a
// QCoreApplication. A command that draws needs a QApplication.
using AppFactory = std::function<std::unique_ptr<QCoreApplication>(int& argc, char** argv)>;

struct Command {
  std::string summary;
  CommandFn run;
  CommandOptions options;
  AppFactory make_app;
};

std::map<std::string, Command>& registry();

struct Registrar {
  Registrar(const std::string& name, const std::string& summary, CommandOptions options, CommandFn fn) {
    registry()[name] = Command{summary, std::move(fn), std::move(options), {}};
  }
  Registrar(const std::string& name, const std::string& summary, CommandOptions options, CommandFn fn,
            AppFactory make_app) {
    registry()[name] = Command{summary, std::move(fn), std::move(options), std::move(make_app)};
  }
};

// Checks a subcommand's arguments before it runs, so that nothing starts (no
// driver, no file) on a help request or a mistyped option. "--help" or "-h"
// prints the usage on stderr (stdout carries JSON only) and gives 0; an
// unknown option, or a value option without its value, prints the problem
// and the usage on stderr and gives 2. Returns std::nullopt when the command may run. Arguments that look
// like numbers ("-5", "-1.5e3") are values, not options.
std::optional<int> screen_arguments(const Command& command, const std::vector<std::string>& args);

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
// A command line the command cannot run with (a missing or extra argument):
// the usage on stderr and exit code 2, as for an unknown option.
int usage_error(const std::string& usage);
// The same for a caught failure, in words the user reads ("内存不足" rather
// than std::bad_alloc).
int fail(const std::exception& e);
// A finite number written in full in `text`; bl::InvalidArgument "参数
// {what} 不是数字：{text}" otherwise. Every command reads its numbers here,
// so one mistake reads the same everywhere.
double number_arg(const std::string& text, const std::string& what);
// The first spectrum of a CSV file (a file may hold several); bl::Error when
// it holds none. Its points come in ascending wavelength order whatever the
// file's order (instruments and exports that list high-to-low would
// otherwise find no peaks and integrate to negative areas); points without a
// wavelength are dropped.
bl::SpectrumData first_spectrum(const std::string& path);
// The first spectrum for the analysis commands (peaks, integrate, fit-thermal,
// raman calibrate / analyze / library match). One rule for undefined samples:
// a sample whose wavelength or value is NaN (or infinite) was not measured, so
// it is removed before the analysis, which then sees only the measured
// samples (an integral bridges the gap by the trapezoid between its measured
// neighbours). The number removed is reported on stderr.
bl::SpectrumData analysis_spectrum(const std::string& path);
// Text appended to the usage of the analysis commands.
inline constexpr const char* NAN_RULE_TEXT =
    "\nNaN 数据点视为未测量，分析前删除（在 stderr 报告删除的点数）。";

}  // namespace blcli
