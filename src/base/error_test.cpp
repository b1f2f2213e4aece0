/*
 * Checks that a default Error is empty, that errorf and wrap join text while every inner node
 * stays reachable through is(), and that errors with equal text remain distinct.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ovra {
namespace {

const Error ErrSentinel = Error::New("sentinel");

TEST(Error, NoneIsFalseAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.is(ErrSentinel));
}

TEST(Error, WrappingJoinsTextAndKeepsCauseThroughLayers) {
  // errorf finds ErrSentinel among its arguments, so inner wraps it and reads "sentinel: --nope".
  Error inner = errorf("{}: --{}", ErrSentinel, "nope");
  Error outer = wrap("error parsing flags", inner);
  Error outer2 = wrap("run", outer);
  EXPECT_EQ(outer2.message(), "run: error parsing flags: sentinel: --nope");
  EXPECT_TRUE(isError(outer2, ErrSentinel));
  EXPECT_TRUE(isError(outer2, inner));
  EXPECT_EQ(outer2.cause().cause(), inner);
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error lookalike = Error::New("sentinel");
  EXPECT_FALSE(isError(wrap("x", lookalike), ErrSentinel));
  EXPECT_FALSE(isError(newError("{} {}", "a", 1), ErrSentinel));
}

TEST(Error, OsErrorLowercasesReason) {
  EXPECT_EQ(osError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
}

}  // namespace
}  // namespace ovra
