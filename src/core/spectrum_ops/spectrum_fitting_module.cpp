// Thermal (Planck) fit: bounded least squares on noise-robust segment means,
// optionally blended with a lightly smoothed copy of the measurement.
#include "spectrum_ops/spectrum_fitting_module.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/errors.h"
#include "numerics/filters.h"
#include "numerics/length_check.h"
#include "numerics/number_text.h"

namespace bl {
namespace {

// NaN last, as numpy sorts, so trimming drops a single NaN like any maximum.
bool nan_last_less(double a, double b) {
  return std::isnan(b) ? !std::isnan(a) : a < b;
}

struct PlanckResidual {
  double lambda_um;
  double value;
  template <typename T>
  bool operator()(const T* const p, T* residual) const {
    T x = p[1] / T(lambda_um);
    if (x > T(500.0)) x = T(500.0);
    if (x < T(0.0)) x = T(0.0);
    const T l5 = T(std::pow(lambda_um, 5));
    residual[0] = T(value) - p[0] / (l5 * (exp(x) - T(1.0)));
    return true;
  }
};

// The evaluation limit of the fit; Ceres counts iterations, each of which
// evaluates the model once.
constexpr int kMaxEvaluations = 50000;

}  // namespace

std::string FitResult::summary() const {
  std::string s =
      "[" + model_name + "]  R²=" + format_fixed(R2, 4) + "  noise_σ=" + format_fixed(noise_std, 4);
  for (const auto& [name, value] : params) {
    s += "\n  " + name + " = ";
    if (const auto* text = std::get_if<std::string>(&value)) {
      s += *text;
    } else {
      s += format_repr(std::get<double>(value));
    }
  }
  if (!notes.empty()) s += "\n  注: " + notes;
  return s;
}

double planck_model(double lambda_um, double A, double C2) {
  const double x = std::clamp(C2 / lambda_um, 0.0, 500.0);
  return A / (std::pow(lambda_um, 5) * (std::exp(x) - 1.0));
}

std::vector<SegmentMean> robust_segment_means(std::span<const double> wl, std::span<const double> irr,
                                              double seg_width) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
  if (!(seg_width > 0.0) || !std::isfinite(seg_width)) throw InvalidArgument("分段宽度必须为正数");
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (double w : wl) {
    if (std::isfinite(w)) {
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
  }
  if (!(lo <= hi)) return {};
  // Segment starts lo + k·seg_width for k < ceil((hi − lo) / seg_width); bucket
  // every sample by k instead of scanning all samples once per segment.
  const double n_seg_d = std::ceil((hi - lo) / seg_width);
  std::vector<std::pair<long long, double>> bucketed;
  bucketed.reserve(wl.size());
  for (size_t i = 0; i < wl.size(); ++i) {
    const double w = wl[i];
    if (!std::isfinite(w)) continue;
    auto k = static_cast<long long>(std::floor((w - lo) / seg_width));
    while (k > 0 && w < lo + static_cast<double>(k) * seg_width) --k;
    while (w >= lo + static_cast<double>(k + 1) * seg_width) ++k;
    if (static_cast<double>(k) >= n_seg_d) continue;
    bucketed.emplace_back(k, irr[i]);
  }
  std::stable_sort(bucketed.begin(), bucketed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SegmentMean> out;
  std::vector<double> vals;
  for (size_t i = 0; i < bucketed.size();) {
    size_t j = i;
    vals.clear();
    while (j < bucketed.size() && bucketed[j].first == bucketed[i].first)
      vals.push_back(bucketed[j++].second);
    if (vals.size() >= 3) {
      std::sort(vals.begin(), vals.end(), nan_last_less);
      auto first = vals.begin(), last = vals.end();
      if (vals.size() >= 5) {
        ++first;
        --last;
      }
      const double mean = std::accumulate(first, last, 0.0) / static_cast<double>(last - first);
      const double start = lo + static_cast<double>(bucketed[i].first) * seg_width;
      out.push_back({start + seg_width / 2.0, mean});
    }
    i = j;
  }
  return out;
}

FitResult fit_thermal(std::span<const double> wl, std::span<const double> irr, double planck_weight,
                      double seg_width) {
  check_same_length(wl.size(), irr.size(), "波长与强度长度不一致");
  if (planck_weight < 1.0 && irr.size() < 7) {
    throw Error("热辐射拟合失败：数据点少于 7 个，无法平滑");
  }
  const std::vector<SegmentMean> seg = robust_segment_means(wl, irr, seg_width);
  if (seg.size() < 2) {
    throw Error("热辐射拟合失败：分段均值只有 " + std::to_string(seg.size()) + " 个，少于待拟合参数个数");
  }

  // Non-finite means would make the solver fail anyway, after logging about it.
  for (const auto& s : seg) {
    if (!std::isfinite(s.value)) throw Error("热辐射拟合失败：分段均值含有非数值");
  }

  // The fit runs on the means divided by their largest magnitude and A is
  // scaled back: A's bounds are fixed numbers, and on counts-sized data
  // (tens of thousands) A would rest on its upper bound and the temperature
  // would bend to make up for it.
  double scale = 0.0;
  for (const auto& s : seg) scale = std::max(scale, std::fabs(s.value));
  if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;

  // The start A = 380 in the data's own unit: the same path as without the
  // division wherever A's bound does not matter.
  double p[2] = {std::clamp(380.0 / scale, 1e-15, 100000.0), 4.67};
  ceres::Problem problem;
  for (const auto& s : seg) {
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<PlanckResidual, 1, 2>(
                                 new PlanckResidual{s.wl * 0.001, s.value / scale}),
                             nullptr, p);
  }
  problem.SetParameterLowerBound(p, 0, 1e-15);
  problem.SetParameterUpperBound(p, 0, 100000.0);
  problem.SetParameterLowerBound(p, 1, 2.0);
  problem.SetParameterUpperBound(p, 1, 12.0);
  ceres::Solver::Options options;
  options.minimizer_type = ceres::TRUST_REGION;
  options.linear_solver_type = ceres::DENSE_QR;
  options.max_num_iterations = kMaxEvaluations;
  options.function_tolerance = 1e-12;
  options.gradient_tolerance = 1e-14;
  options.parameter_tolerance = 1e-12;
  options.logging_type = ceres::SILENT;
  options.minimizer_progress_to_stdout = false;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  // Ceres projects steps onto the box, so once a parameter rests on a bound the
  // other one can stall short of its optimum. Hold the bound parameter fixed
  // and finish the free one.
  const double lower[2] = {1e-15, 2.0}, upper[2] = {100000.0, 12.0};
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    if (p[i] <= lower[i] * (1.0 + 1e-9) || p[i] >= upper[i] * (1.0 - 1e-9)) held.push_back(i);
  }
  if (summary.termination_type == ceres::CONVERGENCE && held.size() == 1) {
    problem.SetManifold(p, new ceres::SubsetManifold(2, held));
    ceres::Solver::Summary polish;
    ceres::Solve(options, &problem, &polish);
    if (polish.termination_type != ceres::CONVERGENCE) summary = polish;
  }
  if (summary.termination_type == ceres::NO_CONVERGENCE) {
    throw Error("热辐射拟合失败：" + std::to_string(kMaxEvaluations) + " 次评估内未收敛");
  }
  if (summary.termination_type != ceres::CONVERGENCE || !std::isfinite(p[0]) || !std::isfinite(p[1])) {
    throw Error("热辐射拟合失败：" + summary.message);
  }
  const double A = p[0] * scale;
  const double C2 = p[1];
  const double T_eff = 14388.0 / C2;

  FitResult r;
  r.model_name = "Thermal (Planck)";
  r.wl.assign(wl.begin(), wl.end());
  r.irr_raw.assign(irr.begin(), irr.end());
  r.irr_fit.resize(wl.size());
  for (size_t i = 0; i < wl.size(); ++i) r.irr_fit[i] = planck_model(wl[i] * 0.001, A, C2);
  if (planck_weight < 1.0) {
    const std::vector<double> S = savgol_filter(irr, 7, 3);
    for (size_t i = 0; i < wl.size(); ++i)
      r.irr_fit[i] = r.irr_fit[i] * planck_weight + S[i] * (1.0 - planck_weight);
  }

  double mean_seg = 0.0;
  for (const auto& s : seg) mean_seg += s.value;
  mean_seg /= static_cast<double>(seg.size());
  double ss_res = 0.0, ss_tot = 0.0;
  for (const auto& s : seg) {
    const double d = s.value - planck_model(s.wl * 0.001, A, C2);
    ss_res += d * d;
    ss_tot += (s.value - mean_seg) * (s.value - mean_seg);
  }
  r.R2 = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;

  r.residuals.resize(wl.size());
  double mean_res = 0.0;
  for (size_t i = 0; i < wl.size(); ++i) {
    r.residuals[i] = irr[i] - r.irr_fit[i];
    mean_res += r.residuals[i];
  }
  if (!r.residuals.empty()) {
    mean_res /= static_cast<double>(r.residuals.size());
    double var = 0.0;
    for (double d : r.residuals) var += (d - mean_res) * (d - mean_res);
    r.noise_std = std::sqrt(var / static_cast<double>(r.residuals.size()));
  }

  r.params = {{"A", format_exp(A, 4)},
              {"C₂ (μm)", format_fixed(C2, 4)},
              {"T_eff (K)", format_fixed(T_eff, 0)},
              {"planck_weight", planck_weight}};
  r.notes = "等效色温 " + format_fixed(T_eff, 0) + " K，混合权重 " + format_fixed(planck_weight * 100.0, 0) +
            "% 普朗克";
  return r;
}

}  // namespace bl
