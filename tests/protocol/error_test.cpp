/*
 * Checks that errors keep a chain of causes and that the QM_TRY macros pass them up through
 * functions returning Result.
 */
#include "protocol/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "protocol/result.hpp"

namespace qm {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure this returns the error at once, so the multiplication only ever sees a positive
  // number.
  QM_TRY_ASSIGN(int x, parse_positive(v));
  return 2 * x;
}

Result<void> check(int v) {
  // Drops the value and passes on only the error, which lets a Result<int> be used where
  // Result<void> is returned.
  QM_TRY(doubled(v));
  return {};
}

TEST(Error, ChainReadsOuterToInner) {
  // Adding context makes the new text the outermost message and the old error its cause.
  Error e = Error("peer closed during handshake").context("That code isn't right");
  EXPECT_EQ(e.text(), "That code isn't right: peer closed during handshake");
  EXPECT_EQ(e.message(), "That code isn't right");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.root().message(), "peer closed during handshake");
  EXPECT_EQ(Error::from_errno("reading", ENOENT).text(), "reading: No such file or directory");
}

TEST(Result, PropagatesAndWrapsErrors) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(-1).error().text(), "not positive");
  EXPECT_TRUE(check(3).has_value());
  EXPECT_EQ(check(0).context("checking").error().text(), "checking: not positive");
  EXPECT_EQ(doubled(0).value_or(7), 7);
}

}  // namespace
}  // namespace qm
