// The session open and adopt handlers against a recording double of the operations, and the
// session answer's JSON.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "publish/session_publication.hpp"
#include "app/handler_context.hpp"
#include "app/handlers.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::app {
namespace {

using test_support::TempDir;

class FakeOperations final : public Operations {
 public:
  mutable std::vector<std::string> calls;
  mutable std::optional<cli::SessionOpenArgs> opened_with;
  Result<SessionAnswer> open_answer = SessionAnswer{"s-0123456789ab", "/w/wt", "korvel/s-0123456789ab", "main", {}};
  Result<SessionAnswer> adopt_answer = SessionAnswer{"s-0123456789ab", "/w/wt", "feature", "main", {}};
  Result<SessionView> state_answer = SessionView{};

  Result<ResolvedRepository> resolve_repository(const std::string&) const override { return fail(); }
  Result<SessionAnswer> open_session(const cli::SessionOpenArgs& request) const override {
    calls.push_back("open");
    opened_with = request;
    return open_answer;
  }
  Result<SessionAnswer> adopt_session(const std::string& token) const override {
    calls.push_back("adopt " + token);
    return adopt_answer;
  }
  Result<SessionView> session_state(const std::string& token) const override {
    calls.push_back("state " + token);
    return state_answer;
  }
  Result<SessionAnswer> close_session(const std::string&) const override { return fail(); }
  Result<PreservedWork> preserve_session_work(const std::string&, bool) const override { return fail(); }
  Result<PublicationOutcome> publish(const std::string&, const PublicationOptions&,
                                     const HostFactory&) const override {
    return fail();
  }
  Result<PublicationOutcome> publish_with_hook(const std::string&, const PublicationOptions&,
                                               const HostFactory&, const PublishHook&) const override {
    return fail();
  }
  Result<RecoverableReport> recoverable(std::optional<std::string>) const override { return fail(); }
  Result<RecoverableReport> recoverable_all(std::optional<std::string>) const override { return fail(); }
  Result<RecoverableReport> recoverable_for(std::optional<std::string>, const RecoverableSelection&) const override {
    return fail();
  }
  Result<RecoverableReport> recoverable_for_all(std::optional<std::string>,
                                                const RecoverableSelection&) const override {
    return fail();
  }

 private:
  static Error fail() { return Error::NotImplemented("not in this test"); }
};

struct Printed {
  HandlerResult result;
  std::string out;
  std::string err;
};

template <class F>
Printed capture(F&& handler) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  HandlerResult r = handler();
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {std::move(r), std::move(out), std::move(err)};
}

class SessionHandlers : public ::testing::Test {
 protected:
  TempDir home;
  test_support::ScopedEnv env_{"KORVEL_HOME", home.path().string()};
  FakeOperations ops;
};

TEST(SessionAnswerJson, WritesTheMembersInOrderAndTheConflictOnlyWhenThereIsOne) {
  SessionAnswer plain{"s-0123456789ab", "/home/u/.korvel/workspaces/x/runs/s-0123456789ab/worktree",
                      "korvel/s-0123456789ab", "main", {}};
  auto json = session_answer_json(plain);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\"token\":\"s-0123456789ab\",\"worktree\":\"/home/u/.korvel/workspaces/x/runs/s-0123456789ab/worktree\","
            "\"branch\":\"korvel/s-0123456789ab\",\"base\":\"main\"}");

  SessionAnswer conflicted = plain;
  conflicted.conflict = ConflictReport{{"a.txt", "dir/\"b\".txt"}, "1111111111111111111111111111111111111111",
                                       "2222222222222222222222222222222222222222"};
  json = session_answer_json(conflicted);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\"token\":\"s-0123456789ab\",\"worktree\":\"/home/u/.korvel/workspaces/x/runs/s-0123456789ab/worktree\","
            "\"branch\":\"korvel/s-0123456789ab\",\"base\":\"main\",\"conflict\":{\"paths\":[\"a.txt\","
            "\"dir/\\\"b\\\".txt\"],\"base_commit\":\"1111111111111111111111111111111111111111\",\"branch_tip\":"
            "\"2222222222222222222222222222222222222222\"}}");
}

TEST(SessionAnswerJson, AWorktreeThatIsNotTextCannotBeWritten) {
  SessionAnswer bad{"s-0123456789ab", std::string("/w/\xff/worktree"), "b", "main", {}};
  auto json = session_answer_json(bad);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().display(), "path contains invalid UTF-8 characters");
}

TEST_F(SessionHandlers, OpenPrintsTheAnswerAsOneCompactLine) {
  cli::SessionOpenArgs args;
  args.repo = "acme";
  args.label = {"team=core", "run=7"};
  args.refuse_conflicts = true;
  auto p = capture([&] { return session_open(args, ops); });
  ASSERT_TRUE(p.result.ok()) << p.result.error().fmt();
  EXPECT_EQ(*p.result, 0);
  EXPECT_EQ(p.out, "{\"token\":\"s-0123456789ab\",\"worktree\":\"/w/wt\",\"branch\":\"korvel/s-0123456789ab\","
                   "\"base\":\"main\"}\n");
  EXPECT_EQ(p.err, "");
  ASSERT_TRUE(ops.opened_with.has_value());
  EXPECT_EQ(*ops.opened_with, args);
}

TEST_F(SessionHandlers, OpenRefusesABadLabelBeforeAskingTheOperations) {
  for (std::vector<std::string> labels : {std::vector<std::string>{"novalue"}, {"k=1", "k=2"}}) {
    cli::SessionOpenArgs args;
    args.repo = "acme";
    args.label = labels;
    auto p = capture([&] { return session_open(args, ops); });
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(p.out, "");
  }
  EXPECT_TRUE(ops.calls.empty());
}

TEST_F(SessionHandlers, OpenFailsOnARegistryThisBuildCannotRead) {
  test_support::write_file(home / "registry.json", "{not json");
  cli::SessionOpenArgs args;
  args.repo = "acme";
  auto p = capture([&] { return session_open(args, ops); });
  ASSERT_FALSE(p.result.ok());
  EXPECT_NE(p.result.error().message().find("registry.json"), std::string::npos) << p.result.error().fmt();
  EXPECT_TRUE(ops.calls.empty());
  EXPECT_EQ(p.out, "");
}

TEST_F(SessionHandlers, OpenPassesTheOperationsErrorOnAndPrintsNothing) {
  ops.open_answer = Error::PoolExhausted("no session of x can be placed now");
  cli::SessionOpenArgs args;
  args.repo = "acme";
  auto p = capture([&] { return session_open(args, ops); });
  ASSERT_FALSE(p.result.ok());
  EXPECT_EQ(p.result.error().exit_code(), 4);
  EXPECT_EQ(p.out, "");
}

TEST_F(SessionHandlers, AdoptPrintsTheAnswerThenTheIncompleteStepNote) {
  SessionView view;
  view.carries_incomplete_step = true;
  ops.state_answer = view;
  auto p = capture([&] { return session_adopt("s-0123456789ab", ops); });
  ASSERT_TRUE(p.result.ok()) << p.result.error().fmt();
  EXPECT_EQ(*p.result, 0);
  EXPECT_EQ(p.out, "{\"token\":\"s-0123456789ab\",\"worktree\":\"/w/wt\",\"branch\":\"feature\",\"base\":\"main\"}\n");
  EXPECT_EQ(p.err,
            "korvel: this branch carries incomplete-step provenance, so it must pass its merge path through `korvel "
            "recover` before it may be published.\n");
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"adopt s-0123456789ab", "state s-0123456789ab"}));
}

TEST_F(SessionHandlers, AdoptWithoutAnIncompleteStepWritesNoNote) {
  auto p = capture([&] { return session_adopt("s-0123456789ab", ops); });
  ASSERT_TRUE(p.result.ok());
  EXPECT_EQ(p.err, "");
}

TEST_F(SessionHandlers, AdoptFailureAsksNothingMoreAndPrintsNothing) {
  ops.adopt_answer = Error::InvalidInput("\"s-x\" is occupied by another process");
  auto p = capture([&] { return session_adopt("s-x", ops); });
  ASSERT_FALSE(p.result.ok());
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"adopt s-x"}));
}

TEST_F(SessionHandlers, AStateFailureAfterTheAnswerStillFailsTheCommand) {
  ops.state_answer = Error::InvalidInput("cannot read the rules");
  auto p = capture([&] { return session_adopt("s-0123456789ab", ops); });
  ASSERT_FALSE(p.result.ok());
  EXPECT_EQ(p.result.error().message(), "cannot read the rules");
  EXPECT_EQ(p.out, "{\"token\":\"s-0123456789ab\",\"worktree\":\"/w/wt\",\"branch\":\"feature\",\"base\":\"main\"}\n");
}

}  // namespace
}  // namespace korvel::app
