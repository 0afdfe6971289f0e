// Smoothing kernels shared by every spectrum operation: Gaussian, median and
// Savitzky-Golay. Their edge handling matches scipy.ndimage / scipy.signal so
// results agree with the reference tooling used to validate the instruments.
#pragma once

#include <span>
#include <vector>

namespace bl {

/// How a filter sees samples beyond both ends of the signal.
enum class EdgeMode {
  Reflect,  ///< mirrored including the edge sample: d c b a | a b c d | d c b a
  Nearest,  ///< the edge sample repeated: a a a | a b c d | d d d
};

/// Symmetric FIR filter: out[i] = w[0] x[i] + sum over k = 1 ... r of
/// w[k] (x[i+k] + x[i-k]) with r = w.size() - 1 and samples beyond the ends
/// taken per mode (also when the kernel is longer than the signal). Every
/// output is summed in exactly that order whichever instruction set runs, so
/// the result is the same as the plain loop's, bit for bit; NaN spreads only to
/// the outputs whose window holds it. out may be x itself: x is read whole
/// before out is written. Throws InvalidArgument for empty weights or an
/// output of another length than x.
void symmetric_fir(std::span<const double> x, std::span<const double> w, EdgeMode mode,
                   std::span<double> out);

/// Gaussian smoothing (order 0) with weights exp(-k^2 / 2 sigma^2) for
/// |k| <= floor(truncate * sigma + 0.5), normalised to sum 1. A sigma that is
/// not positive returns a copy. NaN samples spread to their neighbourhood.
std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma,
                                      EdgeMode mode = EdgeMode::Reflect, double truncate = 4.0);

/// Gaussian smoothing as gaussian_filter1d, written into out (which may be x
/// itself) instead of a new array: the same bits.
void gaussian_filter1d_into(std::span<const double> x, double sigma, EdgeMode mode, double truncate,
                            std::span<double> out);

/// Running median over an odd window; samples beyond the ends count as zero.
/// A window that holds a NaN yields NaN. Throws InvalidArgument for an even or
/// non-positive kernel size.
std::vector<double> medfilt(std::span<const double> x, int kernel_size = 5);

/// medfilt(x, 5) followed by gaussian_filter1d(·, sigma) (reflect) for every
/// sigma in turn, written back into x: the numbers of those calls exactly
/// (a zero may come out with the other sign where only the median ran). The
/// steps share one interleaved copy of the signal instead of a copy each, and
/// allocate nothing once a thread has run them. At most 4 sigmas take that
/// way; more, NaN samples or a very long signal run the calls one by one.
void median5_gaussians_in_place(std::span<double> x, std::span<const double> sigmas);

/// Savitzky-Golay filter; the first and last window_length / 2 outputs are taken
/// from the polynomial fitted to the first (last) full window. Throws
/// InvalidArgument when window_length exceeds the signal length, when
/// polyorder >= window_length, or for negative arguments.
std::vector<double> savgol_filter(std::span<const double> x, int window_length, int polyorder, int deriv = 0,
                                  double delta = 1.0);

}  // namespace bl
