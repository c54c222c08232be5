/*
 * Checks that errors compare by identity, not by text. Is and == follow the value made by
 * Error::New through copies and Wrap, while a new error with the same text differs. A default
 * Error means success, and Result<T> holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kivora {
namespace {

const Error kKnown = Error::New("test: bilinen");

TEST(Error, IdentityNotText) {
  Error same_text = Error::New("test: bilinen");
  EXPECT_TRUE(Error(kKnown).Is(kKnown));
  EXPECT_FALSE(same_text.Is(kKnown));
  EXPECT_FALSE(same_text == kKnown);
  Error copy = kKnown;
  EXPECT_TRUE(copy == kKnown);
}

TEST(Error, WrapKeepsIdentityAndChangesText) {
  Error wrapped = Error::Wrap(kKnown, "dış: " + kKnown.Text());
  EXPECT_TRUE(wrapped.Is(kKnown));
  EXPECT_EQ(wrapped.Text(), "dış: test: bilinen");
  Error twice = Error::Wrap(wrapped, "en dış");
  EXPECT_TRUE(twice.Is(kKnown));
  // Is looks from a wrapper inward only, so the inner error does not match the error that wraps
  // it.
  EXPECT_FALSE(kKnown.Is(twice));
}

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  // An empty error matches another empty error but no real one.
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(kKnown.Is(Error()));
}

TEST(Result, ValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  Result<int> e = kKnown;
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(kKnown));
  // A result made from an empty error still reports failure, never a value.
  Result<int> odd = Error();
  EXPECT_FALSE(odd.ok());
  EXPECT_FALSE(odd.error().ok());
}

}  // namespace
}  // namespace kivora
