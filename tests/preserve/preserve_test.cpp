/*
 * Preserves a branch by pushing it to the origin of its checkout, and checks what is returned,
 * what reaches the origin and what is recorded. The fixture builds a real repository with a local
 * bare origin, registers it under a temporary home, and calls preserve_branch through a small
 * helper. Tests then compare the returned record or error with the origin's own refs and with the
 * ndjson stream read back from disk. The last test needs no repository: it builds the error for a
 * declined push directly.
 */
#include "preserve/preserve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../boundary/visibility_fakes.hpp"
#include "../git/git_env.hpp"
#include "records/json.hpp"
#include "registry/identity_key.hpp"
#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_store.hpp"

namespace korvel::preserve {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::read_file;
using test_support::git_line;

// A registered checkout with a local bare origin (its identity the origin's path, which names no
// hosted repository, so the boundary has nothing to check) and a branch feature/x one commit above main.
class Preserving : public ::testing::Test {
 protected:
  void SetUp() override {
    git_test::hermetic_process_env();
    env.set("KORVEL_HOME", home.path().string());
    // Symlinks are resolved up front because tests compare this path, and messages containing it,
    // character by character.
    work = fs::canonical(repo.work);
    git(work, {"push", "-q", "origin", "main"});
    git(work, {"fetch", "-q", "origin"});
    // set-head needs refs/remotes/origin/main to exist, so main is pushed and fetched first.
    git(work, {"remote", "set-head", "origin", "main"});
    git(work, {"checkout", "-q", "-b", "feature/x"});
    tip = repo.commit("x.txt", "x\n", "feat: x");
    // With main checked out again, feature/x has to be found by name and not as the current
    // branch. Its tip has not been pushed, so the origin does not have it yet.
    git(work, {"checkout", "-q", "main"});
    ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                  r.identities[identity] = registry::Identity{repo.origin.string(), "<no-op>"};
                  r.checkouts["work"] = registry::Checkout{work.string(), identity};
                  return ok();
                }).ok());
  }
  // Hands the Result back unchecked, so that tests of refusals can look at the error as well.
  Result<PreserveRecord> preserve(const std::string& branch) const {
    return preserve_branch(PreserveArgs{work.string(), branch, boundary::TermScope::all_private()},
                           boundary::test_fakes::no_host());
  }
  // The payloads of the branch-preserved events of a stream.
  std::vector<records::Value> preserved_events(const std::string& stream) const {
    std::vector<records::Value> out;
    fs::path file = home.path() / "streams" / (stream + ".ndjson");
    // A stream that was never created reads as no events, so an empty result does not show whether
    // the file exists.
    if (!fs::exists(file)) return out;
    std::string text = read_file(file);
    for (std::size_t at = 0; at < text.size();) {
      // A last line without a newline is still parsed: for "a\nb" the second search gives npos,
      // substr clamps the huge count to the end and yields "b", and the step below then moves to
      // text.size() and ends the loop.
      std::size_t nl = text.find('\n', at);
      auto v = records::parse_json(text.substr(at, nl - at));
      EXPECT_TRUE(v.ok());
      // Other kinds of event may share the stream and are passed over, so the sizes tests compare
      // count preserved branches only.
      if (v.ok() && v->find("kind")->as_string() == "branch-preserved") {
        EXPECT_EQ(v->find("phase")->as_string(), "development");
        EXPECT_EQ(v->find("labels")->find("identity")->as_string(), identity);
        out.push_back(*v->find("payload"));
      }
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  // remote goes in as raw JSON, so the caller passes an already quoted string or the bare word
  // null; the other values get their quotes here. Key order matters, because the result is
  // compared as text with the compact form of the event.
  std::string payload(const std::string& remote, const std::string& commit, const std::string& outcome) const {
    return R"({"branch":"feature/x","identity":")" + identity + R"(","remote":)" + remote + R"(,"commit":")" + commit +
           R"(","outcome":")" + outcome + R"("})";
  }

  test_support::ScopedEnv env;
  test_support::TempDir home{"korvel-home"};
  test_support::RepoFixture repo;
  fs::path work;
  std::string tip;
  // Initialized from repo.origin, so it has to stay declared after repo: members are initialized
  // in declaration order.
  const std::string identity = registry::parse_identity_key(repo.origin.string()).key;
};

TEST_F(Preserving, PushesOnceThenFindsItAlreadyOnOrigin) {
  auto first = preserve("feature/x");
  ASSERT_TRUE(first.ok()) << first.error().fmt();
  EXPECT_EQ(*first, (PreserveRecord{identity, "feature/x", work, repo.origin.string(), tip, PreserveOutcome::Pushed}));
  // Asks the bare origin itself, so the check does not rest on what the returned record claims.
  EXPECT_EQ(git_line(repo.origin, {"rev-parse", "refs/heads/feature/x"}), tip);

  auto again = preserve("feature/x");
  ASSERT_TRUE(again.ok()) << again.error().fmt();
  EXPECT_EQ(again->outcome, PreserveOutcome::AlreadyOnOrigin);

  // No session is on the branch in this test, so the stream is named after the branch, with the
  // slash turned into a hyphen. Both calls append to it, the second although it pushed nothing.
  auto events = preserved_events("preserve-feature-x");
  ASSERT_EQ(events.size(), 2u);
  // Encoding the path as JSON adds the quotes that payload leaves to its caller.
  const std::string remote = records::to_compact(records::Value(repo.origin.string()));
  EXPECT_EQ(records::to_compact(events[0]), payload(remote, tip, "pushed"));
  EXPECT_EQ(records::to_compact(events[1]), payload(remote, tip, "already-on-origin"));
}

// A missing origin is an outcome and not an error: the branch tip is still resolved and an event
// is still written, with a null remote.
TEST_F(Preserving, ACheckoutWithoutOriginPushesNothing) {
  git(work, {"remote", "remove", "origin"});
  auto r = preserve("feature/x");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->outcome, PreserveOutcome::NoRemote);
  EXPECT_EQ(r->remote, std::nullopt);
  EXPECT_EQ(r->commit, std::optional<std::string>(tip));
  auto events = preserved_events("preserve-feature-x");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(records::to_compact(events[0]), payload("null", tip, "no-remote"));
}

TEST_F(Preserving, AMovedOriginBranchIsReportedNeverForced) {
  // Someone else put another commit on origin's feature/x.
  git(work, {"checkout", "-q", "-b", "other", "main"});
  // Both this commit and feature/x grow from main and neither contains the other, so pushing
  // feature/x would not be a fast-forward.
  const std::string theirs = repo.commit("y.txt", "y\n", "feat: theirs");
  git(work, {"push", "-q", "origin", "other:refs/heads/feature/x"});
  git(work, {"checkout", "-q", "main"});

  auto r = preserve("feature/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::PushRejected);
  EXPECT_EQ(r.error().message(),
            repo.origin.string() + " declined branch feature/x of identity " + identity +
                ": [rejected] (non-fast-forward). Nothing was pushed and nothing was replaced — a preserving push is "
                "never forced, so a non-fast-forward is reported rather than resolved by discarding what the origin "
                "has. Reconcile the two in " +
                work.string() + ", then run `korvel preserve feature/x --repo " + work.string() + "`");
  // The origin must still hold the other commit, and a declined push leaves no event behind.
  EXPECT_EQ(git_line(repo.origin, {"rev-parse", "refs/heads/feature/x"}), theirs);
  EXPECT_TRUE(preserved_events("preserve-feature-x").empty());
}

// The first two names are malformed, with a leading hyphen and a double dot. The third is well
// formed but exists in no checkout, which gives a different message of the same error kind.
TEST_F(Preserving, InputRefusals) {
  struct Case {
    std::string branch;
    std::string start;
  } cases[] = {
      {"-x", "-x is not a valid branch name; `korvel recoverable` lists every preserved branch by name and the "
             "checkout it is in"},
      {"a..b", "a..b is not a valid branch name;"},
      {"nowhere", "branch \"nowhere\" is in none of the checkouts of identity \"" + identity + "\""},
  };
  for (const auto& c : cases) {
    auto r = preserve(c.branch);
    ASSERT_FALSE(r.ok()) << c.branch;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.branch;
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the message is free.
    EXPECT_EQ(r.error().message().rfind(c.start, 0), 0u) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(home.path() / "streams" / "preserve-nowhere.ndjson"));
}

// A session's stream is chosen by identity and branch together. The sessions here are closed and
// their worktrees do not exist, and they still count.
TEST_F(Preserving, AStreamOfASessionOnTheBranchIsTheOneUsed) {
  auto first_of = [&](const std::string& token, const std::string& branch) {
    workspace::Record record;
    record.token = token;
    record.identity = identity;
    record.branch = branch;
    record.base = "main";
    record.worktree = home.path() / "gone";
    record.clone = home.path() / "gone";
    record.run_root = home.path() / "gone-root";
    record.execution_checkout = work;
    record.publication_checkout = work;
    record.state = workspace::SessionState::Closed;
    auto stored = workspace::create_session_record(record);
    // ASSERT returns from the lambda only, so a failed store is reported but the test body carries
    // on.
    ASSERT_TRUE(stored.ok()) << stored.error().fmt();
  };
  first_of("s-aaaaaaaaaaaa", "feature/x");
  first_of("s-bbbbbbbbbbbb", "feature/x");
  first_of("s-cccccccccccc", "feature/other");
  auto s = open_preserve_stream(identity, "feature/x");
  ASSERT_TRUE(s.ok()) << s.error().fmt();
  // Two sessions match; the one used was both created first and sorts first by token.
  EXPECT_EQ(s->name, "s-aaaaaaaaaaaa");
  // The same branch under another identity matches no session and falls back to the name made from
  // the branch.
  EXPECT_EQ(open_preserve_stream("github.com/else/where", "feature/x")->name, "preserve-feature-x");
  auto spaced = open_preserve_stream(identity, "with space");
  ASSERT_TRUE(spaced.ok()) << spaced.error().fmt();
  // A branch name with a space is not copied into the stream name; a suffix of 12 characters
  // stands in for it, giving 9 + 12 = 21.
  EXPECT_EQ(spaced->name.size(), std::string("preserve-").size() + 12) << spaced->name;
  EXPECT_EQ(spaced->name.rfind("preserve-", 0), 0u);

  ASSERT_TRUE(preserve("feature/x").ok());
  EXPECT_EQ(preserved_events("s-aaaaaaaaaaaa").size(), 1u);
  EXPECT_TRUE(preserved_events("preserve-feature-x").empty());
}

TEST(DeclinedPush, QuotesTheCommandAndFallsBackToGitsLastLine) {
  git::PushRejected rejected{"To origin\n!\trefs/heads/b:refs/heads/b\t[rejected] (non-fast-forward)\nDone\n",
                             {"refs/heads/b"}, {}};
  // Has no line starting with "!", so the reason must come from the last line that is not blank,
  // with its surrounding spaces trimmed.
  git::PushRejected silent{"error: failed to push some refs to 'x'\n  remote: hook declined  \n\n", {}, {}};
  // Checkout and clone differ here, unlike in the fixture: the conflict is to be reconciled in the
  // clone, while the command names the checkout, quoted because of its space.
  Error with_reason = declined_push_error("github.com/o/n", "/work/my checkout", "/runs/clone", "b",
                                          "https://github.com/o/n.git", git::PushOutcome(rejected));
  EXPECT_EQ(with_reason.kind(), ErrorKind::PushRejected);
  const std::string reason = git::push_rejection_reason(git::PushOutcome(rejected)).value_or("none");
  EXPECT_EQ(with_reason.message(),
            "https://github.com/o/n.git declined branch b of identity github.com/o/n: " + reason +
                ". Nothing was pushed and nothing was replaced — a preserving push is never forced, so a "
                "non-fast-forward is reported rather than resolved by discarding what the origin has. Reconcile the "
                "two in /runs/clone, then run `korvel preserve b --repo '/work/my checkout'`");
  Error fallback = declined_push_error("github.com/o/n", "/w", "/w", "b", "o", git::PushOutcome(silent));
  EXPECT_EQ(fallback.message().rfind("o declined branch b of identity github.com/o/n: remote: hook declined. ", 0), 0u)
      << fallback.message();
}

}  // namespace
}  // namespace korvel::preserve
