// Library matching on the substitute driver's five Raman samples: a library
// built from one measurement of each, queried with fresh measurements.
// Compared on raw counts the laser line and the fluorescence hump made every
// sample resemble every other (silicon scored 0.56 against carbon, the
// nanotube 0.9 against graphite); compared on their band profiles each
// sample finds itself and every other entry scores lower than before.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "driver_frames.h"
#include "light_source.h"
#include "raman/identification/raman_library.h"
#include "raman/identification/raman_matcher.h"
#include "raman/raman_ops.h"
#include "sim_device.h"

namespace bl {
namespace {

using driver::RamanSample;

struct Measured {
  std::vector<double> shift, net;
};

Measured measure(RamanSample sample, std::uint64_t seed) {
  const auto f =
      test::driver_frame(driver::raman_device_spec(), driver::SourceKind::Raman, seed, 100.0, 1, sample);
  return {wl_to_raman_shift(f.wl, driver::RAMAN_LASER_NM), f.net};
}

const std::pair<RamanSample, const char*> SAMPLES[] = {{RamanSample::Silicon, "silicon"},
                                                       {RamanSample::Graphite, "graphite"},
                                                       {RamanSample::Defective, "defective"},
                                                       {RamanSample::Graphene, "graphene"},
                                                       {RamanSample::Nanotube, "nanotube"}};

// The comparison as it was: cosine of the min-max-normalised raw counts.
double raw_score(const Measured& q, const Measured& r) {
  const auto norm = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::vector<double> out;
    for (double x : v) out.push_back((x - *lo) / (*hi - *lo));
    return out;
  };
  const std::vector<double> a = norm(q.net), b = norm(r.net);  // same device axis
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i], na += a[i] * a[i], nb += b[i] * b[i];
  return dot / std::sqrt(na * nb);
}

TEST(RamanMatchDriver, EachSampleFindsItselfAndOthersScoreLowerThanOnRawCounts) {
  QTemporaryDir dir;
  RamanLibrary lib(dir.path().toStdString() + "/lib");
  std::map<std::string, Measured> refs;
  for (const auto& [sample, name] : SAMPLES) {
    refs[name] = measure(sample, 1);
    lib.add_spectrum(name, driver::RAMAN_LASER_NM, refs[name].shift, refs[name].net);
  }
  for (const auto& [sample, name] : SAMPLES) {
    SCOPED_TRACE(name);
    const Measured q = measure(sample, 2);
    const auto matches = match_spectrum(q.shift, q.net, lib, 5);
    ASSERT_EQ(matches.size(), 5u);
    EXPECT_EQ(matches[0].name, name);
    EXPECT_GT(matches[0].score, 0.99);
    std::string line = std::string(name) + " (raw → profile):";
    for (const auto& m : matches) {
      const double before = raw_score(q, refs[m.name]);
      char cell[96];
      std::snprintf(cell, sizeof cell, " %s %.3f→%.3f", m.name.c_str(), before, m.score);
      line += cell;
      if (m.name == name) continue;
      EXPECT_LT(m.score, before) << m.name;
      // Silicon and carbon share nothing but the laser line and background.
      if (m.name == "silicon" || std::string(name) == "silicon") {
        EXPECT_LT(m.score, 0.1) << m.name;
      }
    }
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace
}  // namespace bl
