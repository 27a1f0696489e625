// What a publishing push may replace on origin, through the built program: a lease only ever
// names a tip the run knows its own branch holds, so a commit somebody else pushed is never
// overwritten, however the run came to have seen it; and the commit pushed is the one checked.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/command_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

const std::string kToken = "s-0123456789ab";

struct LeaseWorld : test_support::HostedWorld {
  LeaseWorld() {
    build_world({.hosted_origin = true});
    quick_checks();
    write_file(home.path() / "rules.yml",
               "version: 4\ndefault: {publication: change-open, approvals: none, drafts: {disabled: true}}\n"
               "rules: []\n");
  }

  static std::string commit(const fs::path& place, const std::string& file, const std::string& message,
                            const std::string& content = {}) {
    write_file(place / file, content.empty() ? message + "\n" : content);
    git(place, {"add", "-A"});
    git(place, {"commit", "-q", "-m", message});
    return rev(place, "HEAD");
  }
  // A commit on `branch` made in another clone of origin and pushed there.
  std::string pushed_by_someone_else(const std::string& branch, const std::string& message) {
    const fs::path other = dir.path() / "elsewhere";
    git(dir.path(), {"clone", "-q", bare.string(), other.string()});
    git(other, {"checkout", "-q", branch});
    const std::string tip = commit(other, "theirs.txt", message);
    git(other, {"push", "-q", "origin", branch});
    return tip;
  }
  // A fetch of origin into `place`, such as any command of the program makes.
  void fetch(const fs::path& place) const {
    git(place, {"fetch", "-q", "--prune", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
  }
  CmdResult publish_branch(const std::string& name) const {
    return test_support::run({KORVEL_BINARY, "publish-branch", name, "--repo", work.string(), "--term-scope-empty"},
                             {}, env);
  }
  CmdResult publish(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv{KORVEL_BINARY, "publish", kToken};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test_support::run(argv, {}, env);
  }
};

// What a row leaves behind for the last publication to push over.
struct Laid {
  std::string theirs;      // the commit somebody else put on origin's branch
  std::string last_had;    // where the refusal says the run last had the branch
  std::string branch;
  std::function<CmdResult()> publish;
};

struct LeaseRow {
  const char* name;
  std::function<Laid(LeaseWorld&)> lay;
};

// publish-branch z1, then z2 on top of it, in the registered checkout.
Laid branch_published_then_moved(LeaseWorld& w, bool fetch_after_theirs) {
  git(w.work, {"checkout", "-q", "-b", "feature/z", "main"});
  const std::string z1 = LeaseWorld::commit(w.work, "z1.txt", "feat: z1");
  git(w.work, {"checkout", "-q", "main"});
  CmdResult first = w.publish_branch("feature/z");
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "change request open at https://github.com/o/n/pull/1\n");
  if (!fetch_after_theirs) w.fetch(w.work);
  const std::string theirs = w.pushed_by_someone_else("feature/z", "fix: theirs");
  if (fetch_after_theirs) w.fetch(w.work);
  git(w.work, {"checkout", "-q", "feature/z"});
  LeaseWorld::commit(w.work, "z2.txt", "feat: z2");
  git(w.work, {"checkout", "-q", "main"});
  return {theirs, z1, "feature/z", [&w] { return w.publish_branch("feature/z"); }};
}

const std::vector<LeaseRow>& lease_rows() {
  static const std::vector<LeaseRow> rows = {
      // The fetch moved the tracking ref onto their commit, which the branch never held.
      {"publish-branch after a fetch", [](LeaseWorld& w) { return branch_published_then_moved(w, true); }},
      // The run's lease is its own, and origin moved past it since.
      {"lease genuinely stale", [](LeaseWorld& w) { return branch_published_then_moved(w, false); }},
      // A stacked session whose change below landed while their commit sat on its branch, and an
      // earlier publication that failed had fetched it.
      {"stacked session after a failed publish",
       [](LeaseWorld& w) {
         git(w.work, {"checkout", "-q", "-b", "below", "main"});
         const std::string below = LeaseWorld::commit(w.work, "below.txt", "feat: below", "below\n");
         git(w.work, {"push", "-q", w.bare.string(), "below"});
         git(w.work, {"checkout", "-q", "main"});
         workspace::Record record = w.session_clone(kToken, "feature", "below");
         w.fetch(record.clone);
         git(record.worktree, {"reset", "-q", "--hard", below});
         const std::string mine = LeaseWorld::commit(record.worktree, "feature.txt", "feat: on top of below");
         git(record.worktree, {"push", "-q", w.bare.string(), "feature"});
         const std::string theirs = w.pushed_by_someone_else("feature", "fix: theirs");
         w.fetch(record.clone);
         // The change below lands on main by a squash.
         LeaseWorld::commit(w.work, "below.txt", "feat: below (#1)", "below\n");
         git(w.work, {"push", "-q", w.bare.string(), "main"});
         record.stack_tip = below;
         EXPECT_TRUE(workspace::store_session_record(record).ok());
         return Laid{theirs, mine, "feature", [&w] { return w.publish(); }};
       }},
  };
  return rows;
}

TEST(PublishLease, NoPushReplacesACommitTheBranchNeverHeld) {
  for (const auto& row : lease_rows()) {
    SCOPED_TRACE(row.name);
    LeaseWorld w;
    const Laid laid = row.lay(w);
    if (::testing::Test::HasFailure()) return;
    CmdResult r = laid.publish();
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("korvel: sync conflict: " + laid.branch + " moved on the host since this run last had it at " +
                         laid.last_had + " — it is at " + laid.theirs + " now"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Nothing was overwritten and the branch is retained."), std::string::npos) << r.err;
    EXPECT_EQ(w.rev(w.bare, "refs/heads/" + laid.branch), laid.theirs) << "their commit stays on origin";
  }
}

// A commit that reaches the branch after the publication checked it stays off origin: the
// host's first question after the check (whether a ready change request is open, asked for a
// draft) is answered by a stand-in that commits to the session's branch before the double answers.
TEST(PublishLease, TheCommitPushedIsTheOneChecked) {
  LeaseWorld w;
  write_file(w.home.path() / "rules.yml", "version: 4\ndefault: {publication: change-open, approvals: required}\nrules: []\n");
  workspace::Record record = w.session_clone(kToken, "feature", "main");
  ASSERT_TRUE(workspace::store_session_record(record).ok());
  const std::string checked = LeaseWorld::commit(record.worktree, "a.txt", "feat: a");
  const fs::path marker = w.dir.path() / "committed";
  const fs::path gh = w.dir.path() / "gh-committing";
  write_file(gh, "#!/bin/sh\n"
                 "if [ \"$1 $2\" = \"pr list\" ] && [ ! -e '" + marker.string() + "' ]; then\n"
                 "  : > '" + marker.string() + "'\n"
                 "  echo late > '" + (record.worktree / "late.txt").string() + "'\n"
                 "  git -C '" + record.worktree.string() + "' add -A\n"
                 "  git -C '" + record.worktree.string() +
                 "' -c user.name=late -c user.email=late@example.com commit -q -m 'feat: unchecked'\n"
                 "fi\n"
                 "exec '" + w.gh.program().string() + "' \"$@\"\n");
  fs::permissions(gh, fs::perms::owner_all, fs::perm_options::add);
  w.env["KORVEL_GH"] = gh.string();
  CmdResult r = w.publish({"--draft"});
  ASSERT_TRUE(fs::exists(marker)) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(w.rev(record.worktree, "HEAD"), checked) << "the late commit is on the branch";
  EXPECT_EQ(w.rev(w.bare, "refs/heads/feature"), checked) << "and only what was checked reached origin";
}

}  // namespace
}  // namespace korvel::app
