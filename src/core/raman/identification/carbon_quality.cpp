#include "raman/identification/carbon_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "common/errors.h"
#include "numerics/interpolation.h"
#include "numerics/length_check.h"
#include "numerics/number_text.h"
#include "numerics/peak_detection.h"
#include "numerics/statistics.h"
#include "raman/identification/lorentz_fit.h"
#include "raman/identification/preprocessing.h"

namespace bl {
namespace {

struct Band {
  const char* name;
  double center;
  double half_window;
};
constexpr Band BANDS[] = {
    {"D", 1350.0, 50.0}, {"G", 1580.0, 40.0}, {"2D", 2700.0, 80.0}, {"D+G", 2940.0, 60.0}};
constexpr double RBM_LOW = 150.0, RBM_HIGH = 350.0, RBM_HALF_WINDOW = 30.0;
constexpr double GAMMA_MIN = 0.5;
// Breathing modes of single nanotubes are a few cm⁻¹ wide, of bundles up to
// about 15 cm⁻¹.
constexpr double RBM_MAX_FWHM = 20.0;

double population_std(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / static_cast<double>(v.size()));
}

CarbonPeak not_found(const std::string& name, double center) {
  return CarbonPeak{name, center, 0.0, 0.0, false};
}

const CarbonPeak* by_name(const std::vector<CarbonPeak>& peaks, const char* name) {
  for (const auto& p : peaks) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

double robust_noise_level(std::span<const double> intensity) {
  // Median absolute deviation of the first differences: lines and slow
  // backgrounds barely move it, white noise of deviation σ gives σ·√2 before
  // the √2 is taken out again.
  std::vector<double> diffs;
  diffs.reserve(intensity.size());
  for (size_t i = 1; i < intensity.size(); ++i) {
    const double d = intensity[i] - intensity[i - 1];
    if (std::isfinite(d)) diffs.push_back(d);
  }
  if (diffs.size() < 2) return 0.0;
  const double m = median(diffs);
  for (double& d : diffs) d = std::fabs(d - m);
  const double mad = median(diffs);
  return std::isfinite(mad) ? 1.482602218505602 * mad / std::sqrt(2.0) : 0.0;
}

CarbonPeak fit_carbon_band(std::span<const double> shift_cm, std::span<const double> intensity,
                           const std::string& name, double c, double h) {
  return fit_carbon_band(shift_cm, intensity, name, c, h, robust_noise_level(intensity));
}

CarbonPeak fit_carbon_band(std::span<const double> shift_cm, std::span<const double> intensity,
                           const std::string& name, double c, double h, double noise_floor) {
  std::vector<double> xs, ys;
  const size_t n = std::min(shift_cm.size(), intensity.size());
  for (size_t i = 0; i < n; ++i) {
    if (shift_cm[i] >= c - h && shift_cm[i] <= c + h) {
      xs.push_back(shift_cm[i]);
      ys.push_back(intensity[i]);
    }
  }
  if (xs.size() < 5) return not_found(name, c);

  const auto [mn, mx] = std::minmax_element(ys.begin(), ys.end());
  const double amp0 = *mx - *mn;
  if (!(amp0 > 0.0) || !std::isfinite(amp0)) return not_found(name, c);

  // A line narrower than the sampling could sit between two samples with any
  // amplitude, and one a single sample wide is a lone noise spike: of 100
  // noise samples one is above 2.6σ. The narrowest accepted line is two
  // sample steps wide at half maximum (γ ≥ one step), whatever finer floor the
  // band table would allow.
  std::vector<double> steps;
  for (size_t i = 1; i < xs.size(); ++i) steps.push_back(std::fabs(xs[i] - xs[i - 1]));
  const double spacing = median(steps);
  const double gamma_min = std::isfinite(spacing) ? std::max(GAMMA_MIN, spacing) : GAMMA_MIN;
  if (!(gamma_min < h)) return not_found(name, c);

  LorentzBounds bounds;
  bounds.lower = {0.0, c - h, gamma_min};
  bounds.upper = {5.0 * amp0 + 1.0, c + h, h};
  const LorentzParams start{amp0, xs[static_cast<size_t>(mx - ys.begin())], std::max(1.0, h / 5.0), *mn};
  const LorentzFitResult fit = fit_lorentzian_bounded(xs, ys, start, bounds);
  if (!fit.converged) return not_found(name, c);
  const LorentzParams& p = fit.params;

  std::vector<double> resid(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    const double d = xs[i] - p.centre;
    resid[i] = ys[i] - (p.base + p.amp * p.gamma * p.gamma / (d * d + p.gamma * p.gamma));
  }
  // The residuals of a window alone can be tiny when the model follows the
  // noise; the spectrum's own noise level keeps the test honest.
  double noise = std::max(population_std(resid), std::isfinite(noise_floor) ? noise_floor : 0.0);
  if (noise == 0.0) noise = 1e-6;
  if (!(p.amp / noise >= 3.0)) return not_found(name, c);
  // A centre on the window's edge is the flank of a band outside the window
  // (the 2D band's tail in the D+G window), not a band of its own.
  const double edge = 1e-6 * std::max(1.0, h);
  if (std::fabs(p.centre - (c - h)) <= edge || std::fabs(p.centre - (c + h)) <= edge)
    return not_found(name, c);
  return CarbonPeak{name, p.centre, p.amp, 2.0 * p.gamma, true};
}

std::optional<CarbonPeak> detect_rbm(std::span<const double> shift_cm, std::span<const double> intensity) {
  return detect_rbm(shift_cm, intensity, robust_noise_level(intensity));
}

std::optional<CarbonPeak> detect_rbm(std::span<const double> shift_cm, std::span<const double> intensity,
                                     double noise_floor) {
  std::vector<double> xs, ys;          // the RBM window
  std::vector<double> wide_x, wide_y;  // the window with the fit's half window on both sides
  const size_t n = std::min(shift_cm.size(), intensity.size());
  for (size_t i = 0; i < n; ++i) {
    const double s = shift_cm[i];
    if (s >= RBM_LOW && s <= RBM_HIGH) {
      xs.push_back(s);
      ys.push_back(intensity[i]);
    }
    if (s >= RBM_LOW - RBM_HALF_WINDOW && s <= RBM_HIGH + RBM_HALF_WINDOW) {
      wide_x.push_back(s);
      wide_y.push_back(intensity[i]);
    }
  }
  if (xs.size() < 5) return std::nullopt;
  double noise = population_std(ys);
  if (noise == 0.0) noise = 1e-6;
  if (!std::isfinite(noise)) return std::nullopt;

  // Maxima inside the window, but measured on the wider span: a line at
  // 152 cm⁻¹ has its left flank below 150, and cut there its prominence would
  // be only what is left of that flank.
  PeakDetectOptions opt;
  opt.prominence_min = 3.0 * noise;
  opt.distance = 5.0;
  const PeakDetectResult found = find_peaks(wide_y, opt);
  std::optional<size_t> best;
  for (size_t k = 0; k < found.peaks.size(); ++k) {
    const double at = wide_x[static_cast<size_t>(found.peaks[k])];
    if (at < RBM_LOW || at > RBM_HIGH) continue;
    if (!best || found.prominences[k] > found.prominences[*best]) best = k;
  }
  if (!best) return std::nullopt;
  const double centre = wide_x[static_cast<size_t>(found.peaks[*best])];
  // The candidate has to pass the same found-test as every band, against the
  // spectrum's noise level, not only stand out of its own window; and be as
  // narrow as a breathing mode: the broad second-order band of silicon near
  // 300 cm⁻¹ (FWHM 25 cm⁻¹ and more) is no nanotube.
  CarbonPeak rbm = fit_carbon_band(shift_cm, intensity, "RBM", centre, RBM_HALF_WINDOW, noise_floor);
  if (!rbm.found || !(rbm.fwhm_cm <= RBM_MAX_FWHM)) return std::nullopt;
  return rbm;
}

std::string detect_material(std::span<const double> shift_cm, std::span<const double> intensity) {
  return detect_material(shift_cm, intensity, robust_noise_level(intensity));
}

std::string detect_material(std::span<const double> shift_cm, std::span<const double> intensity,
                            double noise_floor) {
  if (std::min(shift_cm.size(), intensity.size()) < 8) return "unknown";
  if (detect_rbm(shift_cm, intensity, noise_floor)) return "cnt";
  const CarbonPeak g = fit_carbon_band(shift_cm, intensity, "G", 1580.0, 40.0, noise_floor);
  const CarbonPeak d2 = fit_carbon_band(shift_cm, intensity, "2D", 2700.0, 80.0, noise_floor);
  if (g.found && d2.found && g.intensity > 0.0)
    return d2.intensity / g.intensity >= 0.4 ? "graphene" : "graphite";
  if (g.found) return "graphite";
  return "unknown";
}

std::string estimate_layers(double r, double w) {
  if (r > 2.0 && w < 40.0) return "单层";
  if (r > 1.0 && r <= 2.0) return "双层";
  if (r > 0.4 && r <= 1.0) return "少层（3–10 层）";
  return "多层 / 块状";
}

std::pair<std::string, std::string> grade_carbon(std::optional<double> id_over_ig, bool g_found) {
  if (id_over_ig) {
    const double r = *id_over_ig;
    const std::string t = format_fixed(r, 2);
    if (r < 0.1) return {"优", "I_D/I_G=" + t + " < 0.1，几乎无缺陷"};
    if (r < 0.5) return {"良", "I_D/I_G=" + t + "，缺陷较少"};
    if (r < 1.5) return {"中", "I_D/I_G=" + t + "，缺陷明显"};
    return {"差", "I_D/I_G=" + t + " ≥ 1.5，严重缺陷"};
  }
  if (g_found) return {"中", "未检测到 D 峰或 D 峰拟合失败，仅 G 峰可见"};
  return {"差", "未检测到 G 峰，无法判断碳材料品质"};
}

CarbonQuality analyze_carbon(std::span<const double> shift_cm, std::span<const double> intensity_raw,
                             bool apply_preprocessing) {
  check_same_length(shift_cm.size(), intensity_raw.size(), "shift_cm 与 intensity_raw 长度必须一致");
  const std::vector<double> y = apply_preprocessing
                                    ? preprocess_full(shift_cm, intensity_raw)
                                    : std::vector<double>(intensity_raw.begin(), intensity_raw.end());
  // The measurement's noise, taken before the preprocessing smooths it: a band
  // counts as found only when it stands three noise deviations above it.
  const double noise_floor = robust_noise_level(intensity_raw);
  CarbonQuality q;
  q.material = detect_material(shift_cm, y, noise_floor);
  for (const Band& b : BANDS) {
    q.peaks.push_back(fit_carbon_band(shift_cm, y, b.name, b.center, b.half_window, noise_floor));
  }
  const std::optional<CarbonPeak> rbm = detect_rbm(shift_cm, y, noise_floor);
  if (rbm) q.peaks.push_back(*rbm);

  const CarbonPeak& d = *by_name(q.peaks, "D");
  const CarbonPeak& g = *by_name(q.peaks, "G");
  const CarbonPeak& d2 = *by_name(q.peaks, "2D");
  const bool g_ok = g.found && g.intensity > 0.0;
  if (g_ok) {
    q.g_fwhm = g.fwhm_cm;
    if (d.found) q.id_over_ig = d.intensity / g.intensity;
    if (d2.found) q.i2d_over_ig = d2.intensity / g.intensity;
  }
  if (q.material == "graphene" && q.i2d_over_ig)
    q.layers_estimate = estimate_layers(*q.i2d_over_ig, d2.fwhm_cm);
  if (q.material == "cnt" && rbm && rbm->center_cm > 0.0) q.cnt_diameter_nm = 248.0 / rbm->center_cm;
  std::tie(q.grade, q.grade_reason) = grade_carbon(q.id_over_ig, g_ok);
  return q;
}

}  // namespace bl
