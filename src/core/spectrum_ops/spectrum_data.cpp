/*
 * Turns text from spectrum files into typed values: stamp times into local date-times, and
 * measurement words into a data type with its default unit. Both word lookups walk one constant
 * table and fall back to counts, so an unknown word is never an error. The stamp parser reports
 * failure as an empty optional, which the display method answers with the raw text.
 */
#include "spectrum_ops/spectrum_data.h"

#include <array>
#include <cstddef>

#include "spectrum_ops/csv_format.h"

namespace bl {

namespace {

struct MeasurementKind {
  std::string_view word;  // the "MeasurementType" value, lower case
  std::string_view data_type;
  std::string_view unit;
};

// The measurement types a file can name; anything else is counts.
constexpr std::array<MeasurementKind, 4> kMeasurementKinds{{
    {"irradiance", "irradiance", "Irradiance [μW/cm²/nm]"},
    {"reflectance", "reflectance", "Reflectance [%]"},
    {"transmittance", "transmittance", "Transmittance [%]"},
    {"absorbance", "absorbance", "Absorbance"},
}};
constexpr MeasurementKind kCounts{"count", "count", "Counts [a.u.]"};

std::pair<std::string, std::string> kind_pair(const MeasurementKind& k) {
  return {std::string(k.data_type), std::string(k.unit)};
}

}  // namespace

std::optional<QDateTime> FileDeviceInfo::stamp_datetime() const {
  const std::string_view s = csv::trim(csv::strip_leading_apostrophes(stamp_time));
  // Trimming comes before the length test, so the 19 characters are counted from the first digit.
  if (s.size() < 19) return std::nullopt;
  static constexpr char kPattern[] = "dddd-dd-dd dd:dd:dd";
  for (std::size_t i = 0; i < 19; ++i) {
    const char p = kPattern[i];
    // A 'd' stands for one digit and other characters must match exactly, so num() below meets
    // digits only.
    if (p == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != p) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const QDate date(num(0, 4), num(5, 2), num(8, 2));
  const QTime time(num(11, 2), num(14, 2), num(17, 2));
  // The pattern accepts impossible values such as 2024-02-30 or 25:00:00; Qt's validity checks
  // reject them here.
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  return QDateTime(date, time);
}

std::string FileDeviceInfo::stamp_display() const {
  if (const auto dt = stamp_datetime())
    return dt->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
  return std::string(csv::strip_leading_apostrophes(stamp_time));
}

std::pair<double, double> SpectrumData::wl_range() const {
  if (wavelengths.empty()) return {0.0, 0.0};
  return {wavelengths.front(), wavelengths.back()};
}

std::pair<std::string, std::string> measurement_type_kind(std::string_view measurement_type) {
  // The whole value must equal a table word, unlike the substring search used for titles.
  const std::string mt = csv::lower(measurement_type);
  for (const MeasurementKind& k : kMeasurementKinds)
    if (mt == k.word) return kind_pair(k);
  return kind_pair(kCounts);
}

std::pair<std::string, std::string> measurement_kind_in_title(std::string_view title) {
  const std::string t = csv::lower(title);
  // Table order decides when a title holds several words: "Transmittance and Reflectance" gives
  // reflectance.
  for (const MeasurementKind& k : kMeasurementKinds)
    if (t.find(k.word) != std::string::npos) return kind_pair(k);
  return kind_pair(kCounts);
}

}  // namespace bl
