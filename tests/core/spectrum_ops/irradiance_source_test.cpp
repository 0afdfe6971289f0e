// Light-source classification, despiking and the stitching presets.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "common/errors.h"
#include "common/json.h"
#include "spectrum_ops/source_classification.h"

namespace {

// Checks light-source verdicts, median despiking and stitching presets against inputs whose answer
// is known beforehand. Small helpers build even wavelength axes and fill them with Gaussian lines
// and Planck curves; the classification tests pass these to the VIS and stitched detectors, or to
// the peak statistics alone to pin widths and limits. Despiking is compared with stored JSON
// fixtures. The preset tests need no spectra and check which settings a source type replaces.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each point comes from the index rather than a running sum, so rounding does not pile up, and the
// 1e-9 slack keeps the end point: 380 to 1000 by 0.5 gives 1241 values. The step must be positive
// for the loop to reach its break.
std::vector<double> axis(double from, double to, double step) {
  std::vector<double> v;
  for (int i = 0;; ++i) {
    const double x = from + i * step;
    if (x > to + 1e-9) break;
    v.push_back(x);
  }
  return v;
}

// The divisor is 2·sqrt(2·ln 2), which turns a full width at half maximum into a standard
// deviation. The height is 1, and at fwhm / 2 from the centre the value is 0.5.
double gauss(double x, double c, double fwhm) {
  const double s = fwhm / 2.354820045;
  return std::exp(-0.5 * (x - c) * (x - c) / (s * s));
}

// Wavelengths go from nanometres to micrometres to match 14388 µm·K. The leading constant is
// dropped, so only ratios between values carry meaning.
double planck(double nm, double T) {
  const double l = nm * 1e-3;
  return 1.0 / (std::pow(l, 5) * (std::exp(14388.0 / T / l) - 1.0));
}

struct Synthetic {
  const char* name;
  std::vector<double> wl, y;
};

// JSON has no NaN, so null stands for it in the fixtures.
std::vector<double> vec(const bl::Json& a) {
  std::vector<double> v;
  for (const auto& e : a) v.push_back(e.is_null() ? kNaN : e.get<double>());
  return v;
}

// Spectra as the VIS detector sees them after calibration, 0.5 nm sampling.
std::vector<Synthetic> vis_sources() {
  // Keep the order: a later test takes the mercury lamp as element 2.
  std::vector<Synthetic> out;
  {
    Synthetic s{"halogen", axis(380, 1000, 0.5), {}};
    for (double w : s.wl) s.y.push_back(planck(w, 3000) * 1e-3);
    out.push_back(s);
  }
  {
    Synthetic s{"led", axis(380, 900, 0.5), {}};
    for (double w : s.wl) s.y.push_back(1.0 * gauss(w, 450, 20) + 0.7 * gauss(w, 570, 110));
    out.push_back(s);
  }
  {
    Synthetic s{"mercury", axis(380, 1000, 0.5), {}};
    for (double w : s.wl) {
      double v = 0.005;
      for (double c : {404.7, 435.8, 546.1, 578.0, 696.5, 763.5}) v += gauss(w, c, 1.5);
      s.y.push_back(v * 300.0);
    }
    out.push_back(s);
  }
  {
    Synthetic s{"xenon", axis(380, 1000, 0.5), {}};
    for (double w : s.wl) {
      // The plateau drops at 790 nm and the lines all sit above that, so they stand on the low
      // part.
      double v = w < 790 ? 0.15 : 0.03;
      for (double c : {823.0, 828.0, 882.0, 904.0, 916.0, 980.0}) v += 0.9 * gauss(w, c, 2.0);
      s.y.push_back(v);
    }
    out.push_back(s);
  }
  {
    Synthetic s{"laser", axis(380, 1000, 0.5), {}};
    int i = 0;
    // The counter gives a repeatable ripple from 0 to 12/7, about 1.7, which is under 0.04 % of
    // the 5000 line.
    for (double w : s.wl) s.y.push_back(5000.0 * gauss(w, 532.0, 1.0) + 2.0 * ((i++ % 7) / 7.0));
    out.push_back(s);
  }
  return out;
}

TEST(SourceClassification, VisVerdictsOnSyntheticSources) {
  for (const auto& s : vis_sources()) {
    // Apart from halogen, each lamp's name doubles as its expected verdict.
    const std::string expected = std::string(s.name) == "halogen" ? "continuous" : s.name;
    EXPECT_EQ(bl::detect_source_type_from_vis(s.wl, s.y), expected) << s.name;
  }
}

TEST(SourceClassification, BroadCoverageIsContinuousWhateverItsPeaks) {
  const auto wl = axis(380, 1000, 0.5);
  std::vector<double> y;
  for (double w : wl) {
    double v = 0.2;
    // Eleven lines, from 420 to 970 nm, rise over a floor of 0.2. The floor is about a sixth of
    // the maximum, so the whole axis stays lit between them.
    for (double c = 420; c < 1000; c += 55) v += gauss(w, c, 2.0);
    y.push_back(v);
  }
  EXPECT_EQ(bl::detect_source_type_from_vis(wl, y), "continuous");
}

TEST(SourceClassification, StitchedWhiteLedFallsToTheEnergyRatio) {
  const auto wl = axis(350, 1700, 1.0);
  std::vector<double> led, halogen;
  for (double w : wl) {
    // A narrow blue pump would make the chain answer laser or mercury; the
    // energy rule decides first.
    led.push_back(gauss(w, 450, 4) + 0.05 * gauss(w, 600, 80) + (w > 1100 ? 1e-4 : 0.0));
    // A 3000 K curve peaks near 966 nm and carries much of its energy in the infrared, where the
    // LED has only its 1e-4 tail.
    halogen.push_back(planck(w, 3000));
  }
  EXPECT_EQ(bl::detect_source_type_from_stitched(wl, led), "led");
  EXPECT_EQ(bl::detect_source_type_from_stitched(wl, halogen), "continuous");
}

TEST(SourceClassification, PeakStatisticsMeasureWidthsInNanometres) {
  const auto wl = axis(400, 700, 0.5);
  std::vector<double> s;
  // The second band is half as high, so a 40 nm result shows that each width is taken at half of
  // the peak's own height, here 0.25, not half of the maximum.
  for (double w : wl) s.push_back(gauss(w, 500, 6.0) + 0.5 * gauss(w, 620, 40.0));
  const auto st = bl::source_peak_stats(wl, s);
  ASSERT_EQ(st.peaks.size(), 2u);
  EXPECT_NEAR(st.widths_nm[0], 6.0, 0.1);
  EXPECT_NEAR(st.widths_nm[1], 40.0, 0.3);
  EXPECT_EQ(st.n_narrow, 1);
  EXPECT_EQ(st.n_broad, 1);
  // 500 nm is a sample point, and the broad band adds only about 7e-12 there, well within the
  // tolerance.
  EXPECT_NEAR(st.top, 1.0, 1e-9);
  // A pump line and a broad band over a quarter of the axis: an LED.
  EXPECT_NEAR(st.continuity, 0.256, 0.01);
  EXPECT_EQ(bl::classify_from_stats(st), "led");
  // Less than a fifth of the axis lit: too little coverage for an LED.
  bl::SourcePeakStats narrow = st;
  narrow.continuity = 0.19;
  EXPECT_EQ(bl::classify_from_stats(narrow), "continuous");
  // The limit itself still counts as enough coverage: 0.19 fails and 0.2 passes with the same
  // peaks.
  narrow.continuity = 0.2;
  EXPECT_EQ(bl::classify_from_stats(narrow), "led");
}

// Noise is no line: a dim lamp with 2 % noise keeps no peak, while lines of
// the same height as that noise's excursions would count without the test.
TEST(SourceClassification, NoisePeaksDoNotCount) {
  const auto wl = axis(200, 1100, 0.45);
  std::vector<double> s;
  // A fixed seed and wrapping unsigned arithmetic give the same noise on each run.
  unsigned x = 12345;
  for (double w : wl) {
    x = x * 1103515245u + 12345u;
    const double u = ((x >> 8) & 0xffff) / 65535.0 - 0.5;  // uniform, σ ≈ 0.29
    // Dividing by the value at 1035 nm, where a 2800 K curve peaks, puts the lamp's top at 1. The
    // noise is then 0.07 · 0.29, about 2 % of it.
    s.push_back(planck(w, 2800) / planck(1035, 2800) + 0.07 * u);
  }
  // The raw signal goes in as the noise reference because despiking has already removed much of
  // the noise from the first one.
  const auto st = bl::source_peak_stats(wl, bl::despike_signal(s, 5), s);
  EXPECT_EQ(st.n_narrow, 0);
  EXPECT_EQ(bl::detect_source_type_from_vis(wl, s), "continuous");
  // Without a separate noise reference the despiked signal's own (much
  // smaller) noise is the measure, and the same bumps pass.
  EXPECT_GT(bl::source_peak_stats(wl, bl::despike_signal(s, 5)).n_narrow, 2);
}

TEST(SourceClassification, ShortEmptyAndBrokenDataAreContinuous) {
  const auto wl11 = axis(400, 410, 1);
  EXPECT_EQ(bl::detect_source_type_from_vis(wl11, std::vector<double>(11, 1.0)), "continuous");
  EXPECT_EQ(bl::detect_source_type_from_vis({}, {}), "continuous");
  const auto wl49 = axis(400, 448, 1);
  std::vector<double> line(49, 0.0);
  line[20] = 1.0;
  EXPECT_EQ(bl::detect_source_type_from_stitched(wl49, line), "continuous");

  const auto wl = axis(400, 700, 1);
  // None of these fills holds a positive sample, so there is no signal to scale by or find peaks
  // in.
  for (double fill : {0.0, -3.0, kNaN}) {
    EXPECT_EQ(bl::detect_source_type_from_vis(wl, std::vector<double>(wl.size(), fill)), "continuous");
    EXPECT_EQ(bl::detect_source_type_from_stitched(wl, std::vector<double>(wl.size(), fill)), "continuous");
  }
  // NaN holes inside a real spectrum do not stop the classification.
  auto src = vis_sources()[2];  // mercury
  for (size_t i = 0; i < src.y.size(); i += 97) src.y[i] = kNaN;
  EXPECT_EQ(bl::detect_source_type_from_vis(src.wl, src.y), "mercury");
  // Mismatched lengths, 301 wavelengths against 3 values, are a caller's error and throw instead
  // of falling back to continuous.
  EXPECT_THROW(bl::detect_source_type_from_vis(wl, std::vector<double>(3, 1.0)), bl::InvalidArgument);
}

TEST(DespikeSignal, MatchesScipyMedianWithNearestEdges) {
  std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/thermal_fixtures.json");
  const bl::Json fx = bl::Json::parse(in);
  for (const auto& c : fx["despike"]) {
    const auto got = bl::despike_signal(vec(c["x"]), c["kernel"].get<int>());
    const auto want = vec(c["y"]);
    // Exact equality fits because a median over an odd window returns one of its inputs. NaN never
    // equals itself, so an expected row containing null would fail here.
    EXPECT_EQ(got, want) << c["name"] << " kernel " << c["kernel"];
  }
  EXPECT_TRUE(bl::despike_signal(std::vector<double>{}).empty());
  // Only windows clear of the NaN are checked: index 3 sees 3, 4, 5, and index 5 sees 5, 6, 6 with
  // the edge value repeated.
  const auto with_nan = bl::despike_signal(std::vector<double>{1, kNaN, 3, 4, 5, 6}, 3);
  EXPECT_EQ(with_nan[3], 4.0);
  EXPECT_EQ(with_nan[5], 6.0);
}

TEST(SourcePresets, ApplyCopiesTheRowAndKeepsTheRest) {
  bl::StitchConfig base;
  // These fields lie outside the preset and must survive it, while the blend width of 99 must be
  // overwritten.
  base.output_step_nm = 0.5;
  base.exclude_water_abs = false;
  base.use_lamp_shape_ref = false;
  base.blend_width_nm = 99.0;
  struct Row {
    const char* type;
    const char* applied;
    double strength, blend;
  };
  // The last three rows have no preset of their own and take the continuous one, which is also the
  // type recorded. Matching is case-sensitive, so "LED" is among them.
  for (const Row& r :
       {Row{"continuous", "continuous", 1.35, 48.0}, Row{"xenon", "xenon", 1.05, 36.0},
        Row{"mercury", "mercury", 0.9, 32.0}, Row{"led", "led", 1.1, 28.0}, Row{"laser", "laser", 0.75, 20.0},
        Row{"auto", "continuous", 1.35, 48.0}, Row{"auto_recommend", "continuous", 1.35, 48.0},
        Row{"LED", "continuous", 1.35, 48.0}}) {
    const bl::StitchConfig c = bl::apply_source_preset(base, r.type);
    EXPECT_EQ(c.source_type, r.applied) << r.type;
    EXPECT_DOUBLE_EQ(c.smooth_strength, r.strength) << r.type;
    EXPECT_DOUBLE_EQ(c.blend_width_nm, r.blend) << r.type;
    EXPECT_DOUBLE_EQ(c.overlap_min_nm, 980.0);
    EXPECT_DOUBLE_EQ(c.overlap_max_nm, 1100.0);
    EXPECT_DOUBLE_EQ(c.output_step_nm, 0.5);
    EXPECT_FALSE(c.exclude_water_abs);
    EXPECT_FALSE(c.use_lamp_shape_ref);
  }
  EXPECT_DOUBLE_EQ(base.blend_width_nm, 99.0);
  EXPECT_EQ(base.source_type, "auto");
  // The labels live in both tables; at() throws if a preset's type has no entry.
  for (const auto& p : bl::SOURCE_PRESETS)
    EXPECT_EQ(bl::SOURCE_TYPE_LABELS.at(std::string(p.source_type)), p.label);
  EXPECT_EQ(bl::SOURCE_TYPE_LABELS.at("continuous"), "卤素/连续谱");
  EXPECT_EQ(bl::SOURCE_TYPE_LABELS.at("laser"), "激光/线谱");
}

TEST(SourcePresets, SmoothingClasses) {
  // Unlike the preset lookup, this mapping ignores case: "Laser" gives line. "auto" falls to
  // broadband.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{"broadband", "broadband"},
                                                                                {"Continuous", "broadband"},
                                                                                {"XENON", "broadband"},
                                                                                {"line", "line"},
                                                                                {"mercury", "line"},
                                                                                {"Laser", "line"},
                                                                                {"led", "led"},
                                                                                {"auto", "broadband"},
                                                                                {"", "broadband"}}) {
    EXPECT_EQ(bl::normalize_source_type(in), out) << in;
  }
}

}  // namespace
