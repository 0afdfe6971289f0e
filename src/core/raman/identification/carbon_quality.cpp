#include "raman/identification/carbon_quality.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "numerics/length_check.h"
#include "numerics/number_text.h"
#include "numerics/peak_detection.h"
#include "raman/identification/preprocessing.h"

namespace bl {
namespace {

struct Band {
  const char* name;
  double center;
  double half_window;
};
constexpr Band BANDS[] = {{"D", 1350.0, 50.0}, {"G", 1580.0, 40.0}, {"2D", 2700.0, 80.0}, {"D+G", 2940.0, 60.0}};
constexpr double RBM_LOW = 150.0, RBM_HIGH = 350.0, RBM_HALF_WINDOW = 30.0;

// f(x) = base + amp·γ²/((x − c)² + γ²) with analytic derivatives; parameters
// are (amp, centre, γ, base).
class LorentzCost : public ceres::CostFunction {
 public:
  LorentzCost(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y)) {
    set_num_residuals(static_cast<int>(x_.size()));
    mutable_parameter_block_sizes()->push_back(4);
  }
  bool Evaluate(double const* const* params, double* residuals, double** jacobians) const override {
    const double amp = params[0][0], c = params[0][1], g = params[0][2], base = params[0][3];
    const double g2 = g * g;
    for (size_t i = 0; i < x_.size(); ++i) {
      const double d = x_[i] - c;
      const double den = d * d + g2;
      const double l = g2 / den;
      residuals[i] = base + amp * l - y_[i];
      if (jacobians && jacobians[0]) {
        double* row = jacobians[0] + 4 * i;
        const double den2 = den * den;
        row[0] = l;
        row[1] = amp * g2 * 2.0 * d / den2;
        row[2] = amp * 2.0 * g * d * d / den2;
        row[3] = 1.0;
      }
    }
    return true;
  }

 private:
  std::vector<double> x_, y_;
};

double population_std(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / static_cast<double>(v.size()));
}

CarbonPeak not_found(const std::string& name, double center) { return CarbonPeak{name, center, 0.0, 0.0, false}; }

const CarbonPeak* by_name(const std::vector<CarbonPeak>& peaks, const char* name) {
  for (const auto& p : peaks) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

CarbonPeak fit_carbon_band(std::span<const double> shift_cm, std::span<const double> intensity,
                           const std::string& name, double c, double h) {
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
  double p[4] = {amp0, xs[static_cast<size_t>(mx - ys.begin())], std::max(1.0, h / 5.0), *mn};

  ceres::Problem::Options popt;
  popt.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  ceres::Problem problem(popt);
  problem.AddResidualBlock(new LorentzCost(xs, ys), nullptr, p);
  problem.SetParameterLowerBound(p, 0, 0.0);
  problem.SetParameterUpperBound(p, 0, 5.0 * amp0 + 1.0);
  problem.SetParameterLowerBound(p, 1, c - h);
  problem.SetParameterUpperBound(p, 1, c + h);
  problem.SetParameterLowerBound(p, 2, 0.5);
  problem.SetParameterUpperBound(p, 2, h);
  // The start must lie inside the bounds.
  p[2] = std::clamp(p[2], 0.5, h);

  ceres::Solver::Options opt;
  opt.linear_solver_type = ceres::DENSE_QR;
  opt.max_num_iterations = 2000;
  opt.function_tolerance = 1e-8;
  opt.gradient_tolerance = 1e-8;
  opt.parameter_tolerance = 1e-8;
  opt.logging_type = ceres::SILENT;
  opt.minimizer_progress_to_stdout = false;
  opt.num_threads = 1;
  ceres::Solver::Summary summary;
  ceres::Solve(opt, &problem, &summary);
  if (summary.termination_type != ceres::CONVERGENCE || !std::all_of(p, p + 4, [](double v) { return std::isfinite(v); })) {
    return not_found(name, c);
  }

  std::vector<double> resid(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    const double d = xs[i] - p[1];
    resid[i] = ys[i] - (p[3] + p[0] * p[2] * p[2] / (d * d + p[2] * p[2]));
  }
  double noise = population_std(resid);
  if (noise == 0.0) noise = 1e-6;
  if (!(p[0] / noise >= 3.0)) return not_found(name, c);
  return CarbonPeak{name, p[1], p[0], 2.0 * p[2], true};
}

std::optional<CarbonPeak> detect_rbm(std::span<const double> shift_cm, std::span<const double> intensity) {
  std::vector<double> xs, ys;
  const size_t n = std::min(shift_cm.size(), intensity.size());
  for (size_t i = 0; i < n; ++i) {
    if (shift_cm[i] >= RBM_LOW && shift_cm[i] <= RBM_HIGH) {
      xs.push_back(shift_cm[i]);
      ys.push_back(intensity[i]);
    }
  }
  if (xs.size() < 5) return std::nullopt;
  double noise = population_std(ys);
  if (noise == 0.0) noise = 1e-6;
  if (!std::isfinite(noise)) return std::nullopt;

  PeakDetectOptions opt;
  opt.prominence_min = 3.0 * noise;
  opt.distance = 5.0;
  const PeakDetectResult found = find_peaks(ys, opt);
  if (found.peaks.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t k = 1; k < found.peaks.size(); ++k) {
    if (found.prominences[k] > found.prominences[best]) best = k;
  }
  const double centre = xs[static_cast<size_t>(found.peaks[best])];
  CarbonPeak rbm = fit_carbon_band(shift_cm, intensity, "RBM", centre, RBM_HALF_WINDOW);
  if (!rbm.found) return std::nullopt;
  return rbm;
}

std::string detect_material(std::span<const double> shift_cm, std::span<const double> intensity) {
  if (std::min(shift_cm.size(), intensity.size()) < 8) return "unknown";
  if (detect_rbm(shift_cm, intensity)) return "cnt";
  const CarbonPeak g = fit_carbon_band(shift_cm, intensity, "G", 1580.0, 40.0);
  const CarbonPeak d2 = fit_carbon_band(shift_cm, intensity, "2D", 2700.0, 80.0);
  if (g.found && d2.found && g.intensity > 0.0) return d2.intensity / g.intensity >= 0.4 ? "graphene" : "graphite";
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
  const std::vector<double> y = apply_preprocessing ? preprocess_full(shift_cm, intensity_raw)
                                                    : std::vector<double>(intensity_raw.begin(), intensity_raw.end());
  CarbonQuality q;
  q.material = detect_material(shift_cm, y);
  for (const Band& b : BANDS) q.peaks.push_back(fit_carbon_band(shift_cm, y, b.name, b.center, b.half_window));
  const std::optional<CarbonPeak> rbm = detect_rbm(shift_cm, y);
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
  if (q.material == "graphene" && q.i2d_over_ig) q.layers_estimate = estimate_layers(*q.i2d_over_ig, d2.fwhm_cm);
  if (q.material == "cnt" && rbm && rbm->center_cm > 0.0) q.cnt_diameter_nm = 248.0 / rbm->center_cm;
  std::tie(q.grade, q.grade_reason) = grade_carbon(q.id_over_ig, g_ok);
  return q;
}

}  // namespace bl
