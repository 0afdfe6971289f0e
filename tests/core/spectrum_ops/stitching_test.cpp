// VIS + NIR stitching: worked numbers of the junction search, grid and methods,
// the grade, the water-band bridge and behaviour on broken channels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "common/errors.h"
#include "numerics/filters.h"
#include "numerics/interpolation.h"
#include "spectrum_ops/spectral_stitching.h"
#include "spectrum_ops/spectrum_fitting_module.h"
#include "spectrum_ops/spectrum_smooth.h"

namespace {

namespace st = bl::stitching;
// Runs the stitching stages one by one on synthetic spectra, then the whole chain through
// bl::stitch_spectrum. Many tests start from halogen_pair, which samples one Planck curve on two
// axes and multiplies the NIR side by a known gain, so the scale a method should find is the
// inverse of that gain. The stage tests use constants, straight lines or single peaks instead, so
// that the expected values can be worked out by hand. Values on the output grid are looked up by
// wavelength through index_of. Further down, channels built from driver frames and a table of axis
// ranges check the grade of complete results.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Divides by n - 1, so n must be at least 2. Both ends are included: 900 to 980 with n = 81 gives
// 1 nm steps.
std::vector<double> linspace(double a, double b, int n) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = a + (b - a) * i / (n - 1);
  return v;
}

double lamp(double nm) {
  // The wavelength goes in as micrometres to match the second radiation constant, 14388 µm·K.
  // Divided by 3000 K it gives 4.796.
  return bl::planck_model(nm * 1e-3, 380.0, 14388.0 / 3000.0);
}

// A halogen lamp seen by a 2048-px silicon and a 512-px InGaAs detector; the
// NIR channel reads `nir_gain` times the true level.
struct Pair {
  bl::StitchChannel vis, nir;
};
// With the default gain of 1 / 1.1 a correct estimate of the scale is 1.1. Changing that default
// would break the tests that expect 1.1 without naming a gain.
Pair halogen_pair(double nir_gain = 1.0 / 1.1, double vis_from = 200.0, double vis_to = 1100.0,
                  double nir_from = 900.0, double nir_to = 1700.0, int vis_n = 2048, int nir_n = 512) {
  Pair p;
  p.vis.wavelengths = linspace(vis_from, vis_to, vis_n);
  for (double w : p.vis.wavelengths) p.vis.intensities.push_back(lamp(w));
  p.nir.wavelengths = linspace(nir_from, nir_to, nir_n);
  for (double w : p.nir.wavelengths) p.nir.intensities.push_back(lamp(w) * nir_gain);
  return p;
}

// With the lamp shape reference off, the tests below expect method A alone; a default StitchConfig
// goes through C and B instead.
bl::StitchConfig live_config() {
  bl::StitchConfig c;
  c.use_lamp_shape_ref = false;
  return c;
}

// Returns the first node at or above x. The 1e-9 slack finds a node that rounding left just below
// x. wl must ascend, and x beyond its last node returns wl.size(), which is no valid index.
size_t index_of(const std::vector<double>& wl, double x) {
  return static_cast<size_t>(std::lower_bound(wl.begin(), wl.end(), x - 1e-9) - wl.begin());
}

TEST(StitchGrid, StartsAtTheVisAxisAndStopsBelow2600AndAtTheData) {
  struct Case {
    double vis_first, nir_last, first, last;
    size_t n;
  };
  // The number of points follows from start and end: 195.3 plus 1504 steps is 1699.3, since one
  // more step would pass the data at 1700. A start of 170 is raised to 180. The 2600 limit is
  // looser than the data limit: a grid starting at 195.3 still takes 2600.3 as its last point.
  for (const Case& c : {Case{200.0, 1700.0, 200.0, 1700.0, 1501}, Case{195.3, 1700.0, 195.3, 1699.3, 1505},
                        Case{200.0, 1699.5, 200.0, 1699.0, 1500}, Case{170.0, 1700.0, 180.0, 1700.0, 1521},
                        Case{200.0, 2650.0, 200.0, 2600.0, 2401}, Case{195.3, 2650.0, 195.3, 2600.3, 2406}}) {
    const auto g = st::output_grid(c.vis_first, c.nir_last, 1.0);
    ASSERT_EQ(g.size(), c.n) << c.vis_first << " " << c.nir_last;
    EXPECT_DOUBLE_EQ(g.front(), c.first);
    EXPECT_NEAR(g.back(), c.last, 1e-9);
  }
  // A start above the end is an empty grid, not an error. A bad step is an error, and that
  // includes a positive one that is far too fine: 1e-9 nm over 1500 nm would ask for 1.5e12
  // points.
  EXPECT_TRUE(st::output_grid(2700.0, 2650.0, 1.0).empty());
  EXPECT_THROW(st::output_grid(200, 1700, 0.0), bl::InvalidArgument);
  EXPECT_THROW(st::output_grid(200, 1700, kNaN), bl::InvalidArgument);
  EXPECT_THROW(st::output_grid(200, 1700, 1e-9), bl::InvalidArgument);
}

TEST(JunctionSearch, CandidatesCoverTheOverlapMinusMargins) {
  const Pair p = halogen_pair();
  const auto js = st::search_best_stitch(p.vis.wavelengths, p.vis.intensities, p.nir.wavelengths,
                                         p.nir.intensities, bl::StitchConfig{});
  // The channels overlap from 900 to 1100 nm. The scan stops 8 nm short of the VIS end, and 1 nm
  // steps from 988 to 1092 make 105 candidates.
  EXPECT_DOUBLE_EQ(js.scan_min, 988.0);
  EXPECT_DOUBLE_EQ(js.scan_max, 1092.0);
  EXPECT_EQ(js.n_candidates, 105);
  EXPECT_GE(js.stitch_nm, 988.0);
  EXPECT_LE(js.stitch_nm, 1092.0);
  EXPECT_NEAR(js.scale, 1.1, 1e-3);  // recovers the NIR gain
  EXPECT_LT(js.cost, 0.01);
}

TEST(JunctionSearch, WaterBandCandidatesAreSkipped) {
  // Overlap 920–970 nm: with the band excluded no junction lands in 930–950.
  const Pair p = halogen_pair(1.0, 200, 1100, 880, 1700);
  bl::StitchConfig c;
  c.overlap_min_nm = 912;
  c.overlap_max_nm = 968;
  for (bool exclude : {true, false}) {
    c.exclude_water_abs = exclude;
    const auto js =
        st::search_best_stitch(p.vis.wavelengths, p.vis.intensities, p.nir.wavelengths, p.nir.intensities, c);
    // The 8 nm margins turn 912–968 into 920–960 nm, which is 41 candidates. The count is the same
    // in both passes, so skipped water-band candidates are still counted.
    EXPECT_EQ(js.n_candidates, 41);
    if (exclude) {
      EXPECT_FALSE(js.stitch_nm >= 930 && js.stitch_nm <= 950) << js.stitch_nm;
    }
  }
}

TEST(JunctionSearch, NoOverlapFallsToTheMiddleOfTheBand) {
  const Pair p = halogen_pair(1.0, 400, 800, 1000, 1700);
  const auto js = st::search_best_stitch(p.vis.wavelengths, p.vis.intensities, p.nir.wavelengths,
                                         p.nir.intensities, bl::StitchConfig{});
  // Without a junction to measure, the scale stays neutral at 1 and the cost is a large finite
  // number, which later brings the continuity score down to zero.
  EXPECT_DOUBLE_EQ(js.stitch_nm, 1040.0);
  EXPECT_DOUBLE_EQ(js.scale, 1.0);
  EXPECT_DOUBLE_EQ(js.cost, 1000000.0);
}

TEST(ScaleEstimate, MedianRatioLimitedAndGuarded) {
  const auto wl = linspace(1000, 1200, 201);
  std::vector<double> nir(wl.size(), 2.0);
  // Against a NIR level of 2 the ratios are 2, 10 and 0.1, and the last two are limited to 3.0 and
  // 0.3. A negative or NaN VIS level leaves no valid ratio, so the scale falls back to 1.
  for (const auto& [vis_level, want] : std::vector<std::pair<double, double>>{
           {4.0, 2.0}, {20.0, 3.0}, {0.2, 0.3}, {-4.0, 1.0}, {kNaN, 1.0}}) {
    const std::vector<double> vis(wl.size(), vis_level);
    EXPECT_DOUBLE_EQ(st::estimate_scale(wl, vis, wl, nir, 1100.0), want) << vis_level;
  }
  // Even counted 3 nm to both sides of 1100, the window holds at most the 7 samples from 1097 to
  // 1103.
  const std::vector<double> vis(wl.size(), 4.0);
  // Fewer than 8 VIS samples in the window, or fewer than 6 valid ratios: 1.0.
  EXPECT_DOUBLE_EQ(st::estimate_scale(wl, vis, wl, nir, 1100.0, 3.0), 1.0);
  // Here the window is wide enough, but the NIR axis spans only 1100–1104 nm, which gives 5
  // ratios, one too few.
  const auto nir_short = linspace(1100, 1104, 5);
  EXPECT_DOUBLE_EQ(st::estimate_scale(wl, vis, nir_short, std::vector<double>(5, 2.0), 1100.0), 1.0);
}

TEST(ScaleEstimate, PlanckReferenceFollowsTheEnvelopeShape) {
  // VIS follows the envelope exactly; NIR is flat. The envelope's shape turns
  // the flat NIR into a reference the VIS agrees with at twice its level.
  const auto wl = linspace(1000, 1200, 201);
  std::vector<double> env, vis;
  for (double w : wl) {
    // The envelope is 1 at the junction, 1080 nm. At 1050 nm the VIS reads 1.85 against a flat NIR
    // of 1, but against the envelope's 0.925 the ratio is 2 again.
    env.push_back(1.0 + (w - 1080.0) / 400.0);
    vis.push_back(2.0 * (1.0 + (w - 1080.0) / 400.0));
  }
  const std::vector<double> nir(wl.size(), 1.0);
  EXPECT_NEAR(st::estimate_scale_planck_ref(wl, vis, wl, nir, wl, env, 1080.0, 30.0), 2.0, 1e-9);
  // Without envelope coverage it falls back to the plain estimate.
  const std::vector<double> far_wl{2000, 2001}, far_env{1, 1};
  EXPECT_NEAR(st::estimate_scale_planck_ref(wl, vis, wl, nir, far_wl, far_env, 1080.0, 30.0),
              st::estimate_scale(wl, vis, wl, nir, 1080.0, 30.0), 1e-12);
}

TEST(StitchMethods, PartitionAlwaysJoinsAt1095With18nm) {
  // The VIS ranges end at 1100, 1050 and 1120 nm, so the fixed junction is also checked where the
  // VIS stops before reaching it.
  for (const Pair& p :
       {halogen_pair(), halogen_pair(0.8, 300, 1050, 950, 1650), halogen_pair(1.2, 200, 1120, 1000, 2500)}) {
    const auto b = st::stitch_b_partition(p.vis.wavelengths, p.vis.intensities, p.nir.wavelengths,
                                          p.nir.intensities, bl::StitchConfig{});
    EXPECT_DOUBLE_EQ(b.stitch_nm, 1095.0);
    // The reference result is rebuilt by hand: the NIR is multiplied by the scale the method
    // reports, then blended over 18 nm at 1095.
    std::vector<double> nir_scaled = p.nir.intensities;
    for (double& v : nir_scaled) v *= b.scale;
    const auto ref = st::assemble_blend(p.vis.wavelengths, p.vis.intensities, p.nir.wavelengths, nir_scaled,
                                        18.0, 1.0, 1095.0, b.scale);
    // Exact comparison, so a NaN on either side would fail it. It works because these ranges leave
    // no gap on the grid.
    EXPECT_EQ(b.y, ref.y);
    EXPECT_DOUBLE_EQ(b.stitch_cost, ref.stitch_cost);
  }
}

TEST(StitchMethods, AssemblyCrossFadesWithARaisedCosine) {
  // VIS = 1, NIR = 3 everywhere they exist; no junction smoothing can change a
  // weighted mean of constants by much, so the blend weights show directly.
  const auto vis_wl = linspace(400, 1100, 701), nir_wl = linspace(900, 1700, 801);
  const std::vector<double> vis(vis_wl.size(), 1.0), nir(nir_wl.size(), 3.0);
  // A 40 nm blend centred on 1000 runs from 980 to 1020, so both of those points must already show
  // a pure channel.
  const auto r = st::assemble_blend(vis_wl, vis, nir_wl, nir, 40.0, 1.0, 1000.0, 1.0);
  EXPECT_DOUBLE_EQ(r.y[index_of(r.wl, 900)], 1.0);
  EXPECT_DOUBLE_EQ(r.y[index_of(r.wl, 980)], 1.0);
  EXPECT_DOUBLE_EQ(r.y[index_of(r.wl, 1020)], 3.0);
  EXPECT_DOUBLE_EQ(r.y[index_of(r.wl, 1500)], 3.0);
  // Both weights are one half here: (1 + 3) / 2 = 2. The tolerance leaves room for the smoothing
  // at the junction.
  EXPECT_NEAR(r.y[index_of(r.wl, 1000)], 2.0, 0.05);
  EXPECT_GT(r.stitch_cost, 0.0);
}

TEST(StitchMethods, DualScaleNeedsBothReferenceBands) {
  const Pair good = halogen_pair();
  const auto d = st::stitch_d_dual_scale(good.vis.wavelengths, good.vis.intensities, good.nir.wavelengths,
                                         good.nir.intensities, bl::StitchConfig{});
  EXPECT_DOUBLE_EQ(d.stitch_nm, 1098.0);  // si_cut 1095 + 3
  // This VIS ends at 1040 nm, well short of the 1095 cut, so one reference band cannot be
  // measured. The method must throw rather than guess a scale.
  const Pair short_vis = halogen_pair(1.0, 200, 1040);
  EXPECT_THROW(
      st::stitch_d_dual_scale(short_vis.vis.wavelengths, short_vis.vis.intensities, short_vis.nir.wavelengths,
                              short_vis.nir.intensities, bl::StitchConfig{}),
      bl::Error);
}

TEST(StitchMethods, PlanckReferenceNeedsThirtyNirSamples) {
  // Forty samples over 800 nm lie about 20.5 nm apart, so even the whole range 900–1400 holds
  // fewer than thirty.
  const Pair sparse = halogen_pair(1.0, 200, 1100, 900, 1700, 2048, 40);  // ~12 samples in 900–1400
  // The try block is there to compare the message, which says that there is not enough NIR data;
  // EXPECT_THROW would check only the type.
  try {
    st::stitch_c_planck_ref(sparse.vis.wavelengths, sparse.vis.intensities, sparse.nir.wavelengths,
                            sparse.nir.intensities, bl::StitchConfig{});
    ADD_FAILURE() << "no error";
  } catch (const bl::Error& e) {
    EXPECT_STREQ(e.what(), "NIR 数据不足");
  }
  const Pair p = halogen_pair();
  bl::StitchConfig c;
  c.overlap_max_nm = 1100;
  const auto r =
      st::stitch_c_planck_ref(p.vis.wavelengths, p.vis.intensities, p.nir.wavelengths, p.nir.intensities, c);
  // The junction lies 15 nm below the overlap_max_nm set above.
  EXPECT_DOUBLE_EQ(r.stitch_nm, 1085.0);
  EXPECT_NEAR(r.scale, 1.1, 0.02);
}

TEST(StitchQuality, WeightsRoundingAndGrades) {
  // Relative steps of exactly 4 % everywhere: smoothness 92.
  std::vector<double> y{1.0};
  // The total weighs continuity 0.35, stitch 0.25, smoothness 0.25 and peak fidelity 0.15: 31.5 +
  // 22.5 + 23 + 13.5 = 90.5. The stitch score falls with the distance of the scale from 1, so 0.9
  // gives 90.
  for (int i = 0; i < 50; ++i) y.push_back(y.back() * 1.04);
  const auto q = st::calc_quality(y, 1050.0, 0.9, 0.02, "continuous", "A");
  EXPECT_DOUBLE_EQ(q.quality_continuity, 90.0);
  EXPECT_DOUBLE_EQ(q.quality_stitch, 90.0);
  EXPECT_DOUBLE_EQ(q.quality_smoothness, 92.0);
  EXPECT_DOUBLE_EQ(q.quality_peak_fidelity, 90.0);
  EXPECT_DOUBLE_EQ(q.quality_total, 90.5);
  EXPECT_EQ(q.grade(), "A");
  EXPECT_DOUBLE_EQ(q.scale_factor, 0.9);

  // grade() is worked out from quality_total at each call, so setting that one field is enough.
  // The lower bounds 85 and 70 belong to the better grade.
  bl::QualityScore g;
  for (const auto& [total, grade] : std::vector<std::pair<double, std::string>>{
           {100.0, "A"}, {85.0, "A"}, {84.9, "B"}, {70.0, "B"}, {69.9, "C"}, {0.0, "C"}}) {
    g.quality_total = total;
    EXPECT_EQ(g.grade(), grade) << total;
  }

  // Undefined output samples and an infinite cost count as zero.
  const auto bad = st::calc_quality(std::vector<double>{1, kNaN, 1}, 1000, 1.23456789,
                                    std::numeric_limits<double>::infinity(), "led", "B");
  EXPECT_DOUBLE_EQ(bad.quality_continuity, 0.0);
  EXPECT_DOUBLE_EQ(bad.quality_smoothness, 0.0);
  EXPECT_DOUBLE_EQ(bad.quality_stitch, 76.5);
  // The scale is reported to four decimals and the scores to one, so a scale of 1.23456789 shows
  // as 1.2346 with a stitch score of 76.5.
  EXPECT_DOUBLE_EQ(bad.scale_factor, 1.2346);
  EXPECT_DOUBLE_EQ(bad.quality_total, 32.6);  // 0.25 × 76.54 + 0.15 × 90
  // Two samples score 80 although the value doubles between them, while steps of only 4 % gave 92
  // above. So a series this short is not scored by its steps.
  EXPECT_DOUBLE_EQ(st::calc_quality(std::vector<double>{1, 2}, 0, 1, 0, "c", "A").quality_smoothness, 80.0);
}

TEST(WaterBandBridge, StraightLineBetweenTheAnchors) {
  const auto wl = linspace(900, 980, 81);
  std::vector<double> y;
  // Outside the band the values lie on the line w / 100, so a correct bridge puts the band back on
  // that line; at 940 it gives 9.40 instead of 0.1.
  for (double w : wl) y.push_back(w >= 930 && w <= 950 ? 0.1 : w / 100.0);
  const auto out = st::apply_water_band_bridge(wl, y);
  for (size_t i = 0; i < wl.size(); ++i) {
    if (wl[i] >= 930 && wl[i] <= 950) {
      EXPECT_NEAR(out[i], 9.26 + (wl[i] - 926.0) * (9.54 - 9.26) / 28.0, 1e-12) << wl[i];
    } else {
      // Samples outside the band must come back bit for bit, including those between the anchors,
      // 926 and 954, and the edges of the band.
      EXPECT_EQ(out[i], y[i]);
    }
  }
  // An undefined anchor leaves the band alone; so does a grid without the band.
  auto holed = y;
  holed[index_of(wl, 926)] = kNaN;
  EXPECT_EQ(st::apply_water_band_bridge(wl, holed)[index_of(wl, 940)], 0.1);
  const auto far = linspace(1000, 1100, 11);
  EXPECT_EQ(st::apply_water_band_bridge(far, far), far);
  // A coarse grid whose only samples near the band lie inside it still works.
  const std::vector<double> coarse_wl{930, 950}, coarse_y{1, 3};
  // 930 and 950 are the edges of the band, so the line drawn between these two samples returns
  // their own values.
  EXPECT_EQ(st::apply_water_band_bridge(coarse_wl, coarse_y), coarse_y);
}

TEST(NirSmoothing, GaussianWithRawEdgesAndPreservedLines) {
  const auto wl = linspace(900, 1700, 512);
  std::vector<double> y;
  // The sine has a period of about 6 samples, short enough for the Gaussian to change it clearly.
  // A slower curve would hide the difference between raw and smoothed samples.
  for (size_t i = 0; i < wl.size(); ++i) y.push_back(100.0 + 10.0 * std::sin(static_cast<double>(i)));
  const auto out = st::smooth_nir_for_stitch(wl, y, "continuous", 1.0);
  const auto g = bl::gaussian_filter1d(y, 2.8, bl::EdgeMode::Nearest);
  for (size_t i = 0; i < y.size(); ++i) {
    // The first 14 and the last 10 samples stay raw. The two margins differ, so they cannot be
    // swapped or merged into one.
    if (i < 14 || i >= y.size() - 10) {
      EXPECT_EQ(out[i], y[i]) << i;
    } else {
      EXPECT_DOUBLE_EQ(out[i], g[i]) << i;
    }
  }
  // Strength does not scale sigma in proportion: at 0.5 the factor is 0.8, which gives a sigma of
  // 1.6.
  const auto g2 = bl::gaussian_filter1d(y, 2.0 * 0.8, bl::EdgeMode::Nearest);  // unknown type, strength 0.5
  EXPECT_DOUBLE_EQ(st::smooth_nir_for_stitch(wl, y, "auto_recommend", 0.5)[100], g2[100]);
  EXPECT_EQ(st::smooth_nir_for_stitch(linspace(1, 7, 7), std::vector<double>(7, 2.0), "continuous", 1.0),
            std::vector<double>(7, 2.0));

  // A mercury line survives the NIR smoothing mostly intact (a one-sample spike
  // would not: the peak search despikes first).
  std::vector<double> line(wl.size(), 1.0);
  line[255] = line[257] = 30.0;
  line[256] = 50.0;
  const auto sm = st::smooth_nir_for_stitch(wl, line, "mercury", 1.0);
  const auto plain = st::smooth_nir_for_stitch(wl, line, "continuous", 1.0);
  EXPECT_GT(sm[256], 0.85 * 50.0);
  // With sigma 2.8 the centre weight is about 0.142 and each neighbour's 0.134, so the plain
  // Gaussian leaves about 15.7 of the peak of 50.
  EXPECT_LT(plain[256], 20.0);
}

TEST(NirSmoothing, PreserveNarrowPeaksBlendsRawBackAroundThePeak) {
  const auto wl = linspace(900, 1000, 101);  // 1 nm steps: half window 10 samples
  std::vector<double> raw(wl.size(), 0.0);
  raw[50] = 10.0;
  raw[49] = raw[51] = 5.0;
  const std::vector<double> smoothed(wl.size(), 1.0);
  const auto out = st::preserve_narrow_peaks(wl, raw, smoothed, 0.7, 10.0);
  for (size_t i = 0; i < wl.size(); ++i) {
    // Inside the window the result is 0.3 of the smoothed value plus 0.7 of the raw one. The peak
    // becomes 0.3 + 7 = 7.3, its shoulders 3.8, and flat samples 0.3.
    const double want = (i >= 40 && i <= 60) ? 0.3 + 0.7 * raw[i] : 1.0;
    EXPECT_DOUBLE_EQ(out[i], want) << i;
  }
  // A broad hump is not a narrow peak: only negatives are cleared.
  std::vector<double> hump(wl.size());
  // This hump is about 33 nm wide at half height, more than three times the 10 nm half window used
  // above.
  for (size_t i = 0; i < wl.size(); ++i) hump[i] = std::exp(-std::pow((wl[i] - 950.0) / 20.0, 2));
  std::vector<double> neg(wl.size(), -1.0);
  EXPECT_EQ(st::preserve_narrow_peaks(wl, hump, neg), std::vector<double>(wl.size(), 0.0));
  // With only 11 samples the smoothed input comes back as it is, and even its negative values are
  // kept.
  EXPECT_EQ(st::preserve_narrow_peaks(linspace(1, 11, 11), std::vector<double>(11, 1.0), neg), neg);
}

TEST(StitchSpectrum, LiveSettingsRunMethodAOnly) {
  const Pair p = halogen_pair();
  bl::StitchConfig c = live_config();
  // These four settings would change the result if they were used. The live path must override
  // them, which shows in the reported source type and in a junction that stays within 988–1092 nm.
  c.source_type = "laser";
  c.blend_width_nm = 5.0;
  c.overlap_min_nm = 300;
  c.smooth_strength = 0.1;
  const auto r = bl::stitch_spectrum(p.vis, p.nir, c);
  EXPECT_EQ(r.quality.stitch_method, "A");
  EXPECT_EQ(r.quality.source_type_used, "continuous");
  EXPECT_EQ(r.quality.source_label, "卤素/连续谱");
  EXPECT_GE(r.quality.stitch_nm, 988.0);
  EXPECT_LE(r.quality.stitch_nm, 1092.0);
  EXPECT_NEAR(r.quality.scale_factor, 1.1, 2e-3);
  EXPECT_EQ(r.quality.grade(), "A");
  ASSERT_EQ(r.wl.size(), 1501u);
  EXPECT_DOUBLE_EQ(r.wl.front(), 200.0);
  EXPECT_DOUBLE_EQ(r.wl.back(), 1700.0);
  // Far from the junction the output is the VIS channel smoothed as broadband at strength 1.
  const auto vis_s = bl::smooth_pre_calibration(p.vis.wavelengths, p.vis.intensities, "broadband", 1.0);
  // The VIS samples lie about 0.44 nm apart and none falls on 600, so the expected value is
  // smoothed on the VIS axis first and interpolated afterwards. The other order would miss the
  // 1e-12 tolerance.
  const auto at600 = bl::interp_linear(std::vector<double>{600.0}, p.vis.wavelengths, vis_s);
  EXPECT_NEAR(r.intensities[index_of(r.wl, 600)], at600[0], 1e-12);
  // The calibrated level survives: the scaled NIR side matches the lamp.
  EXPECT_NEAR(r.intensities[index_of(r.wl, 1400)] / lamp(1400), 1.0, 5e-3);
  // The VIS side must keep its own level. The scale belongs to the NIR alone, which is raised to
  // meet the VIS.
  EXPECT_NEAR(r.intensities[index_of(r.wl, 800)] / lamp(800), 1.0, 5e-3);
}

TEST(StitchSpectrum, LampShapeReferenceStopsAtAGoodMethod) {
  const Pair p = halogen_pair();
  bl::StitchConfig c;
  c.source_type = "continuous";
  const auto r = bl::stitch_spectrum(p.vis, p.nir, c);
  EXPECT_EQ(r.quality.stitch_method, "C");
  EXPECT_GE(r.quality.quality_continuity, 72.0);
  EXPECT_EQ(r.quality.source_label, "卤素/连续谱");

  // Too few NIR samples for the Planck reference: method B runs next.
  const Pair sparse = halogen_pair(1.0 / 1.1, 200, 1100, 900, 1700, 2048, 40);
  // The error that method C throws for this channel must not reach the caller; it only makes the
  // chain move on.
  const auto rb = bl::stitch_spectrum(sparse.vis, sparse.nir, c);
  EXPECT_EQ(rb.quality.stitch_method, "B");
  EXPECT_DOUBLE_EQ(rb.quality.stitch_nm, 1095.0);
}

TEST(StitchSpectrum, UnknownSourceTypeIsNotClassified) {
  const Pair p = halogen_pair();
  bl::StitchConfig c;
  // Only "auto" starts the classification. Any other unknown name is passed through and also
  // serves as its own label.
  c.source_type = "auto_recommend";
  const auto r = bl::stitch_spectrum(p.vis, p.nir, c);
  EXPECT_EQ(r.quality.source_type_used, "auto_recommend");
  EXPECT_EQ(r.quality.source_label, "auto_recommend");
  c.source_type = "auto";
  EXPECT_EQ(bl::stitch_spectrum(p.vis, p.nir, c).quality.source_type_used, "continuous");
}

TEST(StitchSpectrum, WaterBandIsBridgedOnlyWhenAsked) {
  Pair p = halogen_pair();
  for (size_t i = 0; i < p.vis.wavelengths.size(); ++i) {
    const double w = p.vis.wavelengths[i];
    // The dip lies strictly inside the band, so the anchors at 926 and 954 keep the lamp level and
    // the bridge can restore it.
    if (w > 930 && w < 950) p.vis.intensities[i] *= 0.6;  // water absorption dip
  }
  // exclude_water_abs is left at its default here, and that default already asks for the bridge.
  bl::StitchConfig c = live_config();
  const auto bridged = bl::stitch_spectrum(p.vis, p.nir, c);
  const double y926 = bridged.intensities[index_of(bridged.wl, 926)];
  const double y954 = bridged.intensities[index_of(bridged.wl, 954)];
  for (double w = 930; w <= 950; w += 1)
    EXPECT_NEAR(bridged.intensities[index_of(bridged.wl, w)], y926 + (w - 926) * (y954 - y926) / 28, 1e-12)
        << w;
  c.exclude_water_abs = false;
  const auto raw = bl::stitch_spectrum(p.vis, p.nir, c);
  // The dip takes the level to 0.6; the limit of 0.7 leaves room for smoothing, which fills the
  // dip a little.
  EXPECT_LT(raw.intensities[index_of(raw.wl, 940)], 0.7 * bridged.intensities[index_of(bridged.wl, 940)]);
}

TEST(StitchSpectrum, GapsWhereNeitherChannelCoversAreNaN) {
  const Pair p = halogen_pair(1.0, 400, 800, 1000, 1700, 1024, 256);
  const auto r = bl::stitch_spectrum(p.vis, p.nir, live_config());
  EXPECT_DOUBLE_EQ(r.quality.stitch_nm, 1040.0);
  EXPECT_DOUBLE_EQ(r.quality.quality_continuity, 0.0);
  // Between 800 and 1000 nm there is no data, and the output has to say so with NaN instead of
  // drawing a line across the gap.
  EXPECT_TRUE(std::isnan(r.intensities[index_of(r.wl, 900)]));
  EXPECT_TRUE(std::isfinite(r.intensities[index_of(r.wl, 700)]));
  EXPECT_TRUE(std::isfinite(r.intensities[index_of(r.wl, 1500)]));
  EXPECT_EQ(r.quality.grade(), "C");
}

TEST(StitchSpectrum, BrokenChannelsFailCleanlyOrDegrade) {
  const Pair good = halogen_pair();
  bl::StitchChannel empty;
  // Both configurations are run because the lamp shape path moves on to another method after an
  // error, and must still not hide a bad input.
  for (const auto& cfg : {live_config(), bl::StitchConfig{}}) {
    EXPECT_THROW(bl::stitch_spectrum(empty, good.nir, cfg), bl::Error);
    EXPECT_THROW(bl::stitch_spectrum(good.vis, empty, cfg), bl::Error);
    bl::StitchChannel uneven = good.nir;
    uneven.intensities.pop_back();
    EXPECT_THROW(bl::stitch_spectrum(good.vis, uneven, cfg), bl::InvalidArgument);
    bl::StitchChannel descending = good.nir;
    // Only the wavelengths are reversed. The lengths still match, so it is the check of the order
    // that has to refuse this channel.
    std::reverse(descending.wavelengths.begin(), descending.wavelengths.end());
    EXPECT_THROW(bl::stitch_spectrum(good.vis, descending, cfg), bl::InvalidArgument);
    bl::StitchChannel nan_axis = good.vis;
    nan_axis.wavelengths[5] = kNaN;
    EXPECT_THROW(bl::stitch_spectrum(nan_axis, good.nir, cfg), bl::InvalidArgument);
    bl::StitchConfig bad_step = cfg;
    bad_step.output_step_nm = 0.0;
    EXPECT_THROW(bl::stitch_spectrum(good.vis, good.nir, bad_step), bl::Error);

    // NaN-laden values and swapped channels still give a result; a channel
    // without two measured values is refused instead of graded from nothing.
    Pair holed = halogen_pair();
    // Missing values are spread through both channels. Only matching lengths are required of the
    // result, so NaN in the output is allowed here.
    for (size_t i = 0; i < holed.vis.intensities.size(); i += 13) holed.vis.intensities[i] = kNaN;
    for (size_t i = 0; i < holed.nir.intensities.size(); i += 7) holed.nir.intensities[i] = kNaN;
    const auto r = bl::stitch_spectrum(holed.vis, holed.nir, cfg);
    EXPECT_EQ(r.wl.size(), r.intensities.size());
    bl::StitchChannel all_nan = good.nir;
    std::fill(all_nan.intensities.begin(), all_nan.intensities.end(), kNaN);
    bl::StitchChannel one;
    one.wavelengths = {1000.0};
    one.intensities = {1.0};
    bl::StitchChannel one_valid = good.vis;
    // Keeps just the first value, one short of the two that a channel needs.
    std::fill(one_valid.intensities.begin() + 1, one_valid.intensities.end(), kNaN);
    const std::pair<bl::StitchChannel, bl::StitchChannel> refused[] = {
        {good.vis, all_nan}, {all_nan, good.nir}, {good.vis, one}, {one, good.nir}, {one_valid, good.nir}};
    for (const auto& [vis, nir] : refused) {
      try {
        bl::stitch_spectrum(vis, nir, cfg);
        ADD_FAILURE() << "stitched a channel without two values";
      } catch (const bl::InvalidArgument& e) {
        // The text says that fewer than 2 intensity points are valid. It is searched for as a part
        // of the message, so the message may say more around it.
        EXPECT_NE(std::string(e.what()).find("有效强度点少于 2 个"), std::string::npos) << e.what();
      }
    }
    EXPECT_NO_THROW(bl::stitch_spectrum(good.nir, good.vis, cfg));
  }
}

}  // namespace

#include "driver_frames.h"

namespace {

// The substitute driver's VIS and NIR devices under its 3000 K lamp, through
// dark subtraction and calibration as in the live pipeline: the NIR axis ends
// between two output grid points, the case that used to leave a NaN tail.
TEST(StitchSpectrum, DriverHalogenFramesStitchWithoutNaNAndGradeA) {
  using namespace bl::driver;
  // The calibration entries depend only on the device, so they are made once and shared by every
  // exposure and seed.
  const bl::IrrEntry vis_irr = bl::test::driver_irr(vis_device_spec());
  const bl::IrrEntry nir_irr = bl::test::driver_irr(nir_device_spec());
  for (const double ms : {100.0, 20.0}) {
    for (const std::uint64_t seed : {21u, 4u, 77u}) {
      const auto v = bl::test::calibrated(
          bl::test::driver_frame(vis_device_spec(), SourceKind::Halogen, seed, ms), vis_irr, ms);
      // The NIR frame gets a seed of its own, so the two devices are not simulated from the same
      // one.
      const auto n = bl::test::calibrated(
          bl::test::driver_frame(nir_device_spec(), SourceKind::Halogen, seed + 1, ms), nir_irr, ms);
      bl::StitchChannel vis, nir;
      vis.wavelengths = v.wl;
      vis.intensities = v.net;
      nir.wavelengths = n.wl;
      nir.intensities = n.net;
      for (const bool lamp_ref : {false, true}) {
        bl::StitchConfig cfg;
        cfg.use_lamp_shape_ref = lamp_ref;
        const auto r = bl::stitch_spectrum(vis, nir, cfg);
        ASSERT_FALSE(r.wl.empty());
        // The grid must stop at or before the last NIR sample; a point beyond it would have no
        // data to interpolate from.
        EXPECT_LE(r.wl.back(), nir.wavelengths.back());
        size_t nan = 0;
        // Counts infinities as well as NaN, since each comparison adds 0 or 1.
        for (double y : r.intensities) nan += !std::isfinite(y);
        EXPECT_EQ(nan, 0u) << "seed " << seed << " " << ms << " ms, lamp reference " << lamp_ref;
        EXPECT_EQ(r.quality.grade(), "A")
            << "seed " << seed << " " << ms << " ms, lamp reference " << lamp_ref << ": total "
            << r.quality.quality_total << " method " << r.quality.stitch_method;
      }
    }
  }
}

}  // namespace

namespace {

// A pair whose ranges do not meet (or barely touch) cannot be aligned in
// level; whatever method wins, it is graded C and the gap is named. A real
// overlap keeps its grade and has no note.
TEST(StitchQuality, APairWithoutUsableOverlapIsGradedCAndNamesTheGap) {
  struct Case {
    double vis_from, vis_to, nir_from, nir_to;
    bool lamp_shape;
    const char* note_has;  // nullptr: no note
  };
  // The gap is 900 - 680 = 220 nm. The third pair does overlap, but by only 905 - 900 = 5 nm,
  // which is graded like no overlap at all.
  const Case cases[] = {
      {526.0, 680.0, 900.0, 1700.0, true, "680.0–900.0 nm"},  // the Raman bench beside the InGaAs
      {526.0, 680.0, 900.0, 1700.0, false, "220.0 nm 的空缺"},
      {400.0, 905.0, 900.0, 1700.0, true, "仅重叠 5.0 nm"},
      {200.0, 1100.0, 900.0, 1700.0, true, nullptr},
      {200.0, 1100.0, 900.0, 1700.0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vis_from << "–" << c.vis_to << " + " << c.nir_from << "–" << c.nir_to
                                    << (c.lamp_shape ? " lamp shape" : " live"));
    const Pair p = halogen_pair(1.0 / 1.1, c.vis_from, c.vis_to, c.nir_from, c.nir_to, 1024, 512);
    bl::StitchConfig cfg = c.lamp_shape ? bl::StitchConfig{} : live_config();
    const bl::StitchResult r = bl::stitch_spectrum(p.vis, p.nir, cfg);
    if (c.note_has) {
      EXPECT_EQ(r.quality.grade(), "C") << r.quality.quality_total;
      EXPECT_LT(r.quality.quality_total, 70.0);
      // The stitch score has to be forced to zero: a neutral scale of 1 has no distance from 1 and
      // would otherwise earn a high score.
      EXPECT_DOUBLE_EQ(r.quality.quality_stitch, 0.0);
      EXPECT_NE(r.quality.note.find(c.note_has), std::string::npos) << r.quality.note;
    } else {
      EXPECT_TRUE(r.quality.note.empty()) << r.quality.note;
      EXPECT_GT(r.quality.quality_stitch, 0.0);
    }
  }
}

}  // namespace
