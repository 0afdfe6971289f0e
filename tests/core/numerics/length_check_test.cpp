// The shared length check: silent on equal lengths, the usual message otherwise.
#include <gtest/gtest.h>

#include <string>

#include "numerics/errors.h"
#include "numerics/length_check.h"

namespace {

// The fallback text makes a missing exception show up as a text mismatch. Exceptions of other
// types pass through and fail the test.
std::string message_of(void (*f)()) {
  try {
    f();
  } catch (const bl::InvalidArgument& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(LengthCheck, PassesEqualLengthsAndNamesBothCountsOtherwise) {
  EXPECT_NO_THROW(bl::check_same_length(0, 0));
  EXPECT_NO_THROW(bl::check_same_length(7, 7, "unused"));
  EXPECT_EQ(message_of([] { bl::check_same_length(3, 4); }), "波长与强度数组长度不一致（3 与 4）");
  // A caller's own text replaces the whole default message, and the two counts are not appended to
  // it.
  EXPECT_EQ(message_of([] { bl::check_same_length(10, 0, "shift_cm 与 intensity 长度必须一致"); }),
            "shift_cm 与 intensity 长度必须一致");
  EXPECT_EQ(bl::length_mismatch_message(2048, 512), "波长与强度数组长度不一致（2048 与 512）");
}

}  // namespace
