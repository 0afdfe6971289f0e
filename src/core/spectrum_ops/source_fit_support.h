// Building blocks the source-type fits share: the mean wavelength step,
// non-negative smoothing, peak picking and the finishing statistics.
#pragma once

#include <span>
#include <vector>

#include "numerics/peak_detection.h"
#include "spectrum_ops/spectrum_fitting_module.h"

namespace bl::source_fit {

/// Mean (not median) wavelength step; throws InvalidArgument for fewer than
/// two samples or a zero span.
double mean_step(std::span<const double> wl);

/// Samples that a spacing of `nm` takes: max(1, floor(nm ÷ dw)).
int spacing_samples(double nm, double dw);

/// Savitzky–Golay smoothing with negative values set to 0.
std::vector<double> smooth_nonneg(std::span<const double> y, int window, int order);

/// Indices of `peaks` to keep: the `keep` with the largest `score` (on ties
/// the later peak), returned in ascending position.
std::vector<int> keep_strongest(const std::vector<int>& peaks, const std::vector<double>& score, size_t keep);

/// Robust noise deviation of y: the median absolute deviation of the first
/// differences, scaled to σ. Lines and edges are a small share of the
/// differences, so they barely move it; 0 when fewer than four differences
/// are finite.
double robust_noise(std::span<const double> y);

/// Index of the greatest sample (the first of equal ones).
int argmax(std::span<const double> y);

/// Fills wl, irr_raw, irr_fit, residuals, R² (1 − SS_res ÷ SS_tot, 0 when
/// SS_tot is not positive) and noise_std (standard deviation, divisor n).
void finish(FitResult& r, std::span<const double> wl, std::span<const double> irr, std::vector<double> fit);

}  // namespace bl::source_fit
