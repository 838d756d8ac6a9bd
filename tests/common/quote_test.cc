/*
 * Tests Quote, which wraps a string in double quotes and escapes what is not printable, and
 * ByteList, which lists each byte as an unsigned decimal inside brackets.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shiftpost {
namespace {

// name labels each row in SCOPED_TRACE, since in and want may themselves be unprintable.
struct QuoteCase {
  std::string name;
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  // clang-format off
  const std::vector<QuoteCase> cases = {
      {"empty", "", R"("")"},
      {"plain", "logs/a b.txt", R"("logs/a b.txt")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls as \\x", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable UTF-8 kept", "h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"invalid byte", "a\xff" "b", R"("a\xffb")"},
      {"cut sequence", "a\xc3", R"("a\xc3")"},
      {"overlong form", "\xc0\x80", R"("\xc0\x80")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
  };
  // clang-format on
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Bytes are read unsigned, so 0xff gives 255, and numbers are separated by single spaces.
TEST(QuoteTest, ByteListIsDecimalInBrackets) {
  const std::vector<QuoteCase> cases = {
      {"empty", "", "[]"},
      {"one byte", "A", "[65]"},
      {"zero and high bytes", std::string("\x00\xff \x80", 4), "[0 255 32 128]"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ByteList(c.in), c.want);
  }
}

}  // namespace
}  // namespace shiftpost
