// `korvel supersede` through the built program: what it records on the branch's stream, and
// what it refuses before reading any stream.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ids/ids.hpp"
#include "records/json.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "session_host.hpp"
#include "support/scoped_env.hpp"

namespace korvel::app {
namespace {

using test_support::CmdResult;

// Drives the built program's supersede command against a scratch host and checks both what it
// prints and what lands in the event streams. Tests issue commands through one helper, then read
// the stream back through the host, whose home directory and work checkout the helpers share. The
// stream's name is derived from the repository's identity, so a test must resolve that identity
// before it can look up events. Refusals are checked from the other side, by counting the streams
// that exist.
class SupersedeCommand : public ::testing::Test {
 protected:
  // Extra arguments go after the fixed ones, and the result comes back unasserted, so the same
  // helper serves runs that should succeed and runs that should be refused.
  CmdResult supersede(const std::string& branch, const std::string& by, const std::string& landing,
                      std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"supersede", branch, "--repo", host.work.string(), "--by", by, "--landing", landing};
    args.insert(args.end(), more.begin(), more.end());
    return host.korvel(args);
  }
  // Resolves in the test's own process, so KORVEL_HOME must point at the host's home while the
  // registry loads. A failed load or lookup gives an empty string, which callers must check before
  // building a stream name from it.
  std::string identity() const {
    test_support::ScopedEnv home("KORVEL_HOME", host.home.path().string());
    auto reg = registry::load();
    if (!reg.ok()) return {};
    auto repo = registry::resolve_repository(*reg, host.work.string());
    return repo.ok() ? repo->identity : std::string();
  }
  // A missing directory counts as zero; without that check the directory iterator would throw when
  // nothing has been recorded yet.
  std::size_t stream_count() const {
    const auto dir = host.home.path() / "streams";
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  test_support::SessionHost host;
};

TEST_F(SupersedeCommand, RecordsOnceAndAgainForAnotherLanding) {
  const std::string landing = "https://github.com/o/n/pull/12";
  CmdResult r = supersede("feature/old", "feature/new", landing, {"--label", "run=7", "--label", "agent=a"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "recorded: feature/old is superseded by feature/new, which landed at " + landing + "\n");
  const std::string key = identity();
  ASSERT_FALSE(key.empty());
  // The slash in the branch name becomes a dash: feature/old gives branch-feature-old- followed by
  // the short id.
  const std::string stream = "branch-feature-old-" + ids::short_id(key);
  auto e = host.events(stream);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].find("kind")->as_string(), "branch-superseded");
  // Comparing the compact text pins the order of the fields too. The labels were passed as run,
  // then agent, and are expected back as agent, then run.
  EXPECT_EQ(records::to_compact(*e[0].find("payload")),
            R"({"identity":")" + key +
                R"(","branch":"feature/old","superseded_by":"feature/new","landing":")" + landing +
                R"(","labels":{"agent":"a","run":"7"}})");
  EXPECT_EQ(e[0].find("labels")->find("identity")->as_string(), key);

  // The same supersession again, with other labels: nothing more is written, the same line.
  CmdResult again = supersede("feature/old", "feature/new", landing, {"--label", "run=8"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(host.events(stream).size(), 1u);

  // Another landing, or another superseding branch, is a new record.
  ASSERT_EQ(supersede("feature/old", "feature/new", "https://github.com/o/n/pull/13").exit_code, 0);
  // The landing is the first one again, so only the superseding branch differs from the first
  // record.
  ASSERT_EQ(supersede("feature/old", "feature/newer", landing).exit_code, 0);
  EXPECT_EQ(host.events(stream).size(), 3u);

  // 64 hex digits is the length of a SHA-256 object id.
  const std::string commit(64, 'a');
  CmdResult by_commit = supersede("feature/old", "feature/new", commit);
  ASSERT_EQ(by_commit.exit_code, 0) << by_commit.err;
  e = host.events(stream);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[3].find("payload")->find("landing")->as_string(), commit);
}

// A branch a landed retry superseded holds old work: status points at reclaim, not at a
// publication that would land it again, and the printed command runs.
TEST_F(SupersedeCommand, StatusPointsASupersededBranchAtReclaim) {
  const std::filesystem::path& w = host.work;
  // Each branch starts from main and the checkout returns there, so the two branches are siblings
  // that give x.txt different contents.
  auto commit_on = [&](const std::string& branch, const std::string& text, const std::string& subject) {
    test_support::git(w, {"checkout", "-q", "-b", branch, "main"});
    test_support::write_file(w / "x.txt", text);
    test_support::git(w, {"add", "-A"});
    test_support::git(w, {"commit", "-q", "-m", subject});
    test_support::git(w, {"checkout", "-q", "main"});
  };
  commit_on("topic-a", "old\n", "feat: x");
  commit_on("retry-b", "new\n", "feat: x again");
  // A squash merge only stages the changes. The commit that follows puts them on main with no
  // parent link to retry-b.
  test_support::git(w, {"merge", "-q", "--squash", "retry-b"});
  test_support::git(w, {"commit", "-q", "-m", "feat: x again (#1)"});
  test_support::git(w, {"push", "-q", "origin", "main"});
  const std::string landing = host.git_out(w, {"rev-parse", "HEAD"});
  CmdResult recorded = supersede("topic-a", "retry-b", landing);
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;

  CmdResult said = host.korvel({"status", "topic-a", "--json"});
  ASSERT_EQ(said.exit_code, 0) << said.err;
  auto v = records::parse_json(said.out);
  ASSERT_TRUE(v.ok()) << said.out;
  const records::Value* next = v->find("next");
  // Asserted rather than expected, because the next line dereferences both pointers.
  ASSERT_TRUE(next && next->find("command") && next->find("command")->is_string()) << said.out;
  EXPECT_EQ(next->find("command")->as_string(), "korvel reclaim topic-a --repo " + w.string()) << said.out;

  CmdResult reclaimed = host.korvel({"reclaim", "topic-a", "--repo", w.string()});
  EXPECT_EQ(reclaimed.exit_code, 0) << reclaimed.out << reclaimed.err;
  EXPECT_EQ(host.git_out(w, {"branch", "--list", "topic-a"}), "");
}

TEST_F(SupersedeCommand, RefusalsRecordNothing) {
  struct Case {
    // The first three entries are required: the loop indexes them directly and takes the rest from
    // begin() + 3.
    std::vector<std::string> args;  // branch, by, landing, more...
    // Empty means the wording is not compared; the exit code and the empty standard output still
    // are.
    std::string message;
  };
  const std::string url = "https://github.com/o/n/pull/1";
  // The first row has two bad names and expects the complaint about the branch, so it also fixes
  // which is reported first. Lengths 39 and 41 sit on either side of a 40-digit SHA-1 id.
  const std::vector<Case> cases = {
      {{"a..b", "c..d", url}, "\"a..b\" is not a valid branch name, so it cannot be the branch of a supersession"},
      {{"old", "x..y", url}, "\"x..y\" is not a valid branch name, so it cannot be the --by of a supersession"},
      {{"x\"y", "x\"y", url}, "\"x\\\"y\" cannot supersede itself"},
      {{"old", "new", std::string(39, 'a')},
       "\"" + std::string(39, 'a') + "\" is neither a full commit id nor a change request's http(s) URL, so it names no landing"},
      {{"old", "new", std::string(41, 'a')},
       "\"" + std::string(41, 'a') + "\" is neither a full commit id nor a change request's http(s) URL, so it names no landing"},
      {{"old", "new", "ftp://example.com/pull/1"},
       "\"ftp://example.com/pull/1\" is neither a full commit id nor a change request's http(s) URL, so it names no "
       "landing"},
      {{"old", "new", url, "--label", "k=1", "--label", "k=2"}, ""},
      {{"old", "new", url, "--label", "bad key=1"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> more(c.args.begin() + 3, c.args.end());
    CmdResult r = supersede(c.args[0], c.args[1], c.args[2], more);
    EXPECT_EQ(r.exit_code, 2) << c.args[0] << " " << r.err;
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, "korvel: invalid input: " + c.message + "\n");
    }
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, since a stream left by any of the cases would still be there.
  EXPECT_EQ(stream_count(), 0u);

  // A name that is not registered is the resolver's refusal.
  CmdResult unregistered = host.korvel({"supersede", "old", "--repo", "nowhere", "--by", "new", "--landing", url});
  // Run through the host directly, because the helper always passes the registered checkout as
  // --repo.
  EXPECT_NE(unregistered.exit_code, 0);
  EXPECT_EQ(stream_count(), 0u);
}

}  // namespace
}  // namespace korvel::app
