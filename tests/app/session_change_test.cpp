// The session road of the review verbs: a token's state, its identity's host and the change
// request its branch has open, with a stand-in for the operations interface.

#include <gtest/gtest.h>

#include "publish/session_publication.hpp"
#include "app/handlers.hpp"
#include "app/session_change_context.hpp"
#include "support/review_world.hpp"

namespace korvel::app {
namespace {

class StateOnly final : public Operations {
 public:
  Result<SessionView> state = Error::InvalidInput("no such session");

  Result<SessionView> session_state(const std::string&) const override { return state; }
  Result<ResolvedRepository> resolve_repository(const std::string&) const override { return no(); }
  Result<SessionAnswer> open_session(const cli::SessionOpenArgs&) const override { return no(); }
  Result<SessionAnswer> adopt_session(const std::string&) const override { return no(); }
  Result<SessionAnswer> close_session(const std::string&) const override { return no(); }
  Result<PreservedWork> preserve_session_work(const std::string&, bool) const override { return no(); }
  Result<PublicationOutcome> publish(const std::string&, const PublicationOptions&, const HostFactory&) const override {
    return no();
  }
  Result<PublicationOutcome> publish_with_hook(const std::string&, const PublicationOptions&, const HostFactory&,
                                               const PublishHook&) const override {
    return no();
  }
  Result<RecoverableReport> recoverable(std::optional<std::string>) const override { return no(); }
  Result<RecoverableReport> recoverable_all(std::optional<std::string>) const override { return no(); }
  Result<RecoverableReport> recoverable_for(std::optional<std::string>, const RecoverableSelection&) const override {
    return no();
  }
  Result<RecoverableReport> recoverable_for_all(std::optional<std::string>, const RecoverableSelection&) const override {
    return no();
  }

 private:
  static Error no() { return Error::NotImplemented("this stand-in"); }
};

class SessionChange : public test_support::ReviewWorld {
 protected:
  void SetUp() override {
    ReviewWorld::SetUp();
    SessionView view;
    view.session = SessionAnswer{"s-0123456789ab", home.path() / "wt", "topic", "main", {}};
    view.identity = "github.com/octo/demo";
    ops.state = view;
  }
  StateOnly ops;
  ProgramHostFactory hosts;
  CommandContext context{ops, hosts};
};

TEST_F(SessionChange, CommentsOfTheSessionsOpenChangeRequestAreRecordedOnItsStream) {
  pull_with({}, {test_support::review_comment("IC", 500, "mona", "hello")});
  testing::internal::CaptureStdout();
  auto r = change_comments(cli::ChangeCommentsArgs{"s-0123456789ab", std::nullopt, false}, context);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(out.rfind("change request: " + url + "\ncomments: 1\n", 0), 0u) << out;
  const std::string stream = test_support::read_file(home.path() / "streams" / "s-0123456789ab.ndjson");
  EXPECT_NE(stream.find("\"review-comments-read\""), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"identity\":\"github.com/octo/demo\""), std::string::npos) << stream;
}

TEST_F(SessionChange, NoOpenChangeRequestAndIdentitiesWithoutAHost) {
  pull_with({});
  gh.hosted("octo/demo").set("pulls", records::Value::array());
  gh.save();
  auto built = session_change_context(context, "s-0123456789ab");
  ASSERT_TRUE(built.ok()) << built.error().fmt();
  EXPECT_EQ(built->base, "main");
  // A session that can publish is advised to.
  std::filesystem::create_directories(built->state.session.worktree);
  auto none = session_open_change_request(*built);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "session s-0123456789ab has no open change request from topic into main on the host, so there is nothing "
            "to act on. Nothing here opens one: publish the session first — `korvel publish s-0123456789ab --draft` "
            "opens it as a draft the session holds while its work is still being made");

  EXPECT_EQ(remote_host_slug("gitlab.com/o/n").error().kind(), ErrorKind::NotImplemented);
  EXPECT_EQ(remote_host_slug("/srv/repo").error().message(),
            "identity \"/srv/repo\" is not a hosted repository, so it cannot publish a change request; a local identity "
            "publishes with local-direct");
  EXPECT_EQ(*remote_host_slug("github.com/octo/demo"), "octo/demo");
}

}  // namespace
}  // namespace korvel::app
