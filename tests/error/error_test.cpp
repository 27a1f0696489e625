/*
 * Checks how an error turns into printed text and a process exit code, and how Result passes
 * errors up through calls. fmt() puts the kind's prefix before the text, while message() gives the
 * text alone.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvel {
namespace {

// One error with the full text and exit code expected of it. Six of the kinds below share exit
// code 1, so the code alone does not tell them apart.
struct KindCase {
  Error error;
  std::string text;
  int exit;
};

TEST(Error, TextAndExitCodeByKind) {
  const KindCase cases[] = {
      {Error::NotImplemented("session open"),
       "session open is not implemented yet: this build of korvel is interface-only (the approved contract is in "
       "docs/contract.md)",
       70},
      {Error::GateFailed("M"), "gate failed: M", 1},
      {Error::InvalidInput("M"), "invalid input: M", 2},
      {Error::SyncConflict("M"), "sync conflict: M", 3},
      {Error::RequiredCheckFailed("M"), "required check failed: M", 1},
      {Error::ChecksUnsettled("M"), "checks unsettled: M", 1},
      {Error::PushRejected("M"), "push rejected: M", 1},
      {Error::HostPrerequisiteMissing("M"), "host prerequisite missing: M", 1},
      {Error::PushedMergePathUnverified("M"), "pushed, merge path unverified: M", 1},
      {Error::PublicationCancelled("M"), "publication cancelled: M", 75},
      {Error::PoolExhausted("M"), "pool exhausted: M", 4},
      {Error::InvalidInputNaming("nothing holds b", "b"), "invalid input: nothing holds b", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.fmt(), c.text);
    EXPECT_EQ(c.error.exit_code(), c.exit) << c.text;
  }
}

TEST(Error, NamingFormKeepsNameButDoesNotPrintIt) {
  Error e = Error::InvalidInputNaming("msg", "feature/x");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  // Must hold before name() is dereferenced on the next line.
  ASSERT_TRUE(e.is_naming());
  EXPECT_EQ(*e.name(), "feature/x");
  EXPECT_EQ(e.fmt().find("feature/x"), std::string::npos);
}

TEST(Error, IoErrorMessage) {
  // Mind the argument order: this helper takes the path first and then the verb, while
  // io_error_errno below takes the verb first.
  Error e = error::io_error_owned("/p/q", "create", "D");
  EXPECT_EQ(e.fmt(), "invalid input: cannot create /p/q: D");
  Error e2 = error::io_error_errno("read", "/x", ENOENT);
  EXPECT_EQ(e2.message(), "cannot read /x: No such file or directory (os error 2)");
}

Result<int> half(int v) {
  if (v % 2) return Error::InvalidInput("odd");
  return v / 2;
}

// Each KORVEL_TRY_ASSIGN either unwraps the value or returns the error from quarter at once.
Result<int> quarter(int v) {
  KORVEL_TRY_ASSIGN(int h, half(v));
  KORVEL_TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(Result, PropagatesErrors) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and the second half() refuses 3 as odd, so the error comes from the inner call
  // unchanged.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
}

}  // namespace
}  // namespace korvel
