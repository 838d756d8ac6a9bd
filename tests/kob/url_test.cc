// URLs: parsing and printing that keep a key's escaping, reference
// resolution against a bucket URL, and form escaping.
#include "kob/url.h"

#include <gtest/gtest.h>

namespace shiftpost::kob {
namespace {

TEST(UrlTest, ResolveKeepsEscapingAndQuery) {
  // The base has no path, so each reference supplies the whole path and query. The expected values
  // show that String and RequestURI keep a key's escapes (%2F, %20) while Path holds the decoded
  // form. They also show dot segments removed, and that an empty reference gives the base, whose
  // RequestURI is "/".
  Url base = Url::Parse("https://b-1.kob.r.kobcloud.example").value;
  struct Case {
    const char* ref;
    const char* url;
    const char* path;
    const char* request_uri;
  } cases[] = {
      {"/%2Fa%2Fb", "https://b-1.kob.r.kobcloud.example/%2Fa%2Fb", "//a/b", "/%2Fa%2Fb"},
      {"/k?uploads", "https://b-1.kob.r.kobcloud.example/k?uploads", "/k", "/k?uploads"},
      {"/?uploads&prefix=x", "https://b-1.kob.r.kobcloud.example/?uploads&prefix=x", "/", "/?uploads&prefix=x"},
      {"/a%20b?partNumber=1&uploadId=U", "https://b-1.kob.r.kobcloud.example/a%20b?partNumber=1&uploadId=U", "/a b",
       "/a%20b?partNumber=1&uploadId=U"},
      {"/a/./b/../c", "https://b-1.kob.r.kobcloud.example/a/c", "/a/c", "/a/c"},
      {"", "https://b-1.kob.r.kobcloud.example", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto ref = Url::Parse(c.ref);
    ASSERT_TRUE(ref.ok()) << ref.err.message();
    Url u = base.ResolveReference(ref.value);
    EXPECT_EQ(u.String(), c.url);
    EXPECT_EQ(u.Path(), c.path);
    EXPECT_EQ(u.RequestURI(), c.request_uri);
  }
}

TEST(UrlTest, HostParts) {
  struct Case {
    const char* url;
    const char* host;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"http://127.0.0.1:8080/x", "127.0.0.1:8080", "127.0.0.1", "8080"},
      {"https://b-1.kob.r.kobcloud.example", "b-1.kob.r.kobcloud.example", "b-1.kob.r.kobcloud.example", ""},
      {"http://[::1]:99/", "[::1]:99", "::1", "99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Url u = Url::Parse(c.url).value;
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.Hostname(), c.hostname);
    EXPECT_EQ(u.Port(), c.port);
  }
}

TEST(UrlTest, ParseErrors) {
  // The four inputs are a bad percent escape, a non-numeric port, a control character in the path,
  // and an empty scheme. Each must make Parse fail.
  for (const char* bad : {"http://h/%zz", "http://h:x/", "http://h/\n", "://nothing"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Url::Parse(bad).ok());
  }
}

TEST(UrlTest, FormEscaping) {
  // The form escaping turns space into '+', escapes '/' and '*', and leaves '~'.
  // decodeURIComponent turns '+' back into a space, while PathUnescape leaves '+' alone. Encode
  // sorts by key but keeps the order of values added under one key.
  EXPECT_EQ(QueryEscape("a b/c~*"), "a+b%2Fc~%2A");
  EXPECT_EQ(decodeURIComponent("a+b%2Fc").value, "a b/c");
  EXPECT_EQ(decodeURIComponent("%4").err.message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(PathUnescape("a+b").value, "a+b");
  Values v;
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("a", "1");
  EXPECT_EQ(v.Encode(), "a=x+y&a=1&b=2");
}

}  // namespace
}  // namespace shiftpost::kob
