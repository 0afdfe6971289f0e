// Peak finders, peak lines, band widths, coordinate queries and band integration.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/band_integrator.h"
#include "analysis/coord_query.h"
#include "analysis/peak_finder.h"
#include "analysis/peak_lines.h"
#include "common/errors.h"

namespace {

// Runs the callable and hands back the text of the bl::Error it throws, so a test can compare the
// exact message. When nothing is thrown the result is "(no failure)", which shows up as a readable
// mismatch. Exceptions of another type are not caught here and fail the calling test.
template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const bl::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

// The 1e-9 slack keeps the end point when repeated addition overshoots it slightly. The step must
// be positive, or the loop never ends.
std::vector<double> grid(double from, double to, double step = 1.0) {
  std::vector<double> v;
  for (double x = from; x <= to + 1e-9; x += step) v.push_back(x);
  return v;
}

// Bell curve with centre c, standard deviation w and height a, sampled at each wavelength. Its
// full width at half height is about 2.3548 * w, which the peak line test relies on.
std::vector<double> gaussian(const std::vector<double>& wl, double c, double w, double a) {
  std::vector<double> y;
  for (double x : wl) y.push_back(a * std::exp(-0.5 * (x - c) * (x - c) / (w * w)));
  return y;
}

TEST(SinglePeak, RangeChecksAndMessages) {
  const std::vector<double> wl{400, 401, 402, 403}, y{1, 5, 3, 2};
  // The limit is only 0.01 below the first sample, and it is refused rather than clamped. The
  // message quotes the span of the axis, not the requested range.
  EXPECT_EQ(message_of([&] { bl::find_peak_realtime(wl, y, 399.99, 403); }),
            "搜索范围超出波长范围（谱线范围 400.00–403.00nm）");
  EXPECT_EQ(message_of([&] { bl::find_peak_static(wl, y, 400, 403.5); }),
            "搜索范围超出波长范围（谱线范围 400.00–403.00nm）");
  // Both limits lie inside the axis but between the samples 401 and 402, so the range check passes
  // and the lack of samples is what gets reported.
  EXPECT_EQ(message_of([&] { bl::find_peak_realtime(wl, y, 401.2, 401.8); }), "搜索范围无数据点");
  // An empty spectrum has no span to quote, so it gives the "no data points" message instead of
  // the out-of-range one.
  EXPECT_EQ(message_of([&] { bl::find_peak_realtime({}, {}, 0, 1); }), "搜索范围无数据点");
  EXPECT_THROW(bl::find_peak_realtime(wl, std::vector<double>{1, 2}, 400, 403), bl::InvalidArgument);
}

TEST(SinglePeak, RealtimeIsThePlainMaximumOfTheRange) {
  // The 9 at 400 is the largest value overall but lies outside 401 to 404, so the 7 at 402 has to
  // win.
  const std::vector<double> wl{400, 401, 402, 403, 404}, y{9, 5, 7, 7, 1};
  const auto p = bl::find_peak_realtime(wl, y, 401, 404);
  EXPECT_EQ(p.wl_nm, 402.0);  // first of equal values
  EXPECT_EQ(p.intensity, 7.0);
  // The index counts from the start of the whole spectrum; within the range alone it would be 1.
  EXPECT_EQ(p.peak_index, 2);
  EXPECT_EQ(p.prominence, 0.0);
  EXPECT_TRUE(p.is_realtime);
  ASSERT_TRUE(p.wl_range.has_value());
  EXPECT_EQ(*p.wl_range, std::make_pair(401.0, 404.0));
  // The whole spectrum sorts to 1, 5, 7, 7, 9 with median 7, while the range alone would give 6.
  // The expected value also carries the 1e-6 added to the divisor.
  EXPECT_DOUBLE_EQ(p.snr, 7.0 / (7.0 + 1e-6));  // median of the whole spectrum, not the range
  EXPECT_EQ(p.center_wl(), p.wl_nm);
  EXPECT_EQ(p.peak_intensity(), p.intensity);
  // NaN samples are passed over.
  const std::vector<double> with_nan{std::nan(""), 2, 3, std::nan(""), 1};
  EXPECT_EQ(bl::find_peak_realtime(wl, with_nan, 400, 404).peak_index, 2);
}

TEST(SinglePeak, StaticRefinesWithTheParabolaVertex) {
  const std::vector<double> wl{500, 501, 502};
  struct Case {
    std::vector<double> y;
    double wl_start, wl_end, want_wl;
  };
  // For 10, 20, 15 the shift is 0.5 * (-5) / (-15) = 0.1667 of a sample step, towards the higher
  // neighbour. The case with range 501 to 501 expects the same result, so the neighbours are read
  // from the full spectrum even when they lie outside the range. A flat top makes the divisor zero
  // and must leave the sample's own wavelength.
  for (const Case& c : {Case{{10, 20, 10}, 500, 502, 501.0},
                        Case{{10, 20, 15}, 500, 502, 501.0 + 0.5 * (10.0 - 15.0) / (10.0 - 40.0 + 15.0)},
                        Case{{10, 20, 15}, 501, 501, 501.0 + 0.5 * (10.0 - 15.0) / (10.0 - 40.0 + 15.0)},
                        Case{{10, 15, 20}, 500, 502, 502.0},  // last sample: no refinement
                        Case{{20, 15, 10}, 500, 502, 500.0}, Case{{20, 20, 20}, 501, 502, 501.0}}) {  // d = 0
    const auto p = bl::find_peak_static(wl, c.y, c.wl_start, c.wl_end);
    EXPECT_NEAR(p.wl_nm, c.want_wl, 1e-12) << c.y[0] << "," << c.y[1] << "," << c.y[2];
    EXPECT_FALSE(p.is_realtime);
  }
  const auto p = bl::find_peak_static(wl, std::vector<double>{10, 20, 15}, 500, 502);
  EXPECT_NEAR(p.wl_nm, 501.1667, 1e-4);
  // Only the wavelength is refined; the intensity stays that of the highest sample.
  EXPECT_EQ(p.intensity, 20.0);
}

TEST(AllPeaks, ProminenceDistanceAndOrder) {
  const auto wl = grid(400, 700, 1.0);
  std::vector<double> y = gaussian(wl, 450, 5, 100);
  const auto b = gaussian(wl, 600, 8, 300);
  const auto small = gaussian(wl, 520, 3, 10);  // below 5 % of 300
  // The sum has peaks of 100, 10 and 300. At 5 % the prominence limit is 15, which drops the one
  // at 520; at 1 % it is 3, and all three remain.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += b[i] + small[i];
  auto peaks = bl::find_all_peaks(wl, y);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_EQ(peaks[0].wl_nm, 600.0);  // highest first
  EXPECT_EQ(peaks[1].wl_nm, 450.0);
  EXPECT_NEAR(peaks[0].prominence, 300.0, 1e-6);
  EXPECT_FALSE(peaks[0].is_realtime);
  EXPECT_EQ(*peaks[0].wl_range, std::make_pair(400.0, 700.0));
  EXPECT_EQ(peaks[1].peak_index, 50);
  EXPECT_EQ(bl::find_all_peaks(wl, y, 0.01).size(), 3u);

  // Equal heights closer than the spacing: one survives; equal values keep axis order.
  const std::vector<double> wl2{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<double> y2{0, 5, 0, 5, 0, 0, 0, 0, 0, 5, 0};
  // The peaks at 1 and 3 are 2 apart, less than the spacing of 3, and the later one is kept. The
  // peak at 9 is far enough away to stay.
  const auto p2 = bl::find_all_peaks(wl2, y2, 0.05, 3.0);
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(p2[0].wl_nm, 3.0);
  EXPECT_EQ(p2[1].wl_nm, 9.0);
  EXPECT_EQ(bl::find_all_peaks(wl2, y2, 0.05, 0.5).size(), 3u);  // spacing at least 1 sample

  // A peak needs a neighbour on both sides, which two samples cannot offer. The result is an empty
  // list, not an exception.
  EXPECT_TRUE(bl::find_all_peaks(std::vector<double>{1, 2}, std::vector<double>{0, 1}).empty());
  EXPECT_TRUE(bl::find_all_peaks(std::vector<double>{3, 2, 1}, std::vector<double>{0, 1, 0})
                  .empty());  // descending axis
}

TEST(PeakLines, CrossingsPerPercentage) {
  const auto wl = grid(400, 600, 0.5);
  const auto y = gaussian(wl, 500, 10, 1000);
  const bl::PeakResult peak = bl::find_peak_static(wl, y, 400, 600);
  const std::vector<double> pct{50, 10};
  const auto lines = bl::calc_peak_lines(wl, y, peak, pct);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].percentage, 50.0);
  EXPECT_DOUBLE_EQ(lines[0].intensity_value, 500.0);
  ASSERT_EQ(lines[0].wl_intersects.size(), 2u);
  // The tolerance leaves room for crossings interpolated along straight lines between samples 0.5
  // apart.
  EXPECT_NEAR(lines[0].wl_intersects[1] - lines[0].wl_intersects[0], 2.3548 * 10, 0.05);  // FWHM
  EXPECT_LT(lines[0].wl_intersects[0], lines[0].wl_intersects[1]);
  EXPECT_EQ(lines[1].wl_intersects.size(), 2u);

  // One bad entry rejects the whole list, even though the 20 before it is valid. Both 0 and 100
  // are excluded.
  for (double bad : {0.0, 100.0, 150.0, -5.5})
    EXPECT_THROW(bl::calc_peak_lines(wl, y, peak, std::vector<double>{20, bad}), bl::InvalidArgument) << bad;
  EXPECT_EQ(message_of([&] { bl::calc_peak_lines(wl, y, peak, std::vector<double>{150}); }),
            "百分比 150.0 超出有效范围（必须在 0 到 100 之间，开区间）");
  EXPECT_EQ(message_of([&] { bl::calc_peak_lines(wl, y, peak, std::vector<double>{0}); }),
            "百分比 0.0 超出有效范围（必须在 0 到 100 之间，开区间）");
  // The message keeps the decimals the value has, but at least one: 150 prints as 150.0 and 100.25
  // stays as it is.
  EXPECT_EQ(message_of([&] { bl::calc_peak_lines(wl, y, peak, std::vector<double>{100.25}); }),
            "百分比 100.25 超出有效范围（必须在 0 到 100 之间，开区间）");
}

TEST(Crossings, SampleOnTheLevelCountsOnceExceptTheLast) {
  const std::vector<double> wl{0, 1, 2, 3, 4}, y{0, 2, 4, 2, 2};
  // Samples 1 and 3 sit on the level and are reported once each, not once per adjoining segment.
  // The last sample, at 4, also equals 2 but is left out.
  EXPECT_EQ(bl::level_crossings(wl, y, 2.0), (std::vector<double>{1.0, 3.0}));
  EXPECT_EQ(bl::level_crossings(wl, y, 3.0), (std::vector<double>{1.5, 2.5}));
  EXPECT_TRUE(bl::level_crossings(wl, y, 5.0).empty());
  EXPECT_EQ(bl::query_x_from_y(wl, y, 4.0), (std::vector<double>{2.0}));
  EXPECT_EQ(message_of([&] { bl::query_x_from_y(wl, y, -0.1); }), "强度值不能为负");
}

TEST(BandWidth, OutermostCrossingsAndFailures) {
  const auto wl = grid(400, 700, 0.5);
  auto y = gaussian(wl, 450, 5, 100);
  const auto b = gaussian(wl, 600, 5, 90);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += b[i];
  const auto peak = bl::find_peak_realtime(wl, y, 400, 700);
  // Half height is about 50, crossed on both flanks of both peaks. The outermost crossings lie
  // near 444.1 and 605.4, so the width is about 161.3 and includes the dip between the peaks.
  const auto r = bl::calc_band_width_at_percentage(wl, y, peak, 50);
  EXPECT_LT(r.wl_lower, 450.0);
  EXPECT_GT(r.wl_upper, 600.0);  // spans both peaks
  EXPECT_EQ(r.all_intersects.size(), 4u);
  EXPECT_DOUBLE_EQ(r.delta_wl, r.wl_upper - r.wl_lower);
  EXPECT_EQ(r.peak_center_wl, 450.0);
  EXPECT_DOUBLE_EQ(r.intensity_value, peak.intensity * 0.5);

  // The limits 10 and 60 are themselves allowed, as the two calls below confirm.
  for (double bad : {9.9, 60.1})
    EXPECT_EQ(message_of([&] { bl::calc_band_width_at_percentage(wl, y, peak, bad); }),
              "比例取值范围为10%~60%");
  EXPECT_NO_THROW(bl::calc_band_width_at_percentage(wl, y, peak, 10));
  EXPECT_NO_THROW(bl::calc_band_width_at_percentage(wl, y, peak, 60));
  const std::vector<double> edge{100, 90, 80, 70};
  const std::vector<double> ewl{1, 2, 3, 4};
  const auto ep = bl::find_peak_realtime(ewl, edge, 1, 4);
  // The level is 12.5 while the lowest sample is 70, so nothing crosses it. The percentage is
  // printed without decimals and 12.5 appears as 12.
  EXPECT_EQ(message_of([&] { bl::calc_band_width_at_percentage(ewl, edge, ep, 12.5); }),
            "在12%处未找到有效波段边界（交叉点不足2个）");
}

TEST(CoordQuery, ValueAtWavelengthAndNearestSample) {
  const std::vector<double> wl{400, 401, 402, 404}, y{1, 3, 2, 6};
  EXPECT_DOUBLE_EQ(bl::query_y_from_x(wl, y, 400.5), 2.0);
  // 403 lies halfway across the wider gap from 402 to 404, so the result is midway between 2 and
  // 6.
  EXPECT_DOUBLE_EQ(bl::query_y_from_x(wl, y, 403), 4.0);
  EXPECT_DOUBLE_EQ(bl::query_y_from_x(wl, y, 404), 6.0);
  // The check uses the exact value, but the message rounds to two decimals, so it can name a
  // wavelength that looks as if it were in range.
  EXPECT_EQ(message_of([&] { bl::query_y_from_x(wl, y, 399.999); }),
            "波长 400.00nm 超出谱线范围（400.00–404.00nm）");
  EXPECT_EQ(message_of([&] { bl::query_y_from_x(wl, y, 405.126); }),
            "波长 405.13nm 超出谱线范围（400.00–404.00nm）");

  struct Case {
    double cursor, wl, y;
  };
  // Returns a real sample, never an interpolated one. The ties at 400.5 and 403 go to the lower
  // wavelength, and cursors beyond either end settle on the end sample.
  for (const Case c :
       {Case{400.4, 400, 1}, Case{400.5, 400, 1}, Case{403, 402, 2}, Case{1e4, 404, 6}, Case{-5, 400, 1}}) {
    const auto [x, v] = bl::query_point_at_cursor(wl, y, c.cursor);
    EXPECT_EQ(x, c.wl) << c.cursor;
    EXPECT_EQ(v, c.y) << c.cursor;
  }
  EXPECT_THROW(bl::query_point_at_cursor({}, {}, 1.0), bl::InvalidArgument);
}

TEST(BandIntegration, TrapezoidTypesAndFailures) {
  const auto wl = grid(350, 600, 1.0);
  // The two levels exercise the choice of data type by magnitude when the caller names none: 2 is
  // taken as irradiance and 6000 as count.
  const std::vector<double> two(wl.size(), 2.0), big(wl.size(), 6000.0);
  const auto r = bl::integrate_band(wl, two, 400, 500);
  EXPECT_DOUBLE_EQ(r.integral, 200.0);
  // Both ends are included, giving 101 samples and 100 intervals of area 2 each.
  EXPECT_EQ(r.point_count, 101);
  EXPECT_EQ(r.wl_start, 400.0);
  EXPECT_EQ(r.wl_end, 500.0);
  EXPECT_EQ(r.data_type, "irradiance");
  EXPECT_EQ(r.unit, "µW/cm²");
  // Pins the code points, since the micro sign U+00B5 looks the same as the Greek letter mu.
  EXPECT_EQ(r.unit, "\u00B5W/cm\u00B2");
  EXPECT_EQ(r.method, "trapezoid");
  EXPECT_EQ(r.total_irradiance(), r.integral);

  const auto c = bl::integrate_band(wl, big, 400.5, 410.5);
  EXPECT_EQ(c.data_type, "count");
  EXPECT_EQ(c.unit, "count·nm");
  EXPECT_EQ(c.wl_start, 401.0);  // ends are not interpolated
  EXPECT_EQ(c.wl_end, 410.0);
  // The samples 401 to 410 are ten points, hence nine intervals of 6000.
  EXPECT_DOUBLE_EQ(c.integral, 9 * 6000.0);
  // A type named by the caller overrides the choice by magnitude, here in both directions.
  EXPECT_EQ(bl::integrate_band(wl, big, 400, 410, "reflectance").unit, "µW/cm²");
  EXPECT_EQ(bl::integrate_band(wl, two, 400, 410, "count").unit, "count·nm");

  // Non-uniform spacing and a sloped line.
  const std::vector<double> xw{0, 1, 3}, yv{0, 2, 6};
  // The first trapezoid is 1 * (0 + 2) / 2 = 1 and the second 2 * (2 + 6) / 2 = 8.
  EXPECT_DOUBLE_EQ(bl::integrate_band(xw, yv, 0, 3).integral, 1.0 + 8.0);

  EXPECT_EQ(message_of([&] { bl::integrate_band(wl, two, 500, 500); }), "起始波长必须小于结束波长");
  EXPECT_EQ(message_of([&] { bl::integrate_band(wl, two, 400.2, 400.8); }),
            "波段范围内数据点不足（需 ≥ 2 点）");
}

}  // namespace
