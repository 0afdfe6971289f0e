// Irradiance calibration tables (.irr) and their application to one channel.
#include "spectrum_ops/irradiance_calibration.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "numerics/interpolation.h"
#include "numerics/length_check.h"
#include "spectrum_ops/spectrum_io.h"

namespace bl {
namespace {

// Files written by Python tools may hold the non-standard literals NaN,
// Infinity and -Infinity. Map them to null, which the strict parser accepts, so
// such coefficients are dropped like any other unusable value instead of
// rejecting the whole file.
std::string relax_nonfinite_literals(std::string_view text) {
  if (text.find("NaN") == std::string_view::npos && text.find("Infinity") == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // An escaped character is copied together with its backslash, so an escaped quote does not
      // end the string and a NaN inside a text stays as it is.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (text.compare(i, 3, "NaN") == 0) {
      out += "null";
      i += 2;
    } else if (text.compare(i, 8, "Infinity") == 0) {
      out += "null";
      i += 7;
    } else if (text.compare(i, 9, "-Infinity") == 0) {
      out += "null";
      i += 8;
    } else {
      out += c;
    }
  }
  return out;
}

// Null becomes NaN rather than an error, so the position survives until parse_irr has compared the
// lengths and can drop the pair.
double json_number(const Json& v, const char* key) {
  if (v.is_number()) return v.get<double>();
  if (v.is_null()) return std::nan("");
  if (v.is_string()) {
    // Numbers written as text are still numbers to the instrument software
    // that produces these tables.
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // strtod must consume the whole text: "1.5" gives 1.5, while "1.5x" and an empty text fall
    // through to the throw.
    if (!s.empty() && end && *end == '\0') return d;
  }
  throw Error(std::string("IRR 文件的 \"") + key + "\" 含有非数值项：" + v.dump());
}

std::vector<double> json_numbers(const Json& arr, const char* key) {
  if (!arr.is_array()) throw Error(std::string("IRR 文件的 \"") + key + "\" 不是数组");
  std::vector<double> out;
  out.reserve(arr.size());
  for (const auto& v : arr) out.push_back(json_number(v, key));
  return out;
}

bool all_finite(std::span<const double> x) {
  return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

bool contains_any(const std::string& name, std::span<const std::string_view> tokens) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](std::string_view t) { return name.find(t) != std::string::npos; });
}

}  // namespace

IrrEntry parse_irr(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    // The strict reader rejects a byte-order mark; the parser would skip it silently.
    throw Error("IRR 文件不是有效的 JSON：文件以 UTF-8 BOM 开头");
  }
  Json doc;
  try {
    doc = Json::parse(relax_nonfinite_literals(text));
  } catch (const Json::exception& e) {
    throw Error(std::string("IRR 文件不是有效的 JSON：") + e.what());
  }
  if (!doc.is_object()) throw Error("IRR 文件内容不是 JSON 对象");
  for (const char* key : {"Arguments", "Values"}) {
    if (!doc.contains(key)) throw Error(std::string("IRR 文件缺少键 \"") + key + "\"");
  }
  const std::vector<double> args = json_numbers(doc["Arguments"], "Arguments");
  const std::vector<double> vals = json_numbers(doc["Values"], "Values");
  // Lengths are compared before anything is dropped, since afterwards a shifted pairing could no
  // longer be noticed.
  if (args.size() != vals.size()) {
    throw Error("IRR 文件的 \"Arguments\"（" + std::to_string(args.size()) + " 项）与 \"Values\"（" +
                std::to_string(vals.size()) + " 项）长度不一致");
  }
  IrrEntry entry;
  for (size_t i = 0; i < args.size(); ++i) {
    // A coefficient that is not > 0 cannot scale counts; a wavelength that is
    // not finite cannot be interpolated. Both positions are dropped.
    if (vals[i] > 0.0 && std::isfinite(vals[i]) && std::isfinite(args[i])) {
      entry.wavelength.push_back(args[i]);
      entry.irr_val.push_back(vals[i]);
    }
  }
  // A table without two usable coefficients calibrates nothing: with it the
  // pipeline would pass raw counts on as irradiance.
  if (entry.wavelength.size() < 2) {
    throw Error("IRR 文件没有可用的定标系数：有效（大于 0 的有限数值）系数只有 " +
                std::to_string(entry.wavelength.size()) + " 个，至少需要 2 个");
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() != "Arguments" && it.key() != "Values") entry.extra[it.key()] = it.value();
  }
  return entry;
}

IrrEntry load_irr(const std::string& path) {
  return parse_irr(read_file_bytes(path));
}

// The record uses the keys wavelength and irr_val instead of the file's Arguments and Values, so
// irr_from_json reads it back and parse_irr does not. Entries of extra with either name are left
// out, so they cannot overwrite the table.
Json irr_to_json(const IrrEntry& entry) {
  Json j = Json::object();
  j["wavelength"] = entry.wavelength;
  j["irr_val"] = entry.irr_val;
  if (entry.extra.is_object()) {
    for (auto it = entry.extra.begin(); it != entry.extra.end(); ++it) {
      if (it.key() != "wavelength" && it.key() != "irr_val") j[it.key()] = it.value();
    }
  }
  return j;
}

// Checks structure only: unlike parse_irr it keeps coefficients that are zero, negative or NaN and
// accepts fewer than two points. apply_irr_correction later refuses a table that is too short and
// marks pixels without a positive coefficient as invalid.
IrrEntry irr_from_json(const Json& record) {
  if (!record.is_object()) throw Error("定标数据不是 JSON 对象");
  for (const char* key : {"wavelength", "irr_val"}) {
    if (!record.contains(key)) throw Error(std::string("定标数据缺少键 \"") + key + "\"");
  }
  IrrEntry e;
  e.wavelength = json_numbers(record["wavelength"], "wavelength");
  e.irr_val = json_numbers(record["irr_val"], "irr_val");
  if (e.wavelength.size() != e.irr_val.size()) throw Error("定标数据的波长与系数长度不一致");
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() != "wavelength" && it.key() != "irr_val") e.extra[it.key()] = it.value();
  }
  return e;
}

// Computes (count - dark) * K / time per pixel, with K interpolated from the table at the pixel's
// wavelength. A count of 1100, a dark of 100, K = 0.02 and 10 ms give 1000 * 0.02 / 10 = 2. Pixels
// without a usable K keep their net counts, so values can mix two scales and must be read together
// with valid.
IrrCorrection apply_irr_correction(std::span<const double> wl, std::span<const double> cnt,
                                   std::span<const double> irr_wl, std::span<const double> irr_K,
                                   double integration_ms, std::optional<std::span<const double>> dark) {
  if (wl.size() != cnt.size()) {
    throw InvalidArgument("波长（" + std::to_string(wl.size()) + " 点）与计数（" +
                          std::to_string(cnt.size()) + " 点）长度不一致");
  }
  if (dark && dark->size() != cnt.size()) {
    throw InvalidArgument("暗背景长度 " + std::to_string(dark->size()) + " 与信号长度 " +
                          std::to_string(cnt.size()) + " 不一致");
  }
  check_same_length(irr_wl.size(), irr_K.size(), "定标表的波长与系数长度不一致");

  // The usual table is already ascending and finite; only otherwise build a
  // sorted copy without unusable wavelengths.
  std::vector<double> sorted_wl, sorted_K;
  // These spans view either the caller's table or the sorted copies, which is why the copies are
  // declared out here and outlive the block that fills them.
  std::span<const double> tab_wl = irr_wl, tab_K = irr_K;
  if (!all_finite(irr_wl) || !std::is_sorted(irr_wl.begin(), irr_wl.end())) {
    std::vector<size_t> idx;
    idx.reserve(irr_wl.size());
    for (size_t i = 0; i < irr_wl.size(); ++i)
      if (std::isfinite(irr_wl[i])) idx.push_back(i);
    // Sorting indices keeps each coefficient with its wavelength, and the stable sort leaves
    // repeated wavelengths in table order.
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return irr_wl[a] < irr_wl[b]; });
    for (size_t i : idx) {
      sorted_wl.push_back(irr_wl[i]);
      sorted_K.push_back(irr_K[i]);
    }
    tab_wl = sorted_wl;
    tab_K = sorted_K;
  }
  if (tab_wl.size() < 2) {
    throw InvalidArgument("定标表有效点少于 2 个（" + std::to_string(tab_wl.size()) + " 个），无法插值");
  }

  const double t = integration_ms > 1e-6 ? integration_ms : 1e-6;  // NaN also becomes 1e-6
  // Outside the table interp_linear gives NaN instead of holding the edge coefficient, and the
  // test on K below turns that into an invalid pixel.
  const std::vector<double> K = interp_linear(wl, tab_wl, tab_K);
  IrrCorrection out;
  out.values.resize(cnt.size());
  out.valid.assign(cnt.size(), false);
  size_t n_valid = 0;
  for (size_t i = 0; i < cnt.size(); ++i) {
    const double net = dark ? cnt[i] - (*dark)[i] : cnt[i];
    const bool ok = std::isfinite(K[i]) && K[i] > 0.0;
    out.values[i] = ok ? net * K[i] / t : net;
    out.valid[i] = ok;
    n_valid += ok;
  }
  out.coverage = static_cast<double>(n_valid) / static_cast<double>(std::max<size_t>(cnt.size(), 1));
  return out;
}

// Rates how well a table fits a channel: the covered fraction of the channel, plus 0.4 when both
// start on the same side of 500 or minus 0.3 when not, plus 0.25 for a model token in the name. A
// channel from 900 to 1700 and a table from 850 to 1650 give 750 / 800 + 0.4 = 1.3375 before the
// name bonus. NaN means the table cannot be rated, and pick_irr_for_channel skips it.
double irr_match_score(double start, double end, std::string_view name, const IrrEntry& entry) {
  if (entry.wavelength.size() < 2) return std::nan("");
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (double w : entry.wavelength) {
    if (std::isfinite(w)) {
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
  }
  if (!(lo <= hi)) return std::nan("");
  // At least 1, which keeps a zero-width or reversed axis from dividing by zero or flipping the
  // sign.
  const double span = std::max(end - start, 1.0);
  const bool ch_nir = start >= 500.0;
  const bool entry_nir = lo >= 500.0;
  double covered = std::max(0.0, std::min(end, hi) - std::max(start, lo)) / span;
  if (!std::isfinite(covered)) covered = 0.0;  // a channel axis holding NaN covers nothing
  double score = covered + (entry_nir == ch_nir ? 0.4 : -0.3);
  std::string lname(name);
  // The name is lowered but the tokens are not, so a token has to be lower case to match.
  std::transform(lname.begin(), lname.end(), lname.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ch_nir ? contains_any(lname, IRR_NIR_MODEL_TOKENS) : contains_any(lname, IRR_VIS_MODEL_TOKENS))
    score += 0.25;
  return score;
}

// The result points into irr_entries and is valid only while that container stays unchanged. A
// lone table, or a channel with fewer than two wavelengths, gets the first entry without any
// scoring; null comes back for an empty list or when no table could be rated.
const IrrEntry* pick_irr_for_channel(std::span<const double> wl_ch, const IrrEntries& irr_entries) {
  if (irr_entries.empty()) return nullptr;
  if (irr_entries.size() == 1) return &irr_entries.front().second;
  if (wl_ch.size() < 2) return &irr_entries.front().second;
  const IrrEntry* best = nullptr;
  double best_score = 0.0;
  for (const auto& [name, entry] : irr_entries) {
    const double score = irr_match_score(wl_ch.front(), wl_ch.back(), name, entry);
    if (std::isnan(score)) continue;
    if (best == nullptr || score > best_score) {  // strict: the earlier entry keeps a tie
      best = &entry;
      best_score = score;
    }
  }
  return best;
}

// False marks the first lead and last tail pixels: n = 10, lead = 2, tail = 3 leaves true at 2 to
// 6. Negative arguments count as 0, and each end is limited to the mask length, so overlapping
// ends make every pixel false.
std::vector<bool> build_nir_irr_mask(int n, int lead, int tail) {
  const size_t len = static_cast<size_t>(std::max(n, 0));
  std::vector<bool> mask(len, true);
  const size_t l = std::min(len, static_cast<size_t>(std::max(lead, 0)));
  const size_t r = std::min(len, static_cast<size_t>(std::max(tail, 0)));
  std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(l), false);
  std::fill(mask.end() - static_cast<std::ptrdiff_t>(r), mask.end(), false);
  return mask;
}

std::vector<SpectrumData> parse_csv(const std::string& path) {
  return load_csv(path);
}

}  // namespace bl
