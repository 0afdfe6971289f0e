// Ranks the Raman library against a measured spectrum by the cosine
// similarity of the band profiles (match_profile: above the laser line, the
// fluorescence background removed, scaled to 1) on the measured shift axis.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raman/identification/raman_library.h"

namespace bl {

struct MatchResult {
  std::string entry_id;
  std::string name;
  double score = 0.0;  // cosine similarity, 0–1
  double weight = 1.0;
  double weighted = 0.0;  // score × weight, the sort key
  double laser_nm = 0.0;
};

/// Best first; at most max(1, top_n) results. Throws bl::InvalidArgument when
/// the query arrays differ in length.
std::vector<MatchResult> match_spectrum(std::span<const double> query_shift,
                                        std::span<const double> query_intensity, const RamanLibrary& library,
                                        int top_n = 10, std::optional<double> laser_nm_filter = std::nullopt,
                                        double laser_nm_tol = 1.0);

/// Stores the query as an unclassified entry, to be renamed later.
LibraryEntry add_query_as_unknown(RamanLibrary& library, std::span<const double> query_shift,
                                  std::span<const double> query_intensity, double laser_nm,
                                  const std::string& default_name = "未命名",
                                  const std::optional<std::vector<std::string>>& tags = std::nullopt,
                                  const std::string& notes = "");

}  // namespace bl
