// Light-source metrics against the CIE's published values, against Planckian
// radiators whose answer is known, and against an independent NumPy model of
// the same formulas (gen_photometry_cases.py).
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cie_illuminants_data.h"
#include "common/errors.h"
#include "photometry/colour_temperature.h"
#include "photometry/light_metrics.h"
#include "photometry/light_metrics_json.h"

namespace {

struct Sampled {
  std::vector<double> wl, v;
};

Sampled tabulated(const TabulatedIlluminant& t) {
  Sampled s;
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    s.wl.push_back(t.start_nm + t.step_nm * double(i));
    s.v.push_back(t.values[i]);
  }
  return s;
}

Sampled planck(double kelvin, double from, double to, double step) {
  Sampled s;
  for (double w = from; w <= to + 1e-9; w += step) {
    s.wl.push_back(w);
    s.v.push_back(bl::planck_relative(w, kelvin) / bl::planck_relative(560.0, kelvin));
  }
  return s;
}

bl::LightMetricsOptions relative() {
  bl::LightMetricsOptions o;
  o.absolute = false;
  return o;
}

// Published CIE values: chromaticity (where the CIE gives it to five
// decimals for the test), CCT and Ra. The fluorescent CCTs are the CIE's
// rounded figures; Ra is rounded to an integer.
struct Published {
  const char* name;
  double x, y;  // 0: not checked
  double cct_k, cct_tol;
  double ra;  // < 0: not checked
};

const Published PUBLISHED[] = {
    {"A", 0.44757, 0.40745, 2856, 1.0, 100},
    {"D65", 0.31271, 0.32902, 6504, 3.0, -1},
    {"F1", 0, 0, 6430, 15, 76},
    {"F2", 0, 0, 4230, 15, 64},
    {"F3", 0, 0, 3450, 15, 57},
    {"F4", 0, 0, 2940, 15, 51},
    {"F5", 0, 0, 6350, 15, 72},
    {"F6", 0, 0, 4150, 15, 59},
    {"F7", 0, 0, 6500, 15, 90},
    {"F8", 0, 0, 5000, 15, 95},
    {"F9", 0, 0, 4150, 15, 90},
    {"F10", 0, 0, 5000, 15, 81},
    {"F11", 0, 0, 4000, 15, 83},
    {"F12", 0, 0, 3000, 15, 83},
};

TEST(LightMetrics, CieIlluminantsGiveThePublishedValues) {
  for (const Published& p : PUBLISHED) {
    const TabulatedIlluminant* t = nullptr;
    for (const auto& i : cie_illuminants())
      if (std::string(i.name) == p.name) t = &i;
    ASSERT_NE(t, nullptr) << p.name;
    const Sampled s = tabulated(*t);
    const bl::LightMetrics m = bl::light_metrics(s.wl, s.v, relative());
    if (p.x > 0) {
      EXPECT_NEAR(m.x, p.x, 5e-5) << p.name;
      EXPECT_NEAR(m.y, p.y, 5e-5) << p.name;
    }
    ASSERT_TRUE(m.cct_k.has_value()) << p.name;
    EXPECT_NEAR(*m.cct_k, p.cct_k, p.cct_tol) << p.name;
    if (p.ra >= 0) {
      ASSERT_TRUE(m.cri_ra.has_value()) << p.name;
      // Half a unit of the published rounding plus what the two-decimal
      // test-colour samples move.
      EXPECT_NEAR(*m.cri_ra, p.ra, 0.6) << p.name;
    }
    EXPECT_TRUE(m.complete) << p.name;
  }
}

TEST(LightMetrics, PlanckianRadiatorsGiveTheirOwnTemperatureBack) {
  for (double kelvin = 1500.0; kelvin <= 20000.0; kelvin *= 1.12) {
    for (const double step : {1.0, 0.5}) {
      const Sampled s = planck(kelvin, 350.0, 840.0, step);
      const bl::LightMetrics m = bl::light_metrics(s.wl, s.v, relative());
      ASSERT_TRUE(m.cct_k && m.duv && m.cri_ra) << kelvin;
      EXPECT_NEAR(*m.cct_k, kelvin, 1.0) << kelvin << " K, step " << step;
      EXPECT_LE(std::abs(*m.duv), 1e-5) << kelvin;
      // From 5000 K on CIE 13.3 compares with CIE daylight, which a
      // Planckian radiator does not match: Ra is about 97–98 there.
      if (kelvin < 5000.0)
        EXPECT_GE(*m.cri_ra, 99.9) << kelvin;
      else
        EXPECT_TRUE(*m.cri_ra > 96.0 && *m.cri_ra < 99.0) << kelvin << " K: Ra " << *m.cri_ra;
    }
  }
}

TEST(LightMetrics, AgreesWithTheIndependentNumpyModel) {
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/photometry_model_cases.json");
  ASSERT_TRUE(in.good());
  const nlohmann::json cases = nlohmann::json::parse(in);
  ASSERT_GE(cases.size(), 200u);
  auto close = [](double a, double b) { return std::abs(a - b) <= 1e-6 * std::max(1.0, std::abs(b)); };
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const auto& c = cases[ci];
    Sampled s;
    const int n = c["n"];
    for (int i = 0; i < n; ++i) {
      const double w = c["start"].get<double>() + c["step"].get<double>() * i;
      double v = 0.0;
      if (c.contains("planck"))
        for (const auto& p : c["planck"])
          v += p[1].get<double>() * bl::planck_relative(w, p[0]) / bl::planck_relative(560.0, p[0]);
      if (c.contains("gauss"))
        for (const auto& g : c["gauss"]) {
          const double z = (w - g[0].get<double>()) / g[1].get<double>();
          v += g[2].get<double>() * std::exp(-0.5 * z * z);
        }
      s.wl.push_back(w);
      s.v.push_back(v);
    }
    bl::LightMetricsOptions o;
    o.observer = c["observer"];
    const bl::LightMetrics m = bl::light_metrics(s.wl, s.v, o);
    const nlohmann::json got = bl::light_metrics_json(m);
    const auto& e = c["expect"];
    const std::string what = "case " + std::to_string(ci) + " (" + c["kind"].get<std::string>() + ")";
    for (const char* key :
         {"X", "Y", "Z", "x", "y", "u_prime", "v_prime", "cct_k", "duv", "cri_ra", "illuminance_lux",
          "irradiance_w_m2", "ppfd_umol_m2_s", "peak_nm", "centroid_nm", "dominant_nm", "purity"}) {
      ASSERT_EQ(got[key].is_null(), e[key].is_null()) << what << " " << key;
      if (e[key].is_null()) continue;
      EXPECT_TRUE(close(got[key].get<double>(), e[key].get<double>()))
          << what << " " << key << ": " << got[key] << " vs " << e[key];
    }
    ASSERT_EQ(got["cri_r"].is_null(), e["cri_r"].is_null()) << what;
    for (int i = 0; i < 14 && !e["cri_r"].is_null(); ++i)
      EXPECT_TRUE(close(got["cri_r"][i].get<double>(), e["cri_r"][i].get<double>()))
          << what << " R" << i + 1 << ": " << got["cri_r"][i] << " vs " << e["cri_r"][i];
    EXPECT_EQ(m.complete, e["missing"].empty()) << what;
    ASSERT_EQ(m.missing_nm.size(), e["missing"].size()) << what;
    for (std::size_t i = 0; i < m.missing_nm.size(); ++i) {
      EXPECT_TRUE(close(m.missing_nm[i].first, e["missing"][i][0].get<double>())) << what;
      EXPECT_TRUE(close(m.missing_nm[i].second, e["missing"][i][1].get<double>())) << what;
    }
  }
}

TEST(LightMetrics, UnmeasuredPartsOfTheVisibleAreNamed) {
  Sampled s = planck(3000.0, 420.0, 900.0, 1.0);
  bl::LightMetrics m = bl::light_metrics(s.wl, s.v);
  EXPECT_FALSE(m.complete);
  ASSERT_EQ(m.missing_nm.size(), 1u);
  EXPECT_DOUBLE_EQ(m.missing_nm[0].first, 380.0);
  EXPECT_DOUBLE_EQ(m.missing_nm[0].second, 420.0);
  ASSERT_FALSE(m.notes.empty());
  EXPECT_NE(m.notes[0].find("不完整"), std::string::npos);
  EXPECT_NE(m.notes[0].find("380.0–420.0 nm"), std::string::npos);

  // Undefined samples in the middle (a stitched gap) are dropped, and the hole is named.
  s = planck(3000.0, 350.0, 850.0, 1.0);
  for (std::size_t i = 0; i < s.wl.size(); ++i)
    if (s.wl[i] > 500.0 && s.wl[i] < 560.0) s.v[i] = NAN;
  m = bl::light_metrics(s.wl, s.v);
  EXPECT_FALSE(m.complete);
  ASSERT_EQ(m.missing_nm.size(), 1u);
  EXPECT_DOUBLE_EQ(m.missing_nm[0].first, 500.0);
  EXPECT_DOUBLE_EQ(m.missing_nm[0].second, 560.0);

  // A sample missing here and there is bridged, not a hole.
  s = planck(3000.0, 350.0, 850.0, 1.0);
  s.v[200] = NAN;
  EXPECT_TRUE(bl::light_metrics(s.wl, s.v).complete);
}

TEST(LightMetrics, RefusesWhatItCannotMeasure) {
  const Sampled nir = planck(3000.0, 900.0, 1700.0, 1.0);
  EXPECT_THROW(bl::light_metrics(nir.wl, nir.v), bl::InvalidArgument);
  const Sampled dark{{400, 500, 600, 700}, {0, 0, 0, 0}};
  EXPECT_THROW(bl::light_metrics(dark.wl, dark.v), bl::InvalidArgument);
  const Sampled ok = planck(3000.0, 380.0, 780.0, 5.0);
  bl::LightMetricsOptions o;
  o.observer = 5;
  EXPECT_THROW(bl::light_metrics(ok.wl, ok.v, o), bl::InvalidArgument);
  const std::vector<double> short_values(ok.wl.size() - 1, 1.0);
  EXPECT_THROW(bl::light_metrics(ok.wl, short_values), bl::InvalidArgument);
}

TEST(LightMetrics, OutOfRangeColourTemperatureIsSaidNotGiven) {
  // A green line lies far above the locus; an 800 K radiator below its range.
  Sampled green;
  for (double w = 380; w <= 780; w += 0.5) {
    green.wl.push_back(w);
    green.v.push_back(std::exp(-0.5 * std::pow((w - 540.0) / 2.0, 2)));
  }
  for (const Sampled& s : {green, planck(800.0, 380.0, 780.0, 1.0)}) {
    const bl::LightMetrics m = bl::light_metrics(s.wl, s.v);
    EXPECT_FALSE(m.cct_k.has_value());
    EXPECT_FALSE(m.duv.has_value());
    EXPECT_FALSE(m.cri_ra.has_value());
    const nlohmann::json j = bl::light_metrics_json(m);
    EXPECT_TRUE(j["cct_k"].is_null());
    bool said = false;
    for (const auto& n : m.notes) said |= n.find("超出范围") != std::string::npos;
    EXPECT_TRUE(said);
  }
  // The green line: dominant wavelength at the line, nearly pure.
  const bl::LightMetrics g = bl::light_metrics(green.wl, green.v);
  ASSERT_TRUE(g.dominant_nm.has_value());
  EXPECT_NEAR(*g.dominant_nm, 540.0, 0.5);
  EXPECT_GT(g.purity, 0.95);
  EXPECT_NEAR(g.peak_nm, 540.0, 1e-9);
  ASSERT_TRUE(g.fwhm_nm.has_value());
  EXPECT_NEAR(*g.fwhm_nm, 2.0 * 2.3548, 0.05);
}

TEST(LightMetrics, AbsoluteQuantitiesFollowTheUnitsAndRelativeSpectraHaveNone) {
  // 1 μW/cm²/nm flat from 350 to 850 nm: 0.01 W/m²/nm, so 4 W/m² over 380–780 nm.
  Sampled flat;
  for (double w = 350.0; w <= 850.0; w += 1.0) {
    flat.wl.push_back(w);
    flat.v.push_back(1.0);
  }
  const bl::LightMetrics m = bl::light_metrics(flat.wl, flat.v);
  ASSERT_TRUE(m.irradiance_w_m2 && m.illuminance_lux && m.ppfd_umol_m2_s && m.irradiance_total_w_m2);
  EXPECT_NEAR(*m.irradiance_w_m2, 4.0, 1e-12);
  EXPECT_NEAR(*m.irradiance_total_w_m2, 5.0, 1e-12);
  // PPFD = ∫ 0.01 W/m²/nm · λ / (h c N_A) over 400–700 nm = 0.01·(700²−400²)/2 nm²…
  const double expected_ppfd = 0.01 * 0.5 * (700.0 * 700.0 - 400.0 * 400.0) * 1e-9 /
                               (6.62607015e-34 * 299792458.0) / 6.02214076e23 * 1e6;
  EXPECT_NEAR(*m.ppfd_umol_m2_s, expected_ppfd, 1e-9 * expected_ppfd);
  EXPECT_NEAR(*m.illuminance_lux, m.Y, 1e-9);
  // Equal energy is the achromatic point: no dominant wavelength.
  EXPECT_NEAR(m.x, 1.0 / 3.0, 2e-4);
  const bl::LightMetrics r = bl::light_metrics(flat.wl, flat.v, relative());
  EXPECT_FALSE(r.illuminance_lux || r.irradiance_w_m2 || r.ppfd_umol_m2_s);
  EXPECT_DOUBLE_EQ(r.Y, 100.0);
  EXPECT_NEAR(r.x, m.x, 1e-15);
}

// The committed tables are colord-data's, where that package is installed.
TEST(LightMetrics, CompiledTablesMatchColordData) {
  QFile f("/usr/share/colord/cmf/CIE1931-2deg-XYZ.cmf");
  if (!f.open(QIODevice::ReadOnly)) GTEST_SKIP() << "colord-data is not installed";
  const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
  const int at = lines.indexOf("BEGIN_DATA");
  ASSERT_GT(at, 0);
  // A flat spectrum over 380–780 nm reads back the integral of each
  // colour-matching function: the 5-nm trapezoid of colord's table, since the
  // 1-nm grid refines it linearly.
  Sampled s;
  for (double w = 380; w <= 780; w += 1.0) {
    s.wl.push_back(w);
    s.v.push_back(1.0);
  }
  const bl::LightMetrics m = bl::light_metrics(s.wl, s.v);
  const double got[3] = {m.X, m.Y, m.Z};
  for (int row = 0; row < 3; ++row) {
    const QStringList t = lines[at + 1 + row].split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    ASSERT_EQ(t.size(), 95);
    double sum = 0.0;
    for (int k = 4; k <= 84; ++k) sum += t[k].toDouble() * 5.0;  // 380–780 nm
    sum -= 2.5 * (t[4].toDouble() + t[84].toDouble());
    EXPECT_NEAR(got[row] / (683.0 * 0.01), sum, 1e-9 * sum) << "row " << row;
  }
}

}  // namespace
