// The metrics of one spectrum, assembled from the integration, CCT and CRI
// pieces; every quantity that cannot be given honestly is left absent with a
// note saying why.
#include "photometry/light_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/errors.h"
#include "photometry/cie_tables.h"
#include "photometry/colour_rendering.h"
#include "photometry/colour_temperature.h"
#include "photometry/measured_spectrum.h"

namespace bl {
namespace {

constexpr double LUMINOUS_EFFICACY = 683.0;  // lm/W
constexpr double UW_CM2_TO_W_M2 = 0.01;      // μW/cm² → W/m²
constexpr double PLANCK_H = 6.62607015e-34;  // J s
constexpr double LIGHT_SPEED = 299792458.0;  // m/s
constexpr double AVOGADRO = 6.02214076e23;   // 1/mol
// The part of the locus that dominant_wavelength turns into a polygon.
constexpr int LOCUS_FIRST_NM = 380, LOCUS_LAST_NM = 700;

struct Tri {
  double X = 0.0, Y = 0.0, Z = 0.0;
};

// The plain sums need no step factor because the grid spacing is 1 nm.
Tri tristimulus(const CieGrid& e, const CieObserver& o) {
  Tri t;
  for (int k = 0; k < CIE_GRID_POINTS; ++k) {
    t.X += e[k] * o.x[k];
    t.Y += e[k] * o.y[k];
    t.Z += e[k] * o.z[k];
  }
  return t;
}

// μW/cm²/nm · nm → μmol/m²/s of photons, for ∫E·λ dλ with λ in nm.
double photon_umol(double integral_e_lambda) {
  // The 1e-9 turns the nm of the integral into metres and the 1e6 turns mol into μmol. For 100
  // μW/cm² at 555 nm the integral is 55500, which gives about 4.64 μmol/m²/s.
  return UW_CM2_TO_W_M2 * integral_e_lambda * 1e-9 / (PLANCK_H * LIGHT_SPEED) / AVOGADRO * 1e6;
}

// Full width at half maximum of the band around sample `peak` (linear
// crossings), or nothing when the band runs off the data first.
std::optional<double> band_fwhm(const std::vector<double>& wl, const std::vector<double>& v, std::size_t peak,
                                std::size_t lo, std::size_t hi) {
  const double half = 0.5 * v[peak];
  // A peak of zero or below, or NaN, has no half height to cross.
  if (!(half > 0.0)) return std::nullopt;
  std::optional<double> left, right;
  // The walk goes on only while samples stay above half, so v[i] > half >= v[i - 1] at the
  // crossing and the divisor below is positive.
  for (std::size_t i = peak; i > lo; --i)
    if (v[i - 1] <= half) {
      // With 0.4 at 500 nm, 0.6 at 501 nm and a half height of 0.5, the crossing is at 500.5 nm.
      left = wl[i - 1] + (half - v[i - 1]) * (wl[i] - wl[i - 1]) / (v[i] - v[i - 1]);
      break;
    }
  for (std::size_t i = peak; i + 1 < hi; ++i)
    if (v[i + 1] <= half) {
      right = wl[i] + (v[i] - half) * (wl[i + 1] - wl[i]) / (v[i] - v[i + 1]);
      break;
    }
  if (!left || !right) return std::nullopt;
  return *right - *left;
}

// Works on the measured samples, not on the 1-nm grid, so the peak is a wavelength that was really
// measured. The binary searches need ascending wavelengths, and wl[peak] needs at least one sample
// in the CIE range; light_metrics checks for two before it calls this.
void shape_metrics(const MeasuredSpectrum& m, LightMetrics& out) {
  const auto& wl = m.wl();
  const auto& v = m.values();
  const std::size_t lo = std::lower_bound(wl.begin(), wl.end(), double(CIE_FIRST_NM)) - wl.begin();
  const std::size_t hi = std::upper_bound(wl.begin(), wl.end(), double(CIE_LAST_NM)) - wl.begin();
  // The strict comparison below keeps the shortest wavelength among equal peaks.
  std::size_t peak = lo;
  for (std::size_t i = lo; i < hi; ++i)
    if (v[i] > v[peak]) peak = i;
  out.peak_nm = wl[peak];
  const double area = m.integral(CIE_FIRST_NM, CIE_LAST_NM);
  // Negative values can cancel the area to zero; the peak then stands in for the centroid.
  out.centroid_nm = area != 0.0 ? m.integral_lambda(CIE_FIRST_NM, CIE_LAST_NM) / area : out.peak_nm;
  out.fwhm_nm = band_fwhm(wl, v, peak, lo, hi);
}

std::string number(double v, const char* fmt) {
  // Longer text would be cut off to fit the buffer, not written past it.
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

void colour_temperature_and_rendering(const CieGrid& e, LightMetrics& out) {
  // The 2° observer is used here whatever the options say, as the locus and the CRI are computed
  // with it.
  const Tri t2 = tristimulus(e, cie_tables().deg2);
  const double d = t2.X + 15.0 * t2.Y + 3.0 * t2.Z;
  out.u = 4.0 * t2.X / d;
  out.v = 6.0 * t2.Y / d;
  const auto cct = cct_from_uv(out.u, out.v);
  if (!cct) {
    out.notes.push_back(
        "相关色温超出范围（仅在 1000–100000 K 且 |Duv| ≤ 0.05 内给出），未给出 CCT、Duv 和显色指数");
    // Leaving early keeps CCT, Duv and the CRI absent, while u and v are already filled in.
    return;
  }
  out.cct_k = cct->cct_k;
  out.duv = cct->duv;
  const CriResult cri = colour_rendering(e, cct->cct_k);
  out.cri_ra = cri.ra;
  out.cri_r = cri.r;
  if (std::abs(cct->duv) > CRI_DUV_MEANINGFUL)
    out.notes.push_back("|Duv| = " + number(std::abs(cct->duv), "%.4f") +
                        " 超过 0.0054，按 CIE 13.3 此时显色指数意义有限");
  if (cct->cct_k > 25000.0) out.notes.push_back("相关色温高于 25000 K，显色参考照明体按 CIE 日光公式外推");
}

}  // namespace

LightMetricsOptions light_metrics_options_for(const std::string& data_type, int observer) {
  if (data_type == "raman" || data_type == "raman_shift")
    throw InvalidArgument("拉曼谱的横轴是拉曼位移，不是波长，无法计算光源参数");
  LightMetricsOptions o;
  o.observer = observer;
  // Any other accepted type counts as relative, which leaves out the photometric and radiometric
  // totals.
  o.absolute = data_type == "irradiance";
  return o;
}

double visible_span_nm(std::span<const double> wl) {
  if (wl.size() < 2) return 0.0;
  // Expects ascending wavelengths. Data from 350 to 700 nm gives 320; data from 800 nm up would
  // give a negative overlap, which becomes 0.
  return std::max(0.0, std::min(wl.back(), 780.0) - std::max(wl.front(), 380.0));
}

std::string range_text(double lo, double hi) {
  return number(lo, "%.1f") + "–" + number(hi, "%.1f") + " nm";
}

// Follows the ray from the white point (wx, wy) through the colour (x, y) to the closed locus
// polygon. Returns the wavelength hit, or minus the complementary wavelength when the ray meets
// the purple line, together with the excitation purity.
std::pair<std::optional<double>, double> dominant_wavelength(double x, double y, int observer, double wx,
                                                             double wy) {
  const CieObserver& o = observer == 10 ? cie_tables().deg10 : cie_tables().deg2;
  constexpr int n = LOCUS_LAST_NM - LOCUS_FIRST_NM + 1;
  std::array<double, n> lx{}, ly{};
  for (int j = 0; j < n; ++j) {
    // Shifts the locus index to the CIE grid, so j = 0 is grid point 20, 380 nm.
    const int k = LOCUS_FIRST_NM - CIE_FIRST_NM + j;
    const double s = o.x[k] + o.y[k] + o.z[k];
    lx[j] = o.x[k] / s;
    ly[j] = o.y[k] / s;
  }
  const double dx = x - wx, dy = y - wy;
  // A colour at the white point gives the ray no direction, so there is no wavelength and the
  // purity is 0.
  if (std::hypot(dx, dy) < 1e-12) return {std::nullopt, 0.0};
  // Nearest crossing of the ray from the white point along (dirx, diry)
  // with the locus; segment n − 1 is the purple line (no wavelength).
  struct Hit {
    double t = INFINITY;
    std::optional<double> nm;
  };
  auto hit = [&](double dirx, double diry) {
    Hit best;
    for (int j = 0; j < n; ++j) {
      const double ax = lx[j], ay = ly[j];
      const bool purple = j + 1 == n;
      const double bx = purple ? lx[0] : lx[j + 1], by = purple ? ly[0] : ly[j + 1];
      const double ex = bx - ax, ey = by - ay;
      const double den = dirx * ey - diry * ex;
      // The ray is parallel to this segment, or the segment has no length.
      if (std::abs(den) < 1e-300) continue;
      // t counts along the ray in units of the white-to-colour distance; w runs from 0 to 1 along
      // the segment.
      const double t = ((ax - wx) * ey - (ay - wy) * ex) / den;
      const double w = ((ax - wx) * diry - (ay - wy) * dirx) / den;
      // t > 0 drops crossings behind the white point. The slack on w keeps a ray through a vertex
      // from slipping between two segments by rounding.
      if (t > 0.0 && w >= -1e-12 && w <= 1.0 + 1e-12 && t < best.t) {
        best.t = t;
        // w interpolates between neighbouring wavelengths: j = 170 with w = 0.25 gives 550.25 nm.
        best.nm = purple ? std::nullopt : std::optional<double>(LOCUS_FIRST_NM + j + w);
      }
    }
    return best;
  };
  const Hit h = hit(dx, dy);
  if (!std::isfinite(h.t)) return {std::nullopt, 0.0};
  // The locus lies at t and the colour at 1, so a crossing at t = 2 means a purity of 0.5.
  const double purity = 1.0 / h.t;
  if (h.nm) return {h.nm, purity};
  // The first ray ended on the purple line, so the opposite one is followed to find the
  // complementary wavelength.
  const Hit c = hit(-dx, -dy);
  if (!c.nm) return {std::nullopt, purity};
  return {-*c.nm, purity};
}

LightMetrics light_metrics(std::span<const double> wl, std::span<const double> values,
                           const LightMetricsOptions& options) {
  if (options.observer != 2 && options.observer != 10)
    throw InvalidArgument("观察者只能是 2 或 10（度）：" + std::to_string(options.observer));
  const MeasuredSpectrum m(wl, values);
  const CieGrid e = m.on_cie_grid();
  const CieObserver& obs = options.observer == 10 ? cie_tables().deg10 : cie_tables().deg2;
  Tri t = tristimulus(e, obs);
  // The 2° luminance is kept apart because the illuminance is defined with it even when the colour
  // coordinates use 10°.
  const double y2 = options.observer == 10 ? tristimulus(e, cie_tables().deg2).Y : t.Y;
  const auto in_cie = std::count_if(m.wl().begin(), m.wl().end(),
                                    [](double w) { return w >= CIE_FIRST_NM && w <= CIE_LAST_NM; });
  // Everything below divides by these quantities or relies on the samples counted here. The
  // negated comparisons also reject NaN.
  if (in_cie < 2 || m.integral(380.0, 780.0) <= 0.0 || !(t.Y > 0.0) || !(y2 > 0.0))
    throw InvalidArgument("光谱在可见光范围（380–780 nm）内没有正的测量值，无法计算光源参数");

  LightMetrics out;
  out.observer = options.observer;
  out.absolute = options.absolute;
  // Absolute spectra get 683 · 0.01 = 6.83, which makes Y a value in lux for the 2° observer;
  // relative ones are scaled to Y = 100.
  const double scale = options.absolute ? LUMINOUS_EFFICACY * UW_CM2_TO_W_M2 : 100.0 / t.Y;
  out.X = scale * t.X;
  // Set directly for relative spectra, so that rounding cannot leave it slightly off 100.
  out.Y = options.absolute ? scale * t.Y : 100.0;
  out.Z = scale * t.Z;
  const double s = out.X + out.Y + out.Z;
  out.x = out.X / s;
  out.y = out.Y / s;
  const double d = out.X + 15.0 * out.Y + 3.0 * out.Z;
  out.u_prime = 4.0 * out.X / d;
  // The factor 9 instead of 6 makes this the CIE 1976 v′, 1.5 times the 1960 v stored later; u is
  // the same in both.
  out.v_prime = 9.0 * out.Y / d;

  out.missing_nm = m.missing(380.0, 780.0);
  out.complete = out.missing_nm.empty();
  if (!out.complete) {
    std::string text = "不完整：缺少 ";
    for (std::size_t i = 0; i < out.missing_nm.size(); ++i)
      text += (i ? "、" : "") + range_text(out.missing_nm[i].first, out.missing_nm[i].second);
    out.notes.push_back(text + " 的测量值，结果只含已测部分");
  }
  if (!options.absolute)
    out.notes.push_back("相对光谱（不是辐照度）：只给出色度、色温和显色，照度、辐照度和光量子通量不计算");
  if (options.observer == 10)
    out.notes.push_back(
        "X、Y、Z 与色坐标按 CIE 1964 10° 观察者；CCT、Duv、显色指数和照度按 CIE 1931 2° 观察者");

  colour_temperature_and_rendering(e, out);
  if (options.absolute) {
    out.illuminance_lux = LUMINOUS_EFFICACY * UW_CM2_TO_W_M2 * y2;
    out.irradiance_w_m2 = UW_CM2_TO_W_M2 * m.integral(380.0, 780.0);
    // The total irradiance and the photon flux cover the whole measured range, while the
    // irradiance above stops at 380 and 780 nm and the PPFD at 400 and 700 nm.
    const double lo = m.wl().front(), hi = m.wl().back();
    out.irradiance_total_w_m2 = UW_CM2_TO_W_M2 * m.integral(lo, hi);
    out.photon_umol_m2_s = photon_umol(m.integral_lambda(lo, hi));
    out.ppfd_umol_m2_s = photon_umol(m.integral_lambda(400.0, 700.0));
  }
  shape_metrics(m, out);
  // Uses the chosen observer's x and y, so the white point in the options has to belong to the
  // same observer.
  const auto [dom, purity] =
      dominant_wavelength(out.x, out.y, options.observer, options.white_x, options.white_y);
  out.dominant_nm = dom;
  out.purity = purity;
  // An absent wavelength is tested first; it adds no note.
  if (dom && *dom < 0.0) out.notes.push_back("主波长落在紫红线上，给出的是补色波长（负值）");
  return out;
}

}  // namespace bl
