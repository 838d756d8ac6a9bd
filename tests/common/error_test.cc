/*
 * Tests Error and Result. An Error is empty on success; a Result pairs a value with an Error.
 * Errors are built with New, Format, FromErrno or FromDetail and chained with Wrap. Is compares
 * identity down the cause chain, As searches the chain for a detail of a given type, and
 * errno_value reads an errno carried anywhere in the chain. The two small ErrorDetail subclasses
 * give As one type to find and one to miss.
 */
#include "common/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace shiftpost {
namespace {

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  std::string Message() const override { return fmt::format("code {}", code); }
  int code;
};

// OtherDetail is here only so that As<OtherDetail> can be shown to return nullptr on a chain that
// holds a CodeDetail.
struct OtherDetail : ErrorDetail {
  std::string Message() const override { return "other"; }
};

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(ok.cause().ok());
  EXPECT_EQ(ok.errno_value(), 0);
  EXPECT_EQ(ok.As<CodeDetail>(), nullptr);
}

TEST(ErrorTest, IsMatchesTheSameErrorNotAnEqualMessage) {
  // Two errors made from the same text are distinct. A copy keeps the identity of its source, so
  // Is matches by origin, not by message.
  const Error sentinel = Error::New("bucket invalid");
  const Error lookalike = Error::New("bucket invalid");
  const Error copy = sentinel;
  EXPECT_TRUE(sentinel.Is(sentinel));
  EXPECT_TRUE(copy.Is(sentinel));
  EXPECT_FALSE(lookalike.Is(sentinel));
  EXPECT_FALSE(sentinel.Is(lookalike));
}

TEST(ErrorTest, IsSeesThroughWrapButNotOutward) {
  const Error sentinel = Error::New("inner");
  // Is looks down the chain from the receiver. wrapped has sentinel two causes down, so it
  // matches, but sentinel has no cause leading back to wrapped.
  const Error wrapped = Error::Wrap("outer", Error::Wrap("middle", sentinel));
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(sentinel.Is(wrapped));
  EXPECT_TRUE(wrapped.cause().cause().Is(sentinel));
}

TEST(ErrorTest, SuccessIsNeverMatched) {
  // A success matches nothing, not even another success, so Is(Error()) cannot be used as a
  // success test.
  EXPECT_FALSE(Error().Is(Error()));
  EXPECT_FALSE(Error::New("x").Is(Error()));
  EXPECT_FALSE(Error().Is(Error::New("x")));
}

TEST(ErrorTest, WrapKeepsItsOwnMessage) {
  const Error cause = Error::New("disk full");
  const Error wrapped = Error::Wrap("failed to zip directory", cause);
  EXPECT_EQ(wrapped.message(), "failed to zip directory");
  EXPECT_EQ(wrapped.cause().message(), "disk full");
}

TEST(ErrorTest, AsFindsTheDetailThroughWrap) {
  auto detail = std::make_shared<CodeDetail>(404);
  const Error err = Error::FromDetail(detail);
  EXPECT_EQ(err.message(), "code 404");
  const Error wrapped = Error::Wrap("call failed", Error::Wrap("retry", err));
  ASSERT_NE(wrapped.As<CodeDetail>(), nullptr);
  // As returns the very object held by the shared_ptr, found two wraps down, not a copy of it.
  EXPECT_EQ(wrapped.As<CodeDetail>(), detail.get());
  EXPECT_EQ(wrapped.As<CodeDetail>()->code, 404);
  EXPECT_EQ(wrapped.As<OtherDetail>(), nullptr);
  EXPECT_EQ(Error::New("plain").As<CodeDetail>(), nullptr);
}

TEST(ErrorTest, AsFindsTheOutermostDetail) {
  const Error inner = Error::FromDetail(std::make_shared<CodeDetail>(1));
  const Error outer = Error::Wrap("x", Error::FromDetail(std::make_shared<CodeDetail>(2)));
  EXPECT_EQ(Error::Wrap("y", inner).As<CodeDetail>()->code, 1);
  EXPECT_EQ(outer.As<CodeDetail>()->code, 2);
}

TEST(ErrorTest, FromErrnoKeepsTheErrnoThroughWrap) {
  const Error err = Error::FromErrno("open", "/x/y", ENOENT);
  EXPECT_EQ(err.message(), "open /x/y: No such file or directory");
  EXPECT_EQ(err.errno_value(), ENOENT);
  EXPECT_TRUE(err.IsNotExist());

  const Error wrapped = Error::Wrap("failed to read cache", err);
  EXPECT_EQ(wrapped.errno_value(), ENOENT);
  EXPECT_TRUE(wrapped.IsNotExist());

  const Error denied = Error::FromErrno("read", EACCES);
  EXPECT_EQ(denied.message(), "read: Permission denied");
  EXPECT_EQ(denied.errno_value(), EACCES);
  EXPECT_FALSE(denied.IsNotExist());
  // An error with no errno anywhere in its chain reports 0.
  EXPECT_EQ(Error::New("no errno").errno_value(), 0);
}

TEST(ErrorTest, FormatsAsItsMessageOrNil) {
  // A success formats as "<nil>", and Format fills its placeholders the way fmt does.
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  EXPECT_EQ(fmt::format("err: {}", Error::Format("bad {} {}", "x", 2)), "err: bad x 2");
  EXPECT_EQ(fmt::format("{}", Error::Wrap("outer", Error::New("inner"))), "outer");
}

// Result is built from what a function has at hand: `return err;`,
// `return value;`, or both.
TEST(ErrorTest, ResultFromAValueAnErrorOrBoth) {
  auto parse = [](bool fail) -> Result<std::string> {
    // Both an Error and a plain value convert implicitly into a Result. On the error path the
    // value stays default-constructed, here an empty string.
    if (fail) return Error::New("bad input");
    return std::string("parsed");
  };
  Result<std::string> good = parse(false);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value, "parsed");
  Result<std::string> bad = parse(true);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.value, "");
  EXPECT_EQ(bad.err.message(), "bad input");

  const Error eof = Error::New("EOF");
  // Both fields can be set at once, for example a count of 7 read before an EOF.
  Result<size_t> partial{7, eof};
  EXPECT_EQ(partial.value, 7u);
  EXPECT_TRUE(partial.err.Is(eof));

  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  auto derived = std::make_shared<Derived>();
  // A shared_ptr<Derived> converts into Result<shared_ptr<Base>> and still points at the same
  // object.
  auto upcast = [&]() -> Result<std::shared_ptr<Base>> { return derived; };
  EXPECT_EQ(upcast().value.get(), derived.get());

  // Structured bindings unpack the value first and the err second.
  auto [value, err] = parse(false);
  EXPECT_EQ(value, "parsed");
  EXPECT_TRUE(err.ok());
}

// Error and Result must be looked at; IgnoreError is the one spelled-out way
// to drop them (dropping one any other way does not compile, see
// dropped_error.cc.in).
TEST(ErrorTest, IgnoreErrorDropsOnPurpose) {
  int calls = 0;
  auto fail = [&]() -> Error {
    ++calls;
    return Error::New("best effort");
  };
  auto fetch = [&]() -> Result<int> {
    ++calls;
    return 1;
  };
  // IgnoreError works on both Error and Result. The count of 2 shows that both calls actually ran.
  fail().IgnoreError();
  fetch().IgnoreError();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace shiftpost
