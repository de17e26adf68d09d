/*
 * Checks that Status and Result tell success from failure by their own state, and hand back the
 * value or the error's message and code they were given.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace payload {
namespace {

Status FailWhen(bool fail) {
  if (fail) return Error{"cannot read a: Input/output error", EIO};
  return {};
}

TEST(StatusTest, DefaultIsOk) {
  Status status;
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(static_cast<bool>(status));
  EXPECT_TRUE(FailWhen(false).ok());
}

TEST(StatusTest, FailureKeepsMessageAndErrno) {
  Status status = FailWhen(true);
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(static_cast<bool>(status));
  EXPECT_EQ(status.error().message, "cannot read a: Input/output error");
  EXPECT_EQ(status.error().code, EIO);
}

TEST(StatusTest, FailureWithoutErrnoIsStillAFailure) {
  // Code 0 means no errno, so ok() has to rest on the separate failed_ flag.
  Status status = Error{"bad manifest", 0};
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, 0);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<std::string> value = std::string("x");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "x");
  Result<std::string> failed = Error{"gone", ENOENT};
  // Stops the test here, since error() on a Result holding a value throws std::bad_variant_access.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ENOENT);
}

}  // namespace
}  // namespace payload
