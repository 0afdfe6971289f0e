// Raman-shift conversion and the silicon 520 cm⁻¹ calibration used on every
// Raman frame. Pure functions: they return new arrays and never touch inputs.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace bl {

/// Reference position of the first-order silicon line, cm⁻¹.
inline constexpr double SI_REFERENCE_CM = 520.0;

/// Δν = (1/λ_laser − 1/λ) × 10⁷ per sample. Throws bl::InvalidArgument for a
/// laser ≤ 0 or any wavelength ≤ 0.
std::vector<double> wl_to_raman_shift(std::span<const double> wl_nm, double laser_nm);

/// λ = 1 / (1/λ_laser − Δν/10⁷); NaN where the denominator is ≤ 0. Throws
/// bl::InvalidArgument for a laser ≤ 0.
std::vector<double> raman_shift_to_wl(std::span<const double> shift_cm, double laser_nm);

/// Position of the silicon line inside [low, high] (ascending shift axis), or
/// nothing when the window is too thin or the line is not 3 noise deviations high.
std::optional<double> find_si_peak(std::span<const double> shift_cm, std::span<const double> intensity,
                                   double low = 500.0, double high = 540.0);

/// reference − found.
double compute_calibration_offset(double found_cm, double reference_cm = SI_REFERENCE_CM);

/// shift + offset, as a new array.
std::vector<double> apply_offset(std::span<const double> shift_cm, double offset_cm);

}  // namespace bl
