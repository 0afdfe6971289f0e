// The form of a Raman spectrum that library matching compares: the Raman
// bands alone, without the laser line and the fluorescence background.
#pragma once

#include <span>
#include <vector>

namespace bl {

/// Below this shift the spectrum holds the laser line and its wings, which
/// every measurement shares and no band of a sample.
inline constexpr double MATCH_MIN_SHIFT_CM = 100.0;

/// Same length as the input: 0 below MATCH_MIN_SHIFT_CM; above it the
/// intensity preprocessed as for the carbon analysis (denoising,
/// fluorescence and ALS baseline removal), negative values set to 0 and
/// scaled to a maximum of 1 (all zeros when nothing is left). A spectrum
/// with fewer than 8 samples above the laser line is only min-max
/// normalised. Throws bl::InvalidArgument on mismatched arrays.
std::vector<double> match_profile(std::span<const double> shift_cm, std::span<const double> intensity);

}  // namespace bl
