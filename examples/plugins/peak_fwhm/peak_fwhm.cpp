// Example plug-in: the highest peak of the spectrum and its full width at
// half maximum, with the half-maximum crossings found by linear
// interpolation between samples. Undefined (NaN) samples are skipped.
#include <cmath>
#include <cstdio>
#include <string>

#include "plugins/base_plugin.h"

namespace {

class PeakFwhmPlugin : public bl::PluginInterface {
 public:
  bl::PluginInfo get_info() const override {
    bl::PluginInfo info;
    info.plugin_id = "peak_fwhm";
    info.name = "峰值与半高宽";
    info.version = "1.0";
    info.author = "Brightlane";
    info.description = "报告当前谱线的最高峰位置与半高宽";
    info.requires_stop = false;
    return info;
  }

  std::pair<bool, std::string> validate_input(const bl::PluginInput& in) const override {
    if (in.wl.size() < 3 || in.wl.size() != in.intensities.size())
      return {false, "光谱为空或波长与强度长度不一致"};
    if (peak_index(in) < 0) return {false, "光谱没有有效数据"};
    return {true, {}};
  }

  bl::PluginOutput run(const bl::PluginInput& in) override {
    bl::PluginOutput out;
    out.plugin_id = "peak_fwhm";
    const long p = peak_index(in);
    if (p < 0) {
      out.summary = "没有找到峰";
      return out;
    }
    const auto& x = in.wl;
    const auto& y = in.intensities;
    const double half = y[p] / 2.0;
    // Walks from the peak to the first sample at or below half height and
    // interpolates between it and its neighbour towards the peak.
    auto crossing = [&](long step) -> double {
      long prev = p;
      for (long i = p + step; i >= 0 && i < static_cast<long>(y.size()); i += step) {
        if (std::isnan(y[i])) continue;
        if (y[i] <= half) {
          const double t = (y[prev] - half) / (y[prev] - y[i]);
          return x[prev] + t * (x[i] - x[prev]);
        }
        prev = i;
      }
      return NAN;
    };
    const double left = crossing(-1);
    const double right = crossing(+1);
    const double fwhm = std::abs(right - left);
    out.result["peak_wl"] = x[p];
    out.result["peak_value"] = y[p];
    // A peak that does not fall to half height inside the spectrum has no
    // width; null rather than a number that would look measured.
    out.result["fwhm"] = std::isfinite(fwhm) ? bl::Json(fwhm) : bl::Json(nullptr);
    char text[160];
    if (std::isfinite(fwhm)) {
      std::snprintf(text, sizeof text, "峰值 %.2f nm，半高宽 %.2f nm", x[p], fwhm);
    } else {
      std::snprintf(text, sizeof text, "峰值 %.2f nm，半高宽无法确定", x[p]);
    }
    out.summary = text;
    return out;
  }

 private:
  static long peak_index(const bl::PluginInput& in) {
    long best = -1;
    const size_t n = std::min(in.wl.size(), in.intensities.size());
    for (size_t i = 0; i < n; ++i) {
      if (!std::isfinite(in.intensities[i]) || !std::isfinite(in.wl[i])) continue;
      if (best < 0 || in.intensities[i] > in.intensities[best]) best = static_cast<long>(i);
    }
    return best;
  }
};

}  // namespace

BL_PLUGIN_DEFINE_ABI()

BL_PLUGIN_EXPORT bl::PluginInterface* bl_create_plugin(const char* entry_class) {
  if (entry_class && std::string(entry_class) == "PeakFwhmPlugin") return new PeakFwhmPlugin();
  return nullptr;
}
