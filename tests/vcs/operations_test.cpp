#include <gtest/gtest.h>

#include "app/handler_context.hpp"
#include "vcs_fixture.hpp"
#include "workspace/session_store.hpp"

namespace korvel::vcs {
namespace {

using vcs_test::SessionFixture;
using vcs_test::write_file;

TEST(PreserveOperation, ReadsTheRecordByTokenAndRunsTheStep) {
  SessionFixture s;
  ASSERT_TRUE(workspace::create_session_record(s.record).ok());
  write_file(s.clone / "w.txt", "w\n");
  app::ProgramOperations ops;
  auto r = ops.preserve_session_work(s.record.token, true);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_TRUE(r->carries_incomplete_step);
  ASSERT_TRUE(r->commit);
  EXPECT_EQ(SessionFixture::rev(s.repo.work, "refs/heads/feature/x"), *r->commit);
  EXPECT_NE(s.journal().find("\"provenance\":\"incomplete-step\""), std::string::npos);

  auto missing = ops.preserve_session_work("s-ffffffffffff", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(std::filesystem::exists(s.home.path() / "streams" / "s-ffffffffffff.ndjson"));
}

}  // namespace
}  // namespace korvel::vcs
