/*
 * Tests recovery of interrupted work: attest_recovery, which adds a commit naming the marked
 * commits, and recover_branch, which attests, journals and then hands the branch to a publishing
 * step. RecoverWorld replaces that step and the title judge with lambdas, so the tests can tell
 * how far a recovery got. A refusal must leave the drive uncalled, and a success must show the
 * same commit in the journal and at the head the drive received.
 */
#include "publish/recover.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/program_read_out_services.hpp"
#include "branch_world.hpp"
#include "journal_lines.hpp"
#include "records/json.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::rev_of;
using test_support::write_file;

// A commit can be marked incomplete in two ways: by a trailer, which needs the blank line to stand
// apart from the subject, or by a suffix in the subject itself.
const std::string kStopped = "feat: stopped\n\nKorvel-Status: incomplete";
const std::string kHalf = "feat: half (incomplete step)";

TEST(AttestRecovery, NamesEveryMarkedCommitNotYetAttestedSorted) {
  test_support::BranchWorld w;
  std::vector<std::string> marked;
  git(w.work, {"checkout", "-q", "-b", "feature/r"});
  marked.push_back(w.repo.commit("a.txt", "a\n", kStopped));
  w.repo.commit("b.txt", "b\n", "feat: complete");
  marked.push_back(w.repo.commit("c.txt", "c\n", kHalf));
  std::string earlier = w.repo.commit("d.txt", "d\n", kHalf);
  w.repo.commit("e.txt", "e\n", "chore: attest\n\nKorvel-Recovered-Incomplete: " + earlier);
  // Kept to prove that the attestation commit changes no file: HEAD moves but its tree stays the
  // same.
  std::string tree = rev_of(w.work, "HEAD^{tree}");

  auto r = attest_recovery(w.work, "main", trailers::TrailerKeys::defaults());
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, rev_of(w.work, "HEAD"));
  EXPECT_EQ(rev_of(w.work, "HEAD^{tree}"), tree);
  // Trailers come in hash order, not history order. The commit that an earlier attestation already
  // names is absent from them.
  std::sort(marked.begin(), marked.end());
  // %B prints the body with its own newline and git log ends the entry with another, hence the two
  // at the end.
  EXPECT_EQ(git(w.work, {"log", "-1", "--format=%B"}),
            fmt::format("chore: attest verified recovery of preserved work\n\nKorvel-Recovered-Incomplete: "
                        "{}\nKorvel-Recovered-Incomplete: {}\n\n",
                        marked[0], marked[1]));
  // Everything is attested now: no second commit.
  auto again = attest_recovery(w.work, "main", trailers::TrailerKeys::defaults());
  ASSERT_TRUE(again.ok()) << again.error().fmt();
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(rev_of(w.work, "HEAD"), **r);
}

TEST(AttestRecovery, TheKeysInForceAreTheOnesRead) {
  test_support::BranchWorld w;
  git(w.work, {"checkout", "-q", "-b", "feature/r"});
  std::string marked = w.repo.commit("a.txt", "a\n", "feat: stopped\n\nAcme-Status: incomplete");
  w.repo.commit("b.txt", "b\n", kStopped);  // another prefix's line is not this host's marker
  // The prefix governs both directions: Acme-Status is what marks a commit and
  // Acme-Recovered-Incomplete is what gets written.
  auto r = attest_recovery(w.work, "main", trailers::TrailerKeys::from_prefix("Acme-"));
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(git(w.work, {"log", "-1", "--format=%B"}),
            "chore: attest verified recovery of preserved work\n\nAcme-Recovered-Incomplete: " + marked + "\n\n");
}

// A repository with the drive and the judge of recover_branch under test control. The lambdas hold
// this, so a copied world would still report to the old object; build it in place.
struct RecoverWorld : test_support::BranchWorld {
  int drives = 0;
  std::string driven_head;
  RecoverServices services;
  std::optional<Error> judged;  // what the judge answers; none accepts

  explicit RecoverWorld(const std::string& gate = "<no-op>") : BranchWorld(gate) {
    save_registry();
    services.read_out = app::read_out_services();
    services.drive = [this](const BranchPublication& p) -> Result<publish::PublicationOutcome> {
      ++drives;
      // Read while the drive runs, because the attestation named in the journal has to be the head
      // handed over at this point.
      driven_head = rev_of(p.run.checkouts.worktree, "HEAD");
      return publish::PublicationOutcome(publish::Landed{"landed"});
    };
    services.judge = [this](const BranchRun&) -> publish::SubjectJudge {
      // judged is read when the judge is called, not when it is made, so a test may set it after
      // construction.
      return [this](const subject::Subject&) -> Result<void> {
        if (judged) return *judged;
        return ok();
      };
    };
  }

  RecoverRequest request(const std::string& branch) {
    RecoverRequest r;
    r.repository = work;
    r.branch = branch;
    r.term_scope = boundary::TermScope::of({});
    return r;
  }

  Result<publish::PublicationOutcome> recover(const RecoverRequest& r) { return recover_branch(hosts, r, services); }
  // The stream is named after the branch with its slash turned into a dash: feature/r gives
  // recover-feature-r.
  std::vector<journal::Envelope> attested(const std::string& stream) {
    return test_support::records_of_kind(home.path() / "streams" / (stream + ".ndjson"), "recovery-attested");
  }
};

TEST(RecoverBranch, RefusesWhatIsNotInterruptedWork) {
  struct Case {
    std::string name;
    std::string policy;
    std::vector<std::string> messages;
    std::string text;  // {work} stands for the checkout
  };
  // The policy decides which command is suggested for finished work: integrate under local-direct,
  // publish-branch under change-auto. In the last case the commit is marked, yet local-direct
  // without a pre-push hook leaves nothing to verify it, so the refusal comes before attesting.
  const Case cases[] = {
      {"equal to its base", "change-auto", {},
       "branch \"feature/r\" has nothing ahead of main; there is no preserved work to recover. `korvel recoverable` "
       "lists the branches that do carry unpublished work"},
      {"complete, local-direct", "local-direct", {"feat: one", "feat: two"},
       "branch \"feature/r\" carries no unattested incomplete provenance: it has commits ahead of main, and all of "
       "them are complete. `recover` publishes interrupted work; publish a completed branch with `korvel integrate "
       "feature/r`"},
      {"complete, change-auto", "change-auto", {"feat: one", "feat: two"},
       "branch \"feature/r\" carries no unattested incomplete provenance: it has commits ahead of main, and all of "
       "them are complete. `recover` publishes interrupted work; publish a completed branch with `korvel "
       "publish-branch feature/r --repo {work}`"},
      {"markers, nothing judges", "local-direct", {kStopped},
       "identity github.com/o/r names no complete bar and nothing on its merge path verifies one, so a recovery "
       "attestation would attest nothing. Give it one of the two: put an executable pre-push hook in {work}, which "
       "is what judges a publishing push, or resolve this identity to a change-request policy in the rules file so "
       "a host's required checks judge its change requests. Confirm what covers it with `korvel repos "
       "--audit-gates`, then re-run `korvel recover feature/r --repo {work}`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoverWorld w;
    w.rules(c.policy);
    if (c.messages.empty()) git(w.work, {"branch", "feature/r", "main"});
    else w.make_branch("feature/r", c.messages);
    auto r = w.recover(w.request("feature/r"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    std::string expected = c.text;
    // Loops because the last text holds {work} twice; 6 is its length. The checkout path must not
    // contain {work} itself, or this would not end.
    for (std::size_t at; (at = expected.find("{work}")) != std::string::npos;) expected.replace(at, 6, w.work.string());
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(w.drives, 0);
    EXPECT_TRUE(w.attested("recover-feature-r").empty());
  }
}

TEST(RecoverBranch, AForeignPrefixIsRefusedWithTheRecoverCommand) {
  RecoverWorld w;
  // A marker under another prefix is not passed over as finished work: the refusal names the
  // prefix it found and the recover command to use.
  w.make_branch("feature/r", {"feat: stopped\n\nOther-Status: incomplete"});
  auto r = w.recover(w.request("feature/r"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(r.error().message().find("under the trailer prefix \"Other-\""), std::string::npos);
  EXPECT_NE(r.error().message().find(fmt::format("`korvel recover feature/r --repo {}`", w.work.string())),
            std::string::npos);
}

TEST(RecoverBranch, MarkedWorkIsAttestedJournaledAndHandedToTheDrive) {
  struct Case {
    std::string name;
    std::string policy;
    bool pre_push_hook;
  };
  const Case cases[] = {
      {"change-request policy on a hosted identity", "change-auto", false},
      {"local-direct with a pre-push hook", "local-direct", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoverWorld w;
    w.rules(c.policy);
    if (c.pre_push_hook) {
      write_file(w.work / ".git" / "hooks" / "pre-push", "#!/bin/sh\nexit 0\n");
      // git ignores a hook file that is not executable.
      fs::permissions(w.work / ".git" / "hooks" / "pre-push", fs::perms::owner_all);
    }
    git(w.work, {"checkout", "-q", "-b", "feature/r"});
    w.repo.commit("p.txt", "p\n", "feat: the part that finished");
    std::string first = w.repo.commit("a.txt", "a\n", kHalf);
    std::string second = w.repo.commit("b.txt", "b\n", kStopped);
    // Leaves feature/r free: git refuses to check out a branch in a second worktree while it is
    // checked out here.
    git(w.work, {"checkout", "-q", "main"});
    auto r = w.recover(w.request("feature/r"));
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(w.drives, 1);
    auto events = w.attested("recover-feature-r");
    ASSERT_EQ(events.size(), 1u);
    // Markers are journaled in commit order, unlike the sorted trailers, and the finished commit
    // is left out. Doubled braces are fmt's escape for literal ones.
    EXPECT_EQ(records::to_compact(events[0].payload),
              fmt::format("{{\"branch\":\"feature/r\",\"markers\":[\"{}\",\"{}\"],\"attestation\":\"{}\"}}", first,
                          second, w.driven_head));
    // The drive must start from the new attestation commit, not from the branch's old tip.
    EXPECT_NE(w.driven_head, second);
  }
}

TEST(RecoverBranch, ATitleTheHookRejectsFailsBeforeAnyAttestation) {
  RecoverWorld w;
  std::string tip = w.make_branch("feature/r", {kHalf});
  // The judge has to run before anything is attested: the drive count, the journal and the branch
  // tip must show no trace of the attempt.
  w.judged = Error::GateFailed("the repository's own commit-msg hook rejected the subject");
  auto request = w.request("feature/r");
  request.title = subject::Subject::of_line("bad title");
  auto r = w.recover(request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::GateFailed);
  EXPECT_EQ(w.drives, 0);
  EXPECT_TRUE(w.attested("recover-feature-r").empty());
  EXPECT_EQ(rev_of(w.work, "feature/r"), tip);
}

TEST(RecoverBranch, ABranchWhoseMarkersAreAllAttestedIsCompleteWork) {
  // Attested markers are no longer unattested provenance: publish-branch takes such a branch.
  RecoverWorld w;
  git(w.work, {"checkout", "-q", "-b", "feature/r"});
  std::string marked = w.repo.commit("a.txt", "a\n", kHalf);
  // Written by hand with no journal entry behind it, so the trailer in history is enough by itself
  // to count the marker as attested.
  w.repo.commit("b.txt", "b\n",
                "chore: attest verified recovery of preserved work\n\nKorvel-Recovered-Incomplete: " + marked);
  git(w.work, {"checkout", "-q", "main"});
  auto r = w.recover(w.request("feature/r"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("carries no unattested incomplete provenance"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(w.drives, 0);
  EXPECT_TRUE(w.attested("recover-feature-r").empty());
}

}  // namespace
}  // namespace korvel::publish
