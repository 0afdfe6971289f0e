// Irradiance calibration: .irr coefficient tables, choosing the table for a
// channel, turning dark-corrected counts into μW/cm²/nm, and the mask of the
// InGaAs detector's unreliable edge pixels.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace bl {

struct SpectrumData;

/// One calibration table as read from an .irr file.
struct IrrEntry {
  std::vector<double> wavelength;  ///< nm, only positions whose coefficient is > 0
  std::vector<double> irr_val;     ///< calibration coefficient K at each wavelength (all > 0)
  Json extra = Json::object();     ///< every other key of the file, unchanged
};

/// Ordered list of (file base name, table); the name takes part in the choice.
using IrrEntries = std::vector<std::pair<std::string, IrrEntry>>;

/// Reads an .irr file. Throws bl::Error carrying the underlying message when the
/// file cannot be read, is not UTF-8 JSON (a byte-order mark included), lacks
/// "Arguments" or "Values", or the two arrays differ in length.
IrrEntry load_irr(const std::string& path);

/// The same from the file's text.
IrrEntry parse_irr(std::string_view text);

/// The calibration record as a JSON object: "wavelength", "irr_val", then the
/// other keys. irr_from_json reads it back (throws bl::Error when malformed).
Json irr_to_json(const IrrEntry& entry);
IrrEntry irr_from_json(const Json& record);

struct IrrCorrection {
  std::vector<double> values;  ///< net × K ÷ t where valid, net counts elsewhere
  std::vector<bool> valid;     ///< K defined, finite and > 0 at that wavelength
  double coverage = 0.0;       ///< share of valid samples
};

/// Calibrates one channel. Samples outside the table keep their net counts and
/// are reported through the mask. Throws bl::InvalidArgument when wl and cnt
/// (or dark) differ in length, or when the table has fewer than 2 usable points.
IrrCorrection apply_irr_correction(std::span<const double> wl, std::span<const double> cnt,
                                   std::span<const double> irr_wl, std::span<const double> irr_K,
                                   double integration_ms = 1.0,
                                   std::optional<std::span<const double>> dark = std::nullopt);

/// The table that fits a channel with wavelength axis wl_ch best, or nullptr when
/// there is none. The pointer refers into irr_entries.
const IrrEntry* pick_irr_for_channel(std::span<const double> wl_ch, const IrrEntries& irr_entries);

/// Score of one entry for a channel spanning [start, end] nm: covered share of
/// the channel, +0.4 when both are NIR (start ≥ 500 nm) or both are not, −0.3
/// otherwise, and +0.25 when the base name hints at the channel's detector.
/// NaN when the entry has fewer than 2 wavelengths (it is never chosen).
double irr_match_score(double start, double end, std::string_view name, const IrrEntry& entry);

/// Name hints of the supported detector models, lower case, matched as
/// substrings of the calibration file's base name.
inline constexpr std::string_view IRR_VIS_MODEL_TOKENS[] = {"vis", "bl-vis2048", "si2048", "ccd2048", "cmos"};
inline constexpr std::string_view IRR_NIR_MODEL_TOKENS[] = {"nir", "inga", "bl-nir512", "ig512"};

/// True everywhere except the first `lead` and the last `tail` samples.
std::vector<bool> build_nir_irr_mask(int n, int lead = 14, int tail = 10);

/// Spectra of a CSV file, as load_csv.
std::vector<SpectrumData> parse_csv(const std::string& path);

}  // namespace bl
