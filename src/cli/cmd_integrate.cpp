// brightlane-cli integrate: the trapezoid integral of a band of a spectrum file.
#include <charconv>
#include <cmath>
#include <iostream>

#include "analysis/band_integrator.h"
#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "spectrum_ops/spectrum_io.h"

namespace {

double parse_arg(const std::string& s, const std::string& what) {
  double v = 0.0;
  const char* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v);
  if (s.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(v))
    throw bl::InvalidArgument("参数 " + what + " 不是数字：" + s);
  return v;
}

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {"--data-type"});
  if (pos.size() != 3)
    return blcli::fail("用法：brightlane-cli integrate FILE.csv START END [--data-type auto|count|irradiance]");
  try {
    const double start = parse_arg(pos[1], "START");
    const double end = parse_arg(pos[2], "END");
    const auto spectra = bl::load_csv(pos[0]);
    if (spectra.empty()) return blcli::fail("文件中没有谱线：" + pos[0]);
    const auto& s = spectra.front();
    const auto r = bl::integrate_band(s.wavelengths, s.intensities, start, end,
                                      blcli::opt_value(args, "--data-type", "auto"));
    bl::Json out = bl::Json::object();
    out["wl_start"] = r.wl_start;
    out["wl_end"] = r.wl_end;
    out["integral"] = r.integral;
    out["unit"] = r.unit;
    out["data_type"] = r.data_type;
    out["point_count"] = r.point_count;
    out["method"] = r.method;
    std::cout << out.dump(2) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e.what());
  }
}

const blcli::Registrar reg("integrate", "Integrate the first spectrum of FILE.csv from START to END nm (JSON)", run);

}  // namespace
