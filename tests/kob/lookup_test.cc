// Host lookup without the C library's name services: address literals stay
// as they are, names come from /etc/hosts (every host names localhost),
// and an ended context stops a lookup before it asks anything.
#include "kob/lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace shiftpost::kob {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

TEST(LookupHostTest, AddressLiteralsResolveToThemselves) {
  for (const char* ip : {"127.0.0.1", "10.1.2.3", "::1", "fe80::1"}) {
    auto r = LookupHost(Context::Background(), ip);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_THAT(r.value, ElementsAre(ip));
  }
}

TEST(LookupHostTest, NamesComeFromTheHostsFile) {
  auto r = LookupHost(Context::Background(), "localhost");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_THAT(r.value, Contains("127.0.0.1"));
}

TEST(LookupHostTest, EndedContextEndsTheLookup) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = LookupHost(ctx, "no-such-host.invalid");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "lookup no-such-host.invalid: " + ctx.Err().message());
}

}  // namespace
}  // namespace shiftpost::kob
