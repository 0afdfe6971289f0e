/*
 * Scores a measured spectrum against the library: match_profile shapes the query once, then each
 * entry that passes the laser filter and loads is put on the query's shift axis by resample and
 * compared by cosine. The cosine times the entry's weight sets the order before the list is cut.
 * Matching only reads the library; add_query_as_unknown writes to it.
 */
#include "raman/identification/raman_matcher.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/errors.h"
#include "numerics/interpolation.h"
#include "numerics/length_check.h"
#include "raman/identification/match_profile.h"

namespace bl {
namespace {

// Stored intensity on the query axis, 0 outside the stored range.
std::vector<double> resample(std::span<const double> q_shift, std::vector<double> shift,
                             std::vector<double> inten) {
  if (!std::is_sorted(shift.begin(), shift.end())) {
    // Hand-edited files may not be ascending; interpolation needs them so.
    std::vector<size_t> order(shift.size());
    // Sorting indices keeps each intensity with its shift: shifts 300, 100, 200 give the order 1,
    // 2, 0, which is then applied to both arrays.
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shift[a] < shift[b]; });
    std::vector<double> s2, i2;
    for (size_t k : order) {
      s2.push_back(shift[k]);
      i2.push_back(inten[k]);
    }
    shift.swap(s2);
    inten.swap(i2);
  }
  std::vector<double> r = interp_linear(q_shift, shift, inten);
  // A NaN left in r would spread through the sums in cosine and turn the whole score into 0.
  for (double& v : r) {
    if (std::isnan(v)) v = 0.0;
  }
  return r;
}

double cosine(const std::vector<double>& q, const std::vector<double>& r) {
  double dot = 0.0, nq = 0.0, nr = 0.0;
  for (size_t i = 0; i < q.size(); ++i) {
    dot += q[i] * r[i];
    nq += q[i] * q[i];
    nr += r[i] * r[i];
  }
  nq = std::sqrt(nq);
  nr = std::sqrt(nr);
  // The negated comparisons also catch NaN norms, so a flat or broken profile scores 0 instead of
  // dividing by nearly nothing.
  if (!(nq >= 1e-12) || !(nr >= 1e-12)) return 0.0;
  const double s = dot / (nq * nr);
  return std::isfinite(s) ? std::max(0.0, s) : 0.0;
}

}  // namespace

std::vector<MatchResult> match_spectrum(std::span<const double> query_shift,
                                        std::span<const double> query_intensity, const RamanLibrary& library,
                                        int top_n, std::optional<double> laser_nm_filter,
                                        double laser_nm_tol) {
  check_same_length(query_shift.size(), query_intensity.size(),
                    "query_shift 与 query_intensity 长度必须一致");
  if (query_shift.size() < 2) return {};
  // Both sides as match_profile shapes them: the bands above the laser line
  // with the fluorescence background removed (a constant query has none, so
  // every score is 0).
  const std::vector<double> q = match_profile(query_shift, query_intensity);

  std::vector<MatchResult> results;
  for (const LibraryEntry& entry : library.list_entries()) {
    // Tested before loading, so a filtered entry costs no file read; a difference of exactly
    // laser_nm_tol still passes.
    if (laser_nm_filter && std::abs(entry.laser_nm - *laser_nm_filter) > laser_nm_tol) continue;
    auto spec = library.load_for_matching(entry.id);
    if (!spec) continue;
    // A stored profile is used only when it pairs with the shift axis one to one; otherwise it is
    // computed here, before shift_cm is moved away below.
    std::vector<double> profile = spec->match_intensity.size() == spec->shift_cm.size()
                                      ? std::move(spec->match_intensity)
                                      : match_profile(spec->shift_cm, spec->intensity);
    const std::vector<double> r = resample(query_shift, std::move(spec->shift_cm), std::move(profile));
    MatchResult m;
    m.entry_id = entry.id;
    m.name = entry.name;
    m.score = cosine(q, r);
    m.weight = entry.weight;
    m.weighted = m.score * entry.weight;
    m.laser_nm = entry.laser_nm;
    results.push_back(std::move(m));
  }
  // Weight can overturn the plain score: 0.8 at weight 2 gives 1.6 and ranks above 0.9 at weight
  // 1. Ties keep library order.
  std::stable_sort(results.begin(), results.end(),
                   [](const MatchResult& a, const MatchResult& b) { return a.weighted > b.weighted; });
  const size_t keep = static_cast<size_t>(std::max(1, top_n));
  if (results.size() > keep) results.resize(keep);
  return results;
}

LibraryEntry add_query_as_unknown(RamanLibrary& library, std::span<const double> query_shift,
                                  std::span<const double> query_intensity, double laser_nm,
                                  const std::string& default_name,
                                  const std::optional<std::vector<std::string>>& tags,
                                  const std::string& notes) {
  // Default tags apply only when none were passed; an empty list stays empty.
  return library.add_spectrum(default_name, laser_nm, query_shift, query_intensity, "未分类",
                              tags.value_or(std::vector<std::string>{"未知", "待标注"}), "", notes);
}

}  // namespace bl
