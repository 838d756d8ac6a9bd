#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace shiftpost {
namespace {

TEST(StringsTest, LowerFoldsOnlyAsciiLetters) {
  struct Case {
    std::string in;
    std::string want;
    // clang-format off
  } cases[] = {
      {"", ""},
      {"X-Kob-Meta-ABC", "x-kob-meta-abc"},
      {"HTTPS", "https"},
      {"already lower 09-_.", "already lower 09-_."},
      {"[@`{]", "[@`{]"},  // the neighbours of A-Z and a-z
      {"\xC3\x84rger", "\xC3\x84rger"},  // UTF-8 passes through unchanged
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Lower(c.in), c.want);
  }
}

TEST(StringsTest, TrimAndTrimSpace) {
  struct Case {
    std::string in;
    std::string trim;
    std::string trim_space;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"value", "value", "value"},
      {"  Content-Type \r\n", "Content-Type", "Content-Type"},
      {"\ta b\t", "a b", "a b"},
      {"\r\n x \r\n", "x", "x"},
      // Vertical tab and form feed are white space only to TrimSpace.
      {"\v\fuuid-1\f\v", "\v\fuuid-1\f\v", "uuid-1"},
      {"\vuuid-2\n", "\vuuid-2", "uuid-2"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in), c.trim);
    EXPECT_EQ(TrimSpace(c.in), c.trim_space);
  }
}

}  // namespace
}  // namespace shiftpost
