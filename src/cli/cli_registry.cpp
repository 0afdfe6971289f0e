/*
 * Holds the table of subcommands and the helpers they share for reading arguments, numbers and
 * spectra. screen_arguments() is the strict step: it refuses options a command does not declare,
 * while the lookup functions just search the list and report nothing. Bad numbers and files
 * without spectra are thrown as exceptions, which fail() turns into a message and exit code 1;
 * usage mistakes give 2.
 */
#include "cli_registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>

#include "common/error_text.h"
#include "common/errors.h"

namespace blcli {

std::map<std::string, Command>& registry() {
  // Created on the first call, so Registrar objects in other source files can add to it during
  // static initialisation, whatever order they run in.
  static std::map<std::string, Command> commands;
  return commands;
}

std::string opt_value(const std::vector<std::string>& args, const std::string& name,
                      const std::string& fallback) {
  std::string value = fallback;
  // Stops one short of the end, because a name in last place has no value. With "--frames 5
  // --frames 8" the later 8 wins.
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
      // Steps over the option's value: with --out listed, "a.csv --out b.json" yields only a.csv.
      // A single dash does not mark an option here, so "-5" is kept.
      if (std::find(value_opts.begin(), value_opts.end(), a) != value_opts.end()) ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

namespace {

bool looks_like_number(const std::string& a) {
  double v = 0.0;
  const char* end = a.data() + a.size();
  const auto r = std::from_chars(a.data(), end, v);
  // The whole text must be consumed: "-5" passes, "-5nm" does not.
  return r.ec == std::errc() && r.ptr == end;
}

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::optional<int> screen_arguments(const Command& command, const std::vector<std::string>& args) {
  const CommandOptions& o = command.options;
  const auto refuse = [&](const std::string& problem) {
    std::cerr << problem << "\n" << o.usage << std::endl;
    return 2;
  };
  std::optional<std::string> problem;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::cerr << o.usage << std::endl;  // stdout carries JSON only
      return 0;
    }
    // After the first problem the loop goes on only to look for a help request. A lone "-" passes
    // as an ordinary argument.
    if (problem || a.size() < 2 || a[0] != '-' || looks_like_number(a)) continue;
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (listed(o.value_opts, name)) {
      // The value is attached, so the next argument must not be skipped as one.
      if (eq != std::string::npos) continue;
      if (i + 1 >= args.size()) problem = "选项 " + a + " 缺少参数值";
      ++i;  // the value may itself start with '-'
    } else if (!listed(o.flags, a)) {
      problem = "未知选项：" + a;
    }
  }
  // A help request anywhere wins over a problem found before it.
  if (problem) return refuse(*problem);
  return std::nullopt;
}

int fail(const std::string& message) {
  std::cerr << message << std::endl;
  return 1;
}

int fail(const std::exception& e) {
  return fail(bl::error_text(e));
}

int usage_error(const std::string& usage) {
  std::cerr << usage << std::endl;
  return 2;
}

double number_arg(const std::string& text, const std::string& what) {
  double v = 0.0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  // from_chars accepts "inf" and "nan", hence the separate check for a finite value.
  if (text.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(v))
    throw bl::InvalidArgument("参数 " + what + " 不是数字：" + text);
  return v;
}

bl::SpectrumData first_spectrum(const std::string& path) {
  auto spectra = bl::load_csv(path);
  if (spectra.empty()) throw bl::Error("文件中没有谱线：" + path);
  bl::SpectrumData s = std::move(spectra.front());
  const auto& wl = s.wavelengths;
  // Finiteness is tested first because NaN has no place in an ordering and would make the
  // sortedness test meaningless.
  const bool ordered = std::all_of(wl.begin(), wl.end(), [](double w) { return std::isfinite(w); }) &&
                       std::is_sorted(wl.begin(), wl.end());
  // Arrays of different length cannot be paired point by point, so they are returned in file
  // order.
  if (ordered || wl.size() != s.intensities.size()) return s;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < wl.size(); ++i) {
    if (std::isfinite(wl[i])) order.push_back(i);
  }
  // Sorts indices so that both arrays move together; equal wavelengths keep their file order.
  // Wavelengths 500, NaN, 400 with values 1, 2, 3 become 400, 500 with 3, 1.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return wl[a] < wl[b]; });
  std::vector<double> sorted_wl, sorted_values;
  for (const std::size_t i : order) {
    sorted_wl.push_back(wl[i]);
    sorted_values.push_back(s.intensities[i]);
  }
  s.wavelengths = std::move(sorted_wl);
  s.intensities = std::move(sorted_values);
  return s;
}

bl::SpectrumData analysis_spectrum(const std::string& path) {
  bl::SpectrumData s = first_spectrum(path);
  const size_t n = std::min(s.wavelengths.size(), s.intensities.size());
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(s.wavelengths[i]) || !std::isfinite(s.intensities[i])) continue;
    // Compacts in place: kept never passes i, so no sample is overwritten before it is read.
    s.wavelengths[kept] = s.wavelengths[i];
    s.intensities[kept] = s.intensities[i];
    ++kept;
  }
  if (kept < n) std::cerr << "已删除 " << (n - kept) << " 个 NaN 数据点（视为未测量）" << std::endl;
  // Arrays of different length stay as long as the shorter one was: the
  // analyses compare the lengths only of what they are given.
  if (kept < n) {
    s.wavelengths.resize(kept);
    s.intensities.resize(kept);
  }
  return s;
}

}  // namespace blcli
