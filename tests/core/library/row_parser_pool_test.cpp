// Rows handed to the parser pool come back complete and in order, whichever
// thread parsed them: the reading thread in place, or a helper from a copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/row_parser_pool.h"

namespace bl::library_detail {
namespace {

TEST(RowParserPool, RowsComeBackInOrderWhicheverThreadParsedThem) {
  // With 0 helpers there is no other thread to parse rows; 1 and 3 bring in helpers. The results
  // must be the same each time.
  for (unsigned helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers);
    std::vector<std::string> ids;
    std::vector<bool> oks;
    std::vector<double> firsts;
    // The visitor fills vectors declared before the pool, so they outlive it.
    RowParserPool pool(
        [&](LibraryRecord& r, bool ok) {
          ids.push_back(r.record_id);
          oks.push_back(ok);
          firsts.push_back(r.wl.empty() ? -1.0 : r.wl.front());
          return true;
        },
        helpers);
    for (int i = 0; i < 500; ++i) {
      LibraryRecord r;
      r.record_id = "r" + std::to_string(i);
      const std::string wl = "[" + std::to_string(i) + ".5, " + std::to_string(i + 1) + ".5]";
      // Rows 5, 102, 199, 296, 393 and 490 get an unclosed array. They must still be visited in
      // their place, with ok false and no wavelengths.
      const std::string values = i % 97 == 5 ? "[0.1," : "[0.25, 0.75]";
      ASSERT_TRUE(pool.add(std::move(r), wl, values));
    }
    // Rows may still be waiting when the last add returns, so the vectors are complete only after
    // finish().
    ASSERT_TRUE(pool.finish());
    ASSERT_EQ(ids.size(), 500u);
    for (int i = 0; i < 500; ++i) {
      EXPECT_EQ(ids[i], "r" + std::to_string(i));
      EXPECT_EQ(oks[i], i % 97 != 5) << i;
      EXPECT_EQ(firsts[i], i % 97 == 5 ? -1.0 : i + 0.5) << i;
    }
  }
}

TEST(RowParserPool, StoppingEndsTheVisitsAndRefusesMoreRows) {
  int seen = 0;
  // The visitor returns false on its 40th call. Rows already handed over by then must not reach
  // it, however far the reading has run ahead.
  RowParserPool pool([&](LibraryRecord&, bool) { return ++seen < 40; }, 1);
  bool accepted = true;
  for (int i = 0; i < 400 && accepted; ++i) accepted = pool.add(LibraryRecord{}, "[1.0]", "[2.0]");
  EXPECT_FALSE(pool.finish());
  EXPECT_EQ(seen, 40);
}

}  // namespace
}  // namespace bl::library_detail
