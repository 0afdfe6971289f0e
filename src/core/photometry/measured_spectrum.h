// A measured spectrum as the light-source metrics integrate it: the measured
// samples joined by straight lines, with the stretches it did not measure.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "photometry/cie_tables.h"

namespace bl {

/// A step between neighbouring samples wider than this (and than three
/// median steps) is a gap: nothing is assumed about the light inside it.
inline constexpr double MEASURED_GAP_MIN_NM = 10.0;

class MeasuredSpectrum {
 public:
  /// Keeps the samples whose wavelength and value are finite, in ascending
  /// wavelength order; throws InvalidArgument when the lengths differ.
  MeasuredSpectrum(std::span<const double> wl, std::span<const double> values);

  const std::vector<double>& wl() const { return wl_; }
  const std::vector<double>& values() const { return v_; }

  /// ∫ E(λ) dλ over [lo, hi] of the straight-line interpolant (gaps count zero).
  double integral(double lo, double hi) const;
  /// ∫ E(λ) λ dλ over [lo, hi], λ in nm.
  double integral_lambda(double lo, double hi) const;
  /// The mean of the interpolant over each 1-nm bin [k − ½, k + ½] of the
  /// CIE grid: a line narrower than the bin keeps its energy.
  CieGrid on_cie_grid() const;
  /// The parts of [lo, hi] that no measured stretch covers, pieces shorter
  /// than 1 nm left out.
  std::vector<std::pair<double, double>> missing(double lo, double hi) const;

 private:
  template <class F>
  double over_segments(double lo, double hi, F&& f) const;

  std::vector<double> wl_, v_;
  std::vector<char> gap_;  // gap_[i]: the step from sample i to i + 1 is unmeasured
};

}  // namespace bl
