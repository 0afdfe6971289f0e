/*
 * Ranks library records by how closely the shape of their curve follows a query spectrum, leaving
 * absolute levels aside. The query is min-max scaled once, then the scan callback hands each
 * readable record to score, which compares the two on the record's own wavelengths inside the
 * shared range. Scored records enter a list kept sorted from best to worst and cut to top_n while
 * the scan runs. Both wavelength axes must ascend, since the overlap is taken from their ends and
 * found by binary search.
 */
#include "library/identification.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/errors.h"
#include "numerics/interpolation.h"
#include "numerics/length_check.h"

namespace bl {

namespace {

constexpr double kMinOverlapNm = 50.0;
constexpr std::size_t kMinPoints = 5;
constexpr double kTiny = 1e-12;

// Min-max to 0–1, ignoring undefined samples; a constant array becomes zeros.
void minmax_normalise(std::vector<double>& v) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const double x : v) {
    if (std::isfinite(x)) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  const double span = hi - lo;
  const bool flat = !(span >= kTiny);  // also true when nothing is defined
  for (double& x : v) {
    // Undefined samples stay undefined so that score can drop them in pairs later: {2, NaN, 4, 6}
    // becomes {0, NaN, 0.5, 1}.
    if (!std::isfinite(x)) continue;
    x = flat ? 0.0 : (x - lo) / span;
  }
}

double round4(double x) {
  return std::round(x * 1e4) / 1e4;
}

struct Scores {
  double similarity, cosine, pearson;
};

std::optional<Scores> score(std::span<const double> q_wl, std::span<const double> q_norm,
                            const LibraryRecord& rec) {
  const auto& r_wl = rec.wl;
  if (r_wl.empty() || q_wl.empty()) return std::nullopt;
  const double lo = std::max(q_wl.front(), r_wl.front());
  const double hi = std::min(q_wl.back(), r_wl.back());
  if (!(hi - lo >= kMinOverlapNm)) return std::nullopt;

  // Both limits are inclusive: for an overlap of 450 to 510, record points at exactly 450 and 510
  // belong to the grid.
  const auto first = std::lower_bound(r_wl.begin(), r_wl.end(), lo);
  const auto last = std::upper_bound(first, r_wl.end(), hi);
  const std::size_t n_grid = static_cast<std::size_t>(last - first);
  // Also keeps the dereference of first below valid, as it cannot be the end iterator past this
  // check.
  if (n_grid < kMinPoints) return std::nullopt;
  const std::size_t off = static_cast<std::size_t>(first - r_wl.begin());
  const std::span<const double> grid(&*first, n_grid);

  const std::vector<double> q_on_grid = interp_linear(grid, q_wl, q_norm);
  std::vector<double> q, r;
  q.reserve(n_grid);
  r.reserve(n_grid);
  for (std::size_t i = 0; i < n_grid; ++i) {
    const double rv = rec.reflectance[off + i];
    // A gap on either side drops the pair, which keeps q and r aligned index by index.
    if (std::isfinite(q_on_grid[i]) && std::isfinite(rv)) {
      q.push_back(q_on_grid[i]);
      r.push_back(rv);
    }
  }
  if (q.size() < kMinPoints) return std::nullopt;
  // The query was scaled over its full range before; scaling again makes both curves span 0–1 over
  // the same points.
  minmax_normalise(q);
  minmax_normalise(r);

  const std::size_t n = q.size();
  double dot = 0, qq = 0, rr = 0, qs = 0, rs = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += q[i] * r[i];
    qq += q[i] * q[i];
    rr += r[i] * r[i];
    qs += q[i];
    rs += r[i];
  }
  const double qn = std::sqrt(qq), rn = std::sqrt(rr);
  const double cosine = (qn < kTiny || rn < kTiny) ? 0.0 : dot / (qn * rn);

  const double qm = qs / static_cast<double>(n), rm = rs / static_cast<double>(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dq = q[i] - qm, dr = r[i] - rm;
    sxy += dq * dr;
    sxx += dq * dq;
    syy += dr * dr;
  }
  double pearson = sxy / std::sqrt(sxx * syy);
  // A flat curve gives 0/0 and arrives here as NaN. For q = 0, 0.25, 0.5, 0.75, 1 and r the
  // reverse, Pearson is -1 and becomes 0, cosine is 0.625/1.875 = 0.3333, and the similarity is
  // 0.1667.
  if (!std::isfinite(pearson) || pearson < 0.0) pearson = 0.0;
  return Scores{0.5 * cosine + 0.5 * pearson, cosine, pearson};
}

}  // namespace

std::vector<IdentificationResult> identify(const SpectralLibrary& library, std::span<const double> wl,
                                           std::span<const double> intensities, int top_n,
                                           const std::string& crop_filter) {
  check_same_length(wl.size(), intensities.size());
  std::vector<IdentificationResult> results;
  if (top_n <= 0 || wl.empty()) return results;

  std::vector<double> q_norm(intensities.begin(), intensities.end());
  minmax_normalise(q_norm);

  const auto keep = static_cast<std::size_t>(top_n);
  LibraryFilter filter;
  if (!crop_filter.empty()) filter["crop_type"] = crop_filter;
  library.scan(filter, [&](LibraryRecord& rec, bool arrays_ok) {
    if (!arrays_ok) return true;  // an unreadable row is skipped, not fatal
    const auto s = score(wl, q_norm, rec);
    if (!s) return true;
    // Keep only the best top_n, best first; a newcomer goes after equal
    // similarities so ties keep the library's order.
    const bool full = results.size() == keep;
    if (full && !(s->similarity > results.back().similarity)) return true;
    // The list descends, so the comparator is reversed: in 0.9, 0.8, 0.5 a new 0.8 lands just
    // before 0.5.
    const auto pos =
        std::upper_bound(results.begin(), results.end(), s->similarity,
                         [](double v, const IdentificationResult& r) { return v > r.similarity; });
    IdentificationResult res;
    res.record = std::move(rec);
    res.similarity = s->similarity;
    res.cosine_sim = s->cosine;
    res.pearson_r = s->pearson;
    results.insert(pos, std::move(res));
    if (results.size() > keep) results.pop_back();
    return true;
  });

  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    r.rank = static_cast<int>(i) + 1;
    // Rounded only after sorting: 0.91234 and 0.91231 both become 0.9123 but keep the order of
    // their full values.
    r.similarity = round4(r.similarity);
    r.cosine_sim = round4(r.cosine_sim);
    r.pearson_r = round4(r.pearson_r);
  }
  return results;
}

}  // namespace bl
