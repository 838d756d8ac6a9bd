// Option records: a worked example of a record declared with a field table,
// encoded into query parameters and headers by the table alone.
#include "kob/options.h"

#include <gtest/gtest.h>

namespace shiftpost::kob {
namespace {

// A nested record: ExampleOptions holds it through a shared pointer whose table entry is a bare
// HeaderWire(). FullRecord expects only x-kob-acl from it, because its empty XKobGrantRead is
// omitted under kOmitEmpty.
struct ExampleACL {
  std::string XKobACL;
  std::string XKobGrantRead;
  static const OptionFields<ExampleACL>& Fields() {
    // The table is built on the first call and never freed, so the reference Fields returns stays
    // valid for the rest of the program.
    static const auto* f = new OptionFields<ExampleACL>{
        {"XKobACL", &ExampleACL::XKobACL, {HeaderWire("x-kob-acl", kOmitEmpty)}},
        {"XKobGrantRead", &ExampleACL::XKobGrantRead, {HeaderWire("x-kob-grant-read", kOmitEmpty)}},
    };
    return *f;
  }
};

// A record mixing every kind of field the encoders know.
struct ExampleOptions {
  std::string EncodingType;
  int MaxParts = 0;
  int64_t PartNumberMarker = 0;
  std::string Always;
  std::string ContentType;
  int64_t ContentLength = 0;
  bool Flag = false;
  std::string Both;
  std::string NotSent;
  // Its table entry is a bare HeaderWire() with no name, so each header stored in this Header goes
  // out under its own name; FullRecord shows that two values for one name both survive.
  std::shared_ptr<Header> XKobMetaXXX;
  std::shared_ptr<ExampleACL> ACL;
  static const OptionFields<ExampleOptions>& Fields() {
    // The entries cover each wire form: query only, header only, both at once ("Both" goes to
    // both= and to x-kob-both), none at all ("NotSent" has an empty list and is never encoded),
    // and nested headers.
    static const auto* f = new OptionFields<ExampleOptions>{
        {"EncodingType", &ExampleOptions::EncodingType, {QueryWire("encoding-type", kOmitEmpty)}},
        {"MaxParts", &ExampleOptions::MaxParts, {QueryWire("max-parts", kOmitEmpty)}},
        {"PartNumberMarker", &ExampleOptions::PartNumberMarker, {QueryWire("part-number-marker")}},
        {"Always", &ExampleOptions::Always, {QueryWire("always")}},
        {"ContentType", &ExampleOptions::ContentType, {HeaderWire("Content-Type", kOmitEmpty)}},
        {"ContentLength", &ExampleOptions::ContentLength, {HeaderWire("Content-Length", kOmitEmpty)}},
        {"Flag", &ExampleOptions::Flag, {HeaderWire("x-kob-flag", kOmitEmpty)}},
        {"Both", &ExampleOptions::Both, {QueryWire("both", kOmitEmpty), HeaderWire("x-kob-both", kOmitEmpty)}},
        {"NotSent", &ExampleOptions::NotSent, {}},
        {"XKobMetaXXX", &ExampleOptions::XKobMetaXXX, {HeaderWire()}},
        {"ACL", &ExampleOptions::ACL, {HeaderWire()}},
    };
    return *f;
  }
};

// Only PartNumberMarker and Always lack kOmitEmpty, so the default record still yields them with
// their zero and empty values. Every header field either omits empty values or is a null pointer,
// so no header is produced.
TEST(OptionsTest, EmptyRecordSendsOnlyFieldsWithoutOmitEmpty) {
  auto opt = OptionsOf(ExampleOptions{});
  auto query = EncodeQueryOptions(*opt);
  ASSERT_TRUE(query.ok());
  // The keys come out sorted, not in table order: always precedes part-number-marker.
  EXPECT_EQ(query.value.Encode(), "always=&part-number-marker=0");
  auto header = EncodeHeaderOptions(*opt);
  ASSERT_TRUE(header.ok());
  EXPECT_TRUE(header.value.empty());
}

TEST(OptionsTest, FullRecord) {
  ExampleOptions rec;
  rec.EncodingType = "url";
  rec.MaxParts = 1000;
  rec.PartNumberMarker = 7;
  rec.Always = "a b";
  rec.ContentType = "text/plain";
  // 5368709120 is beyond the 32-bit range, so the expected Content-Length checks that the int64
  // field is written in full.
  rec.ContentLength = 5368709120;
  rec.Flag = true;
  rec.Both = "x";
  rec.NotSent = "never";
  rec.XKobMetaXXX = std::make_shared<Header>();
  rec.XKobMetaXXX->Add("x-kob-meta-owner", "me");
  rec.XKobMetaXXX->Add("x-kob-meta-owner", "you");
  rec.ACL = std::make_shared<ExampleACL>();
  rec.ACL->XKobACL = "private";
  auto opt = OptionsOf(rec);

  // "a b" is encoded with its space as "+", and the five keys come out sorted; NotSent's value
  // "never" must not appear.
  EXPECT_EQ(EncodeQueryOptions(*opt).value.Encode(),
            "always=a+b&both=x&encoding-type=url&max-parts=1000&part-number-marker=7");
  Header h = EncodeHeaderOptions(*opt).value;
  Header want;
  want.Add("Content-Type", "text/plain");
  want.Add("Content-Length", "5368709120");
  want.Add("X-Kob-Flag", "true");
  want.Add("X-Kob-Both", "x");
  want.Add("X-Kob-Meta-Owner", "me");
  want.Add("X-Kob-Meta-Owner", "you");
  // The ACL record contributes this header alone, and Flag true is written as the text "true".
  want.Add("X-Kob-Acl", "private");
  EXPECT_EQ(FormatHeaderMap(h), FormatHeaderMap(want));
}

// A null record pointer gives options whose two encoders both return empty sets rather than
// failing.
TEST(OptionsTest, NullRecordEncodesNothing) {
  auto opt = OptionsOf(std::shared_ptr<const ExampleOptions>());
  EXPECT_TRUE(EncodeQueryOptions(*opt).value.empty());
  EXPECT_TRUE(EncodeHeaderOptions(*opt).value.empty());
}

}  // namespace
}  // namespace shiftpost::kob
