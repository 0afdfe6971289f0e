// The light-source classifier on a table of synthetic lamps of known kind
// (gen_source_classify_fixtures.py): single-colour and white LEDs on a dark
// background, discharge lines bare, on a pedestal and on a drift, a halogen
// lamp with and without metal lines, fluorescence bands; each at 0.1 %, 1 %
// and 3 % noise.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "spectrum_ops/source_fitting.h"

namespace {

const bl::Json& fixtures() {
  static const bl::Json j = [] {
    std::ifstream in(std::string(BL_TEST_DATA_DIR) + "/source_classify_fixtures.json");
    return bl::Json::parse(in);
  }();
  return j;
}

TEST(SourceClassify, EveryLampIsNamedItsKindAtEveryNoiseLevel) {
  const bl::Json& f = fixtures();
  std::vector<double> wl;
  for (int i = 0; i < f["n"].get<int>(); ++i)
    wl.push_back(f["wl0"].get<double>() + f["step"].get<double>() * i);

  // One row per lamp, one column per noise level, so a failure shows the
  // whole picture rather than the first wrong case.
  std::map<std::string, std::string> rows;
  std::vector<std::string> order;
  int wrong = 0;
  for (const auto& c : f["cases"]) {
    const std::string name = c["name"].get<std::string>();
    const std::string kind = c["kind"].get<std::string>();
    const std::vector<double> irr = c["irr"].get<std::vector<double>>();
    const std::string got = bl::auto_detect_source(wl, irr);
    if (!rows.count(name)) {
      order.push_back(name);
      rows[name] = kind + " |";
    }
    rows[name] += " " + got + (got == kind ? "" : "(✗)");
    wrong += got != kind;
  }
  std::string table = "lamp | kind | at 0.1 % / 1 % / 3 % noise\n";
  for (const auto& name : order) table += name + " | " + rows[name] + "\n";
  std::printf("%s", table.c_str());
  EXPECT_EQ(wrong, 0) << table;
}

}  // namespace
