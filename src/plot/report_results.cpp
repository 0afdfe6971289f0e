// Analysis results worded for the report.
#include "report_results.h"

#include <cmath>
#include <cstdio>

#include "common/errors.h"
#include "numerics/number_text.h"
#include "spectrum_ops/spectrum_fitting_module.h"

namespace bl {
namespace {

// Only Raman-shift data is labelled in wavenumbers; every other data type is taken to have a
// wavelength axis in nanometres.
std::string unit_of(const SpectrumData& s) {
  return s.data_type == "raman_shift" ? "cm⁻¹" : "nm";
}

// The finite points of a spectrum in ascending axis order, as the tools take them.
void finite_points(const SpectrumData& s, std::vector<double>& x, std::vector<double>& y) {
  // The loop ends at the shorter of the two arrays. A pair with a NaN or infinity in either value
  // is dropped whole, so x and y stay the same length and index i means the same point in both.
  for (std::size_t i = 0; i < s.wavelengths.size() && i < s.intensities.size(); ++i)
    if (std::isfinite(s.wavelengths[i]) && std::isfinite(s.intensities[i])) {
      x.push_back(s.wavelengths[i]);
      y.push_back(s.intensities[i]);
    }
}

std::string at(double x, const std::string& unit) {
  return format_fixed(x, 2) + " " + unit;
}

// Six significant digits suit integrals of widely differing size: 1234567 becomes "1.23457e+06",
// while 0.25 stays "0.25".
std::string g6(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

// Works on the finite points alone and builds the sections in a fixed order: peaks, band integral,
// thermal fit. Each heading starts with the spectrum's label, so the sections of several spectra
// can stand in one report.
std::vector<ReportSection> file_analysis_sections(const SpectrumData& s, int max_peaks) {
  std::vector<double> x, y;
  finite_points(s, x, y);
  std::vector<ReportSection> out;
  // With fewer than three usable points the spectrum gets no section at all, not even one saying
  // that no peak was found.
  if (x.size() < 3) return out;
  const std::string unit = unit_of(s);
  ReportSection peaks{s.label + " · 寻峰", {}};
  const std::vector<PeakResult> found = find_all_peaks(x, y);
  // With 8 peaks found and max_peaks at 5, five rows are written and the closing row below reports
  // the other 3.
  for (std::size_t i = 0; i < found.size() && int(i) < max_peaks; ++i)
    peaks.fields.push_back({"峰 " + std::to_string(i + 1),
                            at(found[i].wl_nm, unit) + "，强度 " + format_fixed(found[i].intensity, 4) +
                                "，突出度 " + format_fixed(found[i].prominence, 4)});
  if (peaks.fields.empty())
    peaks.fields.push_back({"寻峰", "未找到突出度达最大值 5% 的峰"});
  else if (int(found.size()) > max_peaks)
    peaks.fields.push_back(
        {"其余", "另有 " + std::to_string(found.size() - std::size_t(max_peaks)) + " 个峰"});
  out.push_back(std::move(peaks));
  // The peak section is already stored, so a failed integration leaves out only its own section.
  try {
    const BandIntegrationResult r =
        integrate_band(x, y, x.front(), x.back(), s.data_type == "irradiance" ? "irradiance" : "count");
    ReportSection sec = integration_section(r, unit);
    sec.heading = s.label + " · " + sec.heading;
    out.push_back(std::move(sec));
  } catch (const Error&) {
    // Fewer than two distinct points: no band to integrate.
  }
  if (s.data_type == "irradiance") {
    ReportSection fit{s.label + " · 热辐射（普朗克）拟合", {}};
    // Unlike the band integral, a failed fit keeps its section and shows the error's message as a
    // row. Rows added before an error would stay too.
    try {
      const FitResult f = fit_thermal(x, y);
      fit.fields.push_back({"R²", format_fixed(f.R2, 4)});
      for (const auto& [name, value] : f.params) {
        // A parameter is either ready-made text, printed as it is, or a double.
        const auto* text = std::get_if<std::string>(&value);
        fit.fields.push_back({name, text ? *text : format_repr(std::get<double>(value))});
      }
      // A converged fit without notes gets no remark row.
      if (!f.converged || !f.notes.empty()) fit.fields.push_back({"备注", f.notes});
    } catch (const Error& e) {
      fit.fields.push_back({"拟合", std::string("无法拟合：") + e.what()});
    }
    out.push_back(std::move(fit));
  }
  return out;
}

ReportSection peak_section(const PeakResult& p, const std::string& unit) {
  ReportSection s{"寻峰", {{"峰位", at(p.wl_nm, unit)}, {"峰值强度", format_fixed(p.intensity, 4)}}};
  // A signal-to-noise ratio of zero, below zero or NaN fails this test and its row is left out.
  if (p.snr > 0.0) s.fields.push_back({"信噪比", format_fixed(p.snr, 1)});
  if (p.wl_range)
    s.fields.push_back({"搜索范围", at(p.wl_range->first, unit) + " – " + at(p.wl_range->second, unit)});
  return s;
}

ReportSection peak_lines_section(const std::vector<PeakLine>& lines, const std::string& unit) {
  ReportSection s{"百分比峰线", {}};
  for (const PeakLine& l : lines) {
    std::string where;
    // Crossings are joined into one value with the unit once at the end, as in "500.10、512.30 nm";
    // an empty string means the line met the curve nowhere.
    for (double x : l.wl_intersects) where += (where.empty() ? "" : "、") + format_fixed(x, 2);
    s.fields.push_back({format_fixed(l.percentage, 0) + "% 线（" + format_fixed(l.intensity_value, 4) + "）",
                        where.empty() ? "无交点" : where + " " + unit});
  }
  return s;
}

ReportSection band_width_section(const BandWidthResult& bw, const std::string& unit) {
  return {"带宽",
          {{"高度", format_fixed(bw.percentage, 0) + "%（强度 " + format_fixed(bw.intensity_value, 4) + "）"},
           {"峰中心", at(bw.peak_center_wl, unit)},
           {"带宽", at(bw.delta_wl, unit)},
           {"范围", at(bw.wl_lower, unit) + " – " + at(bw.wl_upper, unit)}}};
}

// The axis unit decides the integral's unit: the result's own unit is used only for "nm". A method
// other than "trapezoid" is printed under its own name.
ReportSection integration_section(const BandIntegrationResult& r, const std::string& unit) {
  // Over a Raman-shift axis the band is counts times wavenumbers.
  const std::string value_unit = unit == "nm" ? r.unit : "count·cm⁻¹";
  return {"谱带积分",
          {{"范围", at(r.wl_start, unit) + " – " + at(r.wl_end, unit)},
           {"积分值", g6(r.integral) + " " + value_unit},
           {"点数", std::to_string(r.point_count)},
           {"方法", r.method == "trapezoid" ? "梯形法" : r.method}}};
}

}  // namespace bl
