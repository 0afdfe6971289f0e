// Raman spectrum clean-up before carbon analysis: Savitzky–Golay denoising,
// the asymmetric-least-squares baseline (Eilers & Boelens 2005) and removal
// of a broad fluorescence background. Outputs keep the input length and are
// never clipped at zero; numerical trouble degrades to a logged warning.
#pragma once

#include <span>
#include <vector>

namespace bl {

/// Savitzky–Golay smoothing; the window is made odd and shrunk to fit.
std::vector<double> denoise(std::span<const double> intensity, int window = 11, int polyorder = 3);

/// The ALS baseline itself (subtract it yourself); zeros when the solve fails.
std::vector<double> baseline_als(std::span<const double> intensity, double lam = 100000.0, double p = 0.01,
                                 int n_iter = 10);

/// Intensity minus a lower-envelope polynomial (order 4…max_poly_order chosen
/// by AIC) and a light ALS pass. Throws bl::InvalidArgument on mismatched arrays.
std::vector<double> remove_fluorescence(std::span<const double> shift_cm, std::span<const double> intensity,
                                        int max_poly_order = 7);

/// denoise → remove_fluorescence → ALS baseline subtraction, each switchable.
std::vector<double> preprocess_full(std::span<const double> shift_cm, std::span<const double> intensity,
                                    bool do_denoise = true, bool do_baseline = true,
                                    bool do_fluorescence = true);

}  // namespace bl
