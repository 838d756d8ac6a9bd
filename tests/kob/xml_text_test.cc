/*
 * Checks that Text returns only the character data directly inside an element, with entities and
 * CDATA decoded and joined and whitespace kept, while text in child elements and comments is left
 * out.
 */
#include "kob/xml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace shiftpost::kob {
namespace {

TEST(XmlTextTest, JoinsTheCharacterDataDirectlyInside) {
  struct Case {
    const char* xml;
    const char* text;
  } cases[] = {
      {"<a></a>", ""},
      {"<a> spaced \n</a>", " spaced \n"},
      {"<a>x&amp;y&#34;</a>", "x&y\""},
      {"<a>one<![CDATA[<two>]]>three</a>", "one<two>three"},
      {"<a>out<b>nested</b>side</a>", "outside"},
      {"<a>no<!-- comment -->te</a>", "note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(c.xml));
    EXPECT_EQ(Text(doc.document_element()), c.text);
  }
}

}  // namespace
}  // namespace shiftpost::kob
