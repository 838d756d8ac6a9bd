// Multipart records: XML bodies and answers, fallback parsers, part-list
// order, and the headers carried from start to finish.
#include "kob/object_part.h"

#include <gtest/gtest.h>

namespace shiftpost::kob {
namespace {

// Parts are added as 3, 1, 2 and Sort reorders them. The XML puts ETag before PartNumber and
// writes quotation marks as &#34;.
TEST(CompleteMultipartUploadOptions, ListsPartsAsETagThenPartNumberEscaped) {
  ObjectList parts;
  for (int n : {3, 1, 2}) {
    Object o;
    o.PartNumber = n;
    o.ETag = "\"etag-" + std::to_string(n) + "\"";
    parts.items.push_back(o);
  }
  parts.Sort();
  CompleteMultipartUploadOptions opt;
  opt.Parts = parts.items;
  opt.XOptionHeader = std::make_shared<Header>();
  opt.XOptionHeader->Add("X-Kob-Storage-Class", "COLD");
  EXPECT_EQ(opt.MarshalXML(),
            "<CompleteMultipartUpload>"
            "<Part><ETag>&#34;etag-1&#34;</ETag><PartNumber>1</PartNumber></Part>"
            "<Part><ETag>&#34;etag-2&#34;</ETag><PartNumber>2</PartNumber></Part>"
            "<Part><ETag>&#34;etag-3&#34;</ETag><PartNumber>3</PartNumber></Part>"
            "</CompleteMultipartUpload>");
  // The extra headers travel as headers, not in the body.
  auto headers = EncodeHeaderOptions(*OptionsOf(opt));
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(headers.value.Get("X-Kob-Storage-Class"), "COLD");
}

TEST(ObjectList, OrdersByPartNumberMovingWholeEntries) {
  ObjectList list;
  for (int n : {10, 2, 7, 1}) {
    Object o;
    o.ETag = "e" + std::to_string(n);
    o.PartNumber = n;
    list.items.push_back(o);
  }
  EXPECT_EQ(list.Len(), 4u);
  // items[1] has part 2 and items[0] has part 10, so Less(1, 0) is true.
  EXPECT_TRUE(list.Less(1, 0));
  // Swap exchanges whole entries, so "e1" moves together with part number 1.
  list.Swap(0, 3);
  EXPECT_EQ(list.items[0].ETag, "e1");
  list.Sort();
  std::vector<std::string> tags;
  // Writing each entry as "number:tag" shows that tags stay with their numbers after sorting.
  for (const auto& o : list.items) tags.push_back(std::to_string(o.PartNumber) + ":" + o.ETag);
  EXPECT_EQ(tags, (std::vector<std::string>{"1:e1", "2:e2", "7:e7", "10:e10"}));
}

TEST(UnmarshalXML, ListPartsReadsItsElementsInAnyOrder) {
  ObjectListPartsResult r;
  // The body has an XML declaration, elements in mixed order and an unknown <Unknown/> element.
  // Parts are kept in document order (2, then 1), and &quot; is decoded into '"'.
  Error err = UnmarshalXML(
      "<?xml version='1.0'?><ListPartsResult><IsTruncated>true</IsTruncated>"
      "<Part><PartNumber>2</PartNumber><ETag>\"b\"</ETag><Size>5</Size><Unknown/></Part>"
      "<Encoding-type>url</Encoding-type><Bucket>bk-1</Bucket><Key>%2Fa</Key><UploadId>u1</UploadId>"
      "<Initiator><ID>i</ID><DisplayName>d</DisplayName></Initiator><Owner><uin>9</uin></Owner>"
      "<NextPartNumberMarker>2</NextPartNumberMarker><MaxParts>1000</MaxParts>"
      "<Part><PartNumber>1</PartNumber><ETag>&quot;a&quot;</ETag></Part></ListPartsResult>",
      &r);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(r.Bucket, "bk-1");
  EXPECT_EQ(r.EncodingType, "url");
  EXPECT_EQ(r.Key, "%2Fa");
  EXPECT_EQ(r.UploadID, "u1");
  EXPECT_TRUE(r.IsTruncated);
  EXPECT_EQ(r.NextPartNumberMarker, "2");
  EXPECT_EQ(r.MaxParts, "1000");
  ASSERT_NE(r.Initiator, nullptr);
  // The Initiator has only its ID and DisplayName set; its uin stays empty.
  EXPECT_EQ(*r.Initiator, (Owner{"", "i", "d"}));
  ASSERT_NE(r.Owner, nullptr);
  EXPECT_EQ(r.Owner->UIN, "9");
  ASSERT_EQ(r.Parts.size(), 2u);
  EXPECT_EQ(r.Parts[0].PartNumber, 2);
  EXPECT_EQ(r.Parts[0].ETag, "\"b\"");
  EXPECT_EQ(r.Parts[0].Size, 5);
  EXPECT_EQ(r.Parts[1].ETag, "\"a\"");
}

TEST(UnmarshalXML, TheTwoListingsSpellTheEncodingElementDifferently) {
  ObjectListPartsResult parts;
  // The parts result ignores the capital-T spelling "Encoding-Type", so its EncodingType stays
  // empty.
  ASSERT_TRUE(UnmarshalXML("<ListPartsResult><Encoding-Type>url</Encoding-Type></ListPartsResult>", &parts).ok());
  EXPECT_EQ(parts.EncodingType, "");
  EXPECT_TRUE(parts.Parts.empty());

  ObjectListUploadsResult uploads;
  ASSERT_TRUE(UnmarshalXML("<ListMultipartUploadsResult><Encoding-type>x</Encoding-type>"
                           "<Encoding-Type>url</Encoding-Type><Prefix>p</Prefix>"
                           "<Upload><Key>k1</Key><UploadId>u1</UploadId><Initiated>t</Initiated></Upload>"
                           "<Upload><Key>k2</Key><UploadId>u2</UploadId></Upload>"
                           "<CommonPrefixes><Prefix>c1/</Prefix></CommonPrefixes>"
                           "<CommonPrefixes><Prefix>c2/</Prefix></CommonPrefixes>"
                           "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>",
                           &uploads)
                  .ok());
  // In the uploads listing the value comes out as the capital-T element's "url", not the
  // lower-case "x".
  EXPECT_EQ(uploads.EncodingType, "url");
  EXPECT_EQ(uploads.Prefix, "p");
  ASSERT_EQ(uploads.Upload.size(), 2u);
  EXPECT_EQ(uploads.Upload[0].Key, "k1");
  EXPECT_EQ(uploads.Upload[0].Initiated, "t");
  EXPECT_EQ(uploads.Upload[1].UploadID, "u2");
  // Repeated CommonPrefixes elements are collected in document order.
  EXPECT_EQ(uploads.CommonPrefixes, (std::vector<std::string>{"c1/", "c2/"}));
  EXPECT_FALSE(uploads.IsTruncated);
}

TEST(UnmarshalXML, TellsEmptyWrongRootAndMalformedBodiesApart) {
  InitiateMultipartUploadResult r;
  // An empty or whitespace-only body gives ErrEOF, which keeps it apart from the two error kinds
  // below.
  EXPECT_TRUE(UnmarshalXML("", &r).Is(ErrEOF()));
  EXPECT_TRUE(UnmarshalXML("  \n", &r).Is(ErrEOF()));

  Error wrong = UnmarshalXML("<Error><Code>NoSuchUpload</Code></Error>", &r);
  // A well-formed body with the wrong root is a plain error whose message names both roots, not an
  // XMLSyntaxError.
  EXPECT_EQ(wrong.message(), "expected element type <InitiateMultipartUploadResult> but have <Error>");
  EXPECT_EQ(wrong.As<XMLSyntaxError>(), nullptr);

  Error bad = UnmarshalXML("<InitiateMultipartUploadResult>\n<Bucket>b-1</Bucket>\n<Key>k</Wrong>", &r);
  ASSERT_NE(bad.As<XMLSyntaxError>(), nullptr);
  EXPECT_EQ(bad.message().rfind("XML syntax error on line 3", 0), 0u) << bad.message();
  // What was read before the fault stays.
  EXPECT_EQ(r.Bucket, "b-1");
}

// The pattern parser fills Bucket, Key and UploadID in that order and stops at the first field
// that fails. Fields read earlier keep their values, which is why "no key" still has its bucket.
// Only the first match counts, so the second <Key> is ignored. Any failure gives "Unmarshal
// failed, " followed by the body.
TEST(UnmarshalInitMultiUploadResult, TakesTheFirstMatchOfEachPattern) {
  struct Case {
    const char* name;
    std::string body;
    InitiateMultipartUploadResult want;
    bool ok;
  };
  // clang-format off
  const Case cases[] = {
      {"all three", "<R><Bucket>logs-1250000000</Bucket><Key>/a/b</Key><UploadId>abc123</UploadId><Key>2</Key>",
       {"logs-1250000000", "/a/b", "abc123"}, true},
      {"upper-case upload id", "<Bucket>logs-12</Bucket><Key>k</Key><UploadId>ABC</UploadId>",
       {"logs-12", "k", ""}, false},
      {"upload id with a dash", "<Bucket>logs-12</Bucket><Key>k</Key><UploadId>a-b</UploadId>",
       {"logs-12", "k", ""}, false},
      {"bucket without account id", "<Bucket>logs</Bucket><Key>k</Key><UploadId>abc</UploadId>",
       {"", "", ""}, false},
      {"no key", "<Bucket>logs-12</Bucket><UploadId>abc</UploadId>", {"logs-12", "", ""}, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitiateMultipartUploadResult r;
    Error err = UnmarshalInitMultiUploadResult(c.body, &r);
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.message(), "Unmarshal failed, " + c.body);
    }
    EXPECT_EQ(r.Bucket, c.want.Bucket);
    EXPECT_EQ(r.Key, c.want.Key);
    EXPECT_EQ(r.UploadID, c.want.UploadID);
  }
}

// Location, Bucket, Key and ETag are read in that order. The error names the first one that fails,
// followed by the body, and earlier fields stay set. The ETag must sit between &quot; entities and
// comes back with literal quotation marks. Because only patterns are used, the trailing "<broken"
// does no harm.
TEST(UnmarshalCompleteMultiUploadResult, QuotesTheETagAndNamesTheFirstMissingElement) {
  struct Case {
    const char* name;
    std::string body;
    std::string message_prefix;  // "" for success
    CompleteMultipartUploadResult want;
  };
  const std::string full =
      "<Location>http://x/a</Location><Bucket>logs-12</Bucket><Key>/a</Key><ETag>&quot;abc-2&quot;</ETag>";
  // clang-format off
  const Case cases[] = {
      {"all present", full + "<broken", "", {"http://x/a", "logs-12", "/a", "\"abc-2\""}},
      {"no location", "<Bucket>logs-12</Bucket>", "Unmarshal Location failed, ", {}},
      {"bad bucket", "<Location>l</Location><Bucket>LOGS</Bucket>", "Unmarshal Bucket failed, ", {"l", "", "", ""}},
      {"no key", "<Location>l</Location><Bucket>b-1</Bucket>", "Unmarshal Key failed, ", {"l", "b-1", "", ""}},
      {"etag without entities", "<Location>l</Location><Bucket>b-1</Bucket><Key>k</Key><ETag>\"e\"</ETag>",
       "Unmarshal Etag failed, ", {"l", "b-1", "k", ""}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompleteMultipartUploadResult r;
    Error err = UnmarshalCompleteMultiUploadResult(c.body, &r);
    if (c.message_prefix.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.message_prefix + c.body);
    }
    EXPECT_EQ(r.Location, c.want.Location);
    EXPECT_EQ(r.Bucket, c.want.Bucket);
    EXPECT_EQ(r.Key, c.want.Key);
    EXPECT_EQ(r.ETag, c.want.ETag);
  }
}

TEST(deliverInitOptions, CarriesOnlyStoreHeaders) {
  // A null options pointer gives success with a null header.
  auto none = deliverInitOptions(nullptr);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.value, nullptr);

  InitiateMultipartUploadOptions opt;
  opt.ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>();
  opt.ObjectPutHeaderOptions->ContentType = "application/octet-stream";
  // ContentType is not a store header, so the result is non-null but empty.
  auto only_type = deliverInitOptions(&opt);
  ASSERT_TRUE(only_type.ok());
  ASSERT_NE(only_type.value, nullptr);
  EXPECT_TRUE(only_type.value->empty());

  opt.ObjectPutHeaderOptions->XKobStorageClass = "COLD";
  opt.ObjectPutHeaderOptions->XKobMetaXXX = std::make_shared<Header>();
  opt.ObjectPutHeaderOptions->XKobMetaXXX->Add("x-kob-meta-who", "a");
  opt.ObjectPutHeaderOptions->XKobMetaXXX->Add("x-kob-meta-who", "b");
  opt.ACLHeaderOptions = std::make_shared<ACLHeaderOptions>();
  opt.ACLHeaderOptions->XKobACL = "private";
  auto carried = deliverInitOptions(&opt);
  ASSERT_TRUE(carried.ok());
  // Header names come out canonical ("x-kob-meta-who" becomes "X-Kob-Meta-Who"), and both meta
  // values are kept in order.
  const Header::Map want = {
      {"X-Kob-Acl", {"private"}},
      {"X-Kob-Meta-Who", {"a", "b"}},
      {"X-Kob-Storage-Class", {"COLD"}},
  };
  EXPECT_EQ(carried.value->map(), want);
}

TEST(CloneObjectUploadPartOptions, CopiesEveryFieldAndTheHeaderMapDeeply) {
  ObjectUploadPartOptions orig;
  orig.ContentLength = 9;
  orig.XKobTrafficLimit = 100;
  orig.XKobSSECustomerKey = "k";
  orig.XOptionHeader = std::make_shared<Header>();
  orig.XOptionHeader->Add("X-A", "1");
  ObjectUploadPartOptions copy = CloneObjectUploadPartOptions(&orig);
  EXPECT_EQ(copy.ContentLength, 9);
  EXPECT_EQ(copy.XKobTrafficLimit, 100);
  EXPECT_EQ(copy.XKobSSECustomerKey, "k");
  // Adding to the copy's header and changing its length leave the original untouched, which shows
  // the header map was copied deeply.
  copy.XOptionHeader->Add("X-A", "2");
  copy.ContentLength = 1;
  EXPECT_EQ(orig.XOptionHeader->Values("X-A"), std::vector<std::string>{"1"});
  EXPECT_EQ(orig.ContentLength, 9);
  // A null source gives a copy with a null header.
  EXPECT_EQ(CloneObjectUploadPartOptions(nullptr).XOptionHeader, nullptr);
}

}  // namespace
}  // namespace shiftpost::kob
