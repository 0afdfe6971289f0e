// Calibration files, per-channel correction and the choice of table.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/errors.h"
#include "spectrum_ops/irradiance_calibration.h"

namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owns a folder for the length of one test. The process id keeps parallel test processes apart,
// and the counter keeps objects within one process apart.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("bl_irr_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& bytes) const {
    const fs::path p = path_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. Binary mode passes on the bytes unchanged, and writing to an existing name
    // replaces its content.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

bl::IrrEntry table(std::vector<double> wl, std::vector<double> k) {
  bl::IrrEntry e;
  e.wavelength = std::move(wl);
  e.irr_val = std::move(k);
  return e;
}

std::vector<double> axis(double from, double to, double step) {
  std::vector<double> v;
  // The step is added up repeatedly, so rounding could push the last point just past the end; the
  // 1e-9 keeps it. Thus 350 to 1100 in steps of 1 has 751 points, the number of coefficients the
  // tests below pair with it.
  for (double x = from; x <= to + 1e-9; x += step) v.push_back(x);
  return v;
}

TEST(LoadIrr, KeepsPositiveCoefficientsAndOtherKeys) {
  TempDir dir;
  const std::string path =
      dir.write("vis_cal.irr", R"({"Model": "BL-VIS2048", "Arguments": [400, 401, 402, 403, 404],)"
                               R"( "Values": [0.5, 0, -1.0, 0.25, NaN], "Notes": {"lamp": "FEL"}})");
  const bl::IrrEntry e = bl::load_irr(path);
  // A wavelength goes out together with its coefficient: 401, 402 and 404 are dropped for 0, -1
  // and NaN, and the remaining pairs stay aligned.
  EXPECT_EQ(e.wavelength, (std::vector<double>{400, 403}));
  EXPECT_EQ(e.irr_val, (std::vector<double>{0.5, 0.25}));
  ASSERT_TRUE(e.extra.is_object());
  EXPECT_EQ(e.extra["Model"], "BL-VIS2048");
  EXPECT_EQ(e.extra["Notes"]["lamp"], "FEL");
  // The two arrays move into their own fields, so extra must not hold a second copy of them.
  EXPECT_FALSE(e.extra.contains("Arguments"));
  EXPECT_FALSE(e.extra.contains("Values"));

  // The manager keeps the record as JSON; it must come back unchanged.
  const bl::Json j = bl::irr_to_json(e);
  EXPECT_EQ(j.begin().key(), "wavelength");
  const bl::IrrEntry back = bl::irr_from_json(j);
  EXPECT_EQ(back.wavelength, e.wavelength);
  EXPECT_EQ(back.irr_val, e.irr_val);
  EXPECT_EQ(back.extra, e.extra);
}

// A table that cannot calibrate anything used to load as an empty record,
// and the pipeline then passed raw counts on as irradiance without a word.
TEST(LoadIrr, TablesWithoutTwoUsableCoefficientsAreRefused) {
  // The table with the values 0, 5, -1 has one usable coefficient and is still refused, because
  // interpolation needs two points.
  const char* const tables[] = {
      R"({"Arguments": [1, 2, 3], "Values": [0, 0, 0]})",
      R"({"Arguments": [1, 2, 3], "Values": [null, null, null]})",
      R"({"Arguments": [1, 2, 3], "Values": [-1, -2, -0.5]})",
      R"({"Arguments": [1, 2, 3], "Values": [0, 5, -1]})",
      R"({"Arguments": [], "Values": []})",
  };
  for (const char* t : tables) {
    try {
      bl::parse_irr(t);
      ADD_FAILURE() << t << ": loaded";
    } catch (const bl::Error& e) {
      EXPECT_NE(std::string(e.what()).find("没有可用的定标系数"), std::string::npos) << t << ": " << e.what();
    }
  }
}

TEST(LoadIrr, NonFiniteLiteralsAreDroppedNotFatal) {
  // One bad half is enough to drop a pair: 1 and 3 go for their infinite coefficients, and the 2
  // goes because its wavelength is NaN.
  const bl::IrrEntry e = bl::parse_irr(
      R"({"Arguments": [1, NaN, 3, 4, 5], "Values": [Infinity, 2, -Infinity, 4, 5], "Name": "NaN inside"})");
  EXPECT_EQ(e.wavelength, (std::vector<double>{4, 5}));
  EXPECT_EQ(e.extra["Name"], "NaN inside");  // text inside strings is untouched
}

TEST(LoadIrr, BadFilesFailWithTheirReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* fragment;
  };
  // Each case is matched on a fragment, so the rest of a message may change. The BOM and UTF-8
  // cases would be good tables without their odd bytes, which ties the refusal to the encoding.
  const std::vector<Case> cases = {
      {"not json", "Arguments,Values\n1,2\n", "不是有效的 JSON"},
      {"truncated", R"({"Arguments": [1, 2], "Values": [1,)", "不是有效的 JSON"},
      {"bom", "\xEF\xBB\xBF{\"Arguments\": [1, 2], \"Values\": [1, 2]}", "BOM"},
      {"not utf-8", "{\"Arguments\": [1, 2], \"Values\": [1, 2], \"N\": \"\xC4\xE3\"}", "不是有效的 JSON"},
      {"array", "[1, 2]", "不是 JSON 对象"},
      {"no Arguments", R"({"Values": [1, 2]})", "\"Arguments\""},
      {"no Values", R"({"Arguments": [1, 2]})", "\"Values\""},
      {"unequal", R"({"Arguments": [1, 2, 3], "Values": [1, 2]})", "长度不一致"},
      {"not an array", R"({"Arguments": 5, "Values": [1]})", "不是数组"},
      {"object entry", R"({"Arguments": [1, {}], "Values": [1, 2]})", "非数值"},
      {"empty file", "", "不是有效的 JSON"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The cases reuse one file name; each write replaces the content of the last.
    const std::string path = dir.write("bad.irr", c.bytes);
    try {
      bl::load_irr(path);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const bl::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.name << ": " << e.what();
    }
  }
  EXPECT_THROW(bl::load_irr((fs::temp_directory_path() / "bl_no_such_file.irr").string()), bl::Error);
}

TEST(ApplyIrrCorrection, ScalesByCoefficientOverIntegrationTime) {
  // Equal coefficients take interpolation out of the sum: 5000 * 0.002 / 100 = 0.1, and with a
  // dark of 1000 it is 4000 * 0.002 / 100 = 0.08.
  const std::vector<double> cal_wl{500, 600}, cal_k{0.002, 0.002};
  const std::vector<double> wl{550}, cnt{5000};
  const auto r = bl::apply_irr_correction(wl, cnt, cal_wl, cal_k, 100.0);
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_NEAR(r.values[0], 0.1, 1e-12);
  EXPECT_TRUE(r.valid[0]);
  EXPECT_DOUBLE_EQ(r.coverage, 1.0);

  const std::vector<double> dark{1000};
  EXPECT_NEAR(bl::apply_irr_correction(wl, cnt, cal_wl, cal_k, 100.0, dark).values[0], 0.08, 1e-12);
  // A zero or negative integration time stands for 1e-6 ms instead of dividing by zero.
  for (double t : {0.0, -5.0, kNaN})
    EXPECT_NEAR(bl::apply_irr_correction(wl, cnt, cal_wl, cal_k, t).values[0], 5000 * 0.002 / 1e-6, 1e-3);
}

TEST(ApplyIrrCorrection, OutsideTheTableKeepsNetCountsAndReportsCoverage) {
  // After the dark each pixel has 9 counts. At 450 nm the coefficient is halfway between 1 and 2,
  // giving 9 * 1.5 = 13.5, and at 600 nm it is 4, giving 36. Both ends of the table count as
  // inside, so 3 of 5 pixels are valid and the coverage is 0.6.
  const std::vector<double> cal_wl{400, 500, 600}, cal_k{1.0, 2.0, 4.0};
  const std::vector<double> wl{399.99, 400.0, 450.0, 600.0, 600.01}, cnt{10, 10, 10, 10, 10};
  const std::vector<double> dark{1, 1, 1, 1, 1};
  const auto r = bl::apply_irr_correction(wl, cnt, cal_wl, cal_k, 1.0, dark);
  EXPECT_EQ(r.valid, (std::vector<bool>{false, true, true, true, false}));
  // Pixels outside the table carry dark-subtracted counts, not irradiance, so a caller has to
  // consult valid before treating values as one quantity.
  EXPECT_DOUBLE_EQ(r.values[0], 9.0);
  EXPECT_DOUBLE_EQ(r.values[1], 9.0);
  EXPECT_DOUBLE_EQ(r.values[2], 13.5);
  EXPECT_DOUBLE_EQ(r.values[3], 36.0);
  EXPECT_DOUBLE_EQ(r.values[4], 9.0);
  EXPECT_DOUBLE_EQ(r.coverage, 0.6);
}

TEST(ApplyIrrCorrection, UnsortedTableIsSortedFirst) {
  // The coefficients must be moved along with their wavelengths: sorted, the table is 1, 2, 4 at
  // 400, 500, 600, which gives 1.5 at 450 and 3 at 550. The call leaves out the integration time,
  // and the results show that its default divides by 1.
  const std::vector<double> cal_wl{600, 400, 500}, cal_k{4.0, 1.0, 2.0};
  const std::vector<double> wl{450, 550}, cnt{1, 1};
  const auto r = bl::apply_irr_correction(wl, cnt, cal_wl, cal_k);
  EXPECT_DOUBLE_EQ(r.values[0], 1.5);
  EXPECT_DOUBLE_EQ(r.values[1], 3.0);
}

TEST(ApplyIrrCorrection, DegenerateInputs) {
  const std::vector<double> cal_wl{400, 500}, cal_k{1.0, 1.0};
  // No pixels means a coverage of 0, not the NaN that 0 / 0 would give.
  const auto empty = bl::apply_irr_correction({}, {}, cal_wl, cal_k);
  EXPECT_TRUE(empty.values.empty());
  EXPECT_DOUBLE_EQ(empty.coverage, 0.0);

  const std::vector<double> wl{450}, cnt{1};
  // A single point cannot be interpolated, so it is refused just like an empty table.
  const std::vector<double> one_wl{450}, one_k{1.0};
  EXPECT_THROW(bl::apply_irr_correction(wl, cnt, one_wl, one_k), bl::InvalidArgument);
  EXPECT_THROW(bl::apply_irr_correction(wl, cnt, {}, {}), bl::InvalidArgument);
  // Two values against one wavelength, used first as the counts and then as the dark; both lengths
  // must match the axis.
  const std::vector<double> two{1, 2};
  EXPECT_THROW(bl::apply_irr_correction(wl, two, cal_wl, cal_k), bl::InvalidArgument);
  EXPECT_THROW(bl::apply_irr_correction(wl, cnt, cal_wl, cal_k, 1.0, two), bl::InvalidArgument);
  // NaN counts stay NaN; they do not disturb the neighbours.
  const std::vector<double> wl3{420, 450, 480}, cnt3{1, kNaN, 1};
  const auto r = bl::apply_irr_correction(wl3, cnt3, cal_wl, cal_k);
  EXPECT_DOUBLE_EQ(r.values[0], 1.0);
  EXPECT_TRUE(std::isnan(r.values[1]));
  EXPECT_DOUBLE_EQ(r.values[2], 1.0);
}

TEST(PickIrrForChannel, WorkedScores) {
  const bl::IrrEntry vis = table(axis(350, 1100, 1), std::vector<double>(751, 1.0));
  const bl::IrrEntry nir = table(axis(900, 1700, 1), std::vector<double>(801, 1.0));
  const bl::IrrEntries entries = {{"vis_cal", vis}, {"nir_cal", nir}};

  // The score starts from the share of the channel that the table covers. Here 900 to 1100 is 200
  // of 800 nm, or 0.25, and a table of the wrong kind loses 0.3, leaving -0.05. The matching one
  // covers everything and gains 0.65, hence 1.65.
  EXPECT_NEAR(bl::irr_match_score(900, 1700, "vis_cal", vis), -0.05, 1e-12);
  EXPECT_NEAR(bl::irr_match_score(900, 1700, "nir_cal", nir), 1.65, 1e-12);
  const std::vector<double> nir_ch = axis(900, 1700, 3.2);
  // The result points into the list passed in, so it stays valid only as long as that list is
  // neither destroyed nor changed.
  EXPECT_EQ(bl::pick_irr_for_channel(std::vector<double>{900, 1700}, entries), &entries[1].second);
  EXPECT_EQ(bl::pick_irr_for_channel(nir_ch, entries), &entries[1].second);

  // For a channel from 200 to 1100 nm the first table covers 350 to 1100, which is 750 of 900 nm,
  // and the second 900 to 1100, which is 200 of 900. This time the first is of the right kind and
  // takes the bonus.
  EXPECT_NEAR(bl::irr_match_score(200, 1100, "vis_cal", vis), 750.0 / 900 + 0.65, 1e-12);
  EXPECT_NEAR(bl::irr_match_score(200, 1100, "nir_cal", nir), 200.0 / 900 - 0.3, 1e-12);
  EXPECT_EQ(bl::pick_irr_for_channel(axis(200, 1100, 0.5), entries), &entries[0].second);
}

TEST(PickIrrForChannel, TiesOrderAndDegenerateLists) {
  const bl::IrrEntry a = table({400, 800}, {1, 1});
  const bl::IrrEntries twins = {{"first", a}, {"second", a}};
  const std::vector<double> ch{450, 700};
  // Equal scores leave the earlier entry in place, so the order of the list decides.
  EXPECT_EQ(bl::pick_irr_for_channel(ch, twins), &twins[0].second);

  EXPECT_EQ(bl::pick_irr_for_channel(ch, {}), nullptr);
  // A single entry is used whatever its range or size.
  const bl::IrrEntries single = {{"nir_only", table({1500}, {1})}};
  // This table has one point and lies far outside the channel. apply_irr_correction would refuse
  // it, so a result other than null does not prove that the table can be used.
  EXPECT_EQ(bl::pick_irr_for_channel(ch, single), &single[0].second);
  // A channel without a usable axis takes the first entry.
  EXPECT_EQ(bl::pick_irr_for_channel(std::vector<double>{450}, twins), &twins[0].second);
  // Entries too small to interpolate are never chosen.
  const bl::IrrEntries tiny = {{"a", table({400}, {1})}, {"b", table({}, {})}};
  EXPECT_EQ(bl::pick_irr_for_channel(ch, tiny), nullptr);
  // The second table does not overlap the channel at all, yet it wins because the first has too
  // few points to compete.
  const bl::IrrEntries mixed = {{"a", table({400}, {1})}, {"b", table({1000, 1600}, {1, 1})}};
  EXPECT_EQ(bl::pick_irr_for_channel(ch, mixed), &mixed[1].second);
  // A channel axis holding NaN still gets an answer.
  EXPECT_NE(bl::pick_irr_for_channel(std::vector<double>{kNaN, kNaN}, twins), nullptr);
}

TEST(PickIrrForChannel, ModelNamesHintTheDetector) {
  // Same coverage and kind; only the name decides.
  const bl::IrrEntry t = table({900, 1700}, {1, 1});
  const std::vector<double> nir_ch{950, 1650};
  // The plain name comes first, so a tie would choose it; the second entry can win only through
  // its name.
  const bl::IrrEntries by_model = {{"lamp_2024", t}, {"BL-NIR512_SN0002", t}};
  EXPECT_EQ(bl::pick_irr_for_channel(nir_ch, by_model), &by_model[1].second);
  // Table and channel are the same in both calls, so the difference leaves just the part of the
  // score that the name adds.
  EXPECT_NEAR(
      bl::irr_match_score(950, 1650, "BL-NIR512_SN0002", t) - bl::irr_match_score(950, 1650, "lamp_2024", t),
      0.25, 1e-12);
  EXPECT_NEAR(
      bl::irr_match_score(950, 1650, "InGaAs_NIR", t) - bl::irr_match_score(950, 1650, "lamp_2024", t), 0.25,
      1e-12);  // one bonus only

  const bl::IrrEntry v = table({300, 1100}, {1, 1});
  const std::vector<double> vis_ch{350, 1000};
  const bl::IrrEntries vis_models = {{"lamp", v}, {"BL-VIS2048_SN0001", v}};
  EXPECT_EQ(bl::pick_irr_for_channel(vis_ch, vis_models), &vis_models[1].second);
  // A NIR name does not help a VIS channel.
  const bl::IrrEntries wrong = {{"lamp", v}, {"nir_lamp", v}};
  EXPECT_EQ(bl::pick_irr_for_channel(vis_ch, wrong), &wrong[0].second);
}

TEST(BuildNirIrrMask, EdgesAreFalse) {
  const auto m = bl::build_nir_irr_mask(30);
  ASSERT_EQ(m.size(), 30u);
  // With the default edges 14 samples are cut at the start and 10 at the end, so 30 samples keep
  // 14 to 19.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(m[static_cast<size_t>(i)], i >= 14 && i < 20) << i;
  // 20 samples are fewer than the 24 cut in total. The mask then keeps its full length but is
  // false throughout, and a negative count gives an empty mask.
  EXPECT_EQ(bl::build_nir_irr_mask(20), std::vector<bool>(20, false));
  EXPECT_EQ(bl::build_nir_irr_mask(5), std::vector<bool>(5, false));
  EXPECT_TRUE(bl::build_nir_irr_mask(0).empty());
  EXPECT_TRUE(bl::build_nir_irr_mask(-3).empty());
  EXPECT_EQ(bl::build_nir_irr_mask(4, 1, 1), (std::vector<bool>{false, true, true, false}));
}

TEST(LoadIrr, SimulatedDeviceFilesLoadAndMatchTheirChannels) {
  const fs::path dir = fs::path(BL_TEST_DATA_DIR) / "../../../src/driver/calibration";
  if (!fs::exists(dir)) GTEST_SKIP() << "no shipped calibration files";
  bl::IrrEntries entries;
  // The order of a directory listing is unspecified, so the choices checked below must not depend
  // on which file was loaded first.
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().extension() == ".irr")
      entries.emplace_back(f.path().stem().string(), bl::load_irr(f.path().string()));
  }
  // With a single entry pick_irr_for_channel returns it whatever the channel, and the loop below
  // would prove nothing.
  ASSERT_GE(entries.size(), 2u);
  // Bound by reference on purpose: the check compares addresses, and a copied entry would have an
  // address outside the list.
  for (const auto& [name, e] : entries) {
    ASSERT_GE(e.wavelength.size(), 2u) << name;
    // A channel covering exactly the file's range gets that file.
    const std::vector<double> ch{e.wavelength.front(), e.wavelength.back()};
    EXPECT_EQ(bl::pick_irr_for_channel(ch, entries), &e) << name;
  }
}

}  // namespace
