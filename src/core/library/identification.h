// Identification of an unknown spectrum by its similarity in shape to the
// reference spectra of the library.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "library/spectral_library.h"

namespace bl {

struct IdentificationResult {
  LibraryRecord record;
  double similarity = 0.0;  ///< 0.5 × cosine + 0.5 × Pearson (negative r counts as 0), 4 decimals
  double cosine_sim = 0.0;  ///< 4 decimals
  double pearson_r = 0.0;   ///< 4 decimals, never negative
  int rank = 0;             ///< 1 for the best
};

/// Ranks the library records (or those of crop type `crop_filter` when it is
/// not empty) by similarity to the spectrum (wl, intensities). Records that
/// overlap the spectrum by less than 50 nm, or by fewer than 5 usable record
/// points, and records whose stored arrays are unreadable are skipped.
/// Equal similarities keep the library's order. Throws InvalidArgument when
/// the two arrays differ in length.
std::vector<IdentificationResult> identify(const SpectralLibrary& library, std::span<const double> wl,
                                           std::span<const double> intensities, int top_n = 5,
                                           const std::string& crop_filter = {});

/// Service object registered as `spectrum_identifier`.
class SpectrumIdentifier {
 public:
  explicit SpectrumIdentifier(std::shared_ptr<const SpectralLibrary> library)
      : library_(std::move(library)) {}
  std::vector<IdentificationResult> identify(std::span<const double> wl, std::span<const double> intensities,
                                             int top_n = 5, const std::string& crop_filter = {}) const {
    return bl::identify(*library_, wl, intensities, top_n, crop_filter);
  }

 private:
  std::shared_ptr<const SpectralLibrary> library_;
};

}  // namespace bl
