/*
 * Runs the library's git operations against small real repositories and compares their answers
 * with known commits, names and messages. Many results come in layers: the outer result says
 * whether git could be asked, and an inner optional, variant or kind carries the answer, so a
 * conflict, a refused push or a missing branch is not an error. The text readers are also fed
 * hand-made output, to reach shapes that are hard to get from git. Within a test the repository is
 * changed step by step, so later checks depend on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "git/git_env.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/read_cache.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/scans.hpp"
#include "git/worktrees.hpp"
#include "native_refs/native_refs.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using test_support::git;
using test_support::read_file;
using test_support::RepoFixture;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::string_literals;

class Verbs : public ::testing::Test {
 protected:
  void SetUp() override { git_test::hermetic_process_env(); }
};

TEST_F(Verbs, RefQueries) {
  RepoFixture repo;
  std::string head = repo.head();
  EXPECT_EQ(*head_commit(repo.work), head);
  EXPECT_EQ(*current_branch(repo.work), "main");
  EXPECT_EQ(resolve_commit(repo.work, "main"), head);
  EXPECT_EQ(resolve_commit(repo.work, "nope"), std::nullopt);
  EXPECT_EQ(resolve_commit(repo.work, "--output=x"), std::nullopt);
  EXPECT_TRUE(ref_exists(repo.work, "refs/heads/main"));
  EXPECT_FALSE(ref_exists(repo.work, "refs/heads/nope"));
  EXPECT_TRUE(has_origin(repo.work));
  EXPECT_EQ(*origin_url(repo.work), repo.origin.string());
  EXPECT_TRUE(is_work_tree(repo.work));
  EXPECT_FALSE(*is_dirty(repo.work));
  write_file(repo.work / "new.txt", "x");
  EXPECT_TRUE(*is_dirty(repo.work));
  // With a detached head both branch readers answer the literal text HEAD, so a caller has to
  // treat that value as no branch.
  ASSERT_TRUE(detach_head_at(repo.work).ok());
  EXPECT_EQ(*current_branch(repo.work), "HEAD");
  EXPECT_EQ(*head_branch_of_checkout(repo.work), "HEAD");
  delete_ref(repo.work, "refs/heads/never-there");
  auto c = git_common_dir(repo.work);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, fs::canonical(repo.work / ".git"));
}

TEST_F(Verbs, DirtyTestFailsRatherThanReadClean) {
  // A name that is not valid text: git quotes it by default, and the quoted listing reads dirty;
  // with quoting off the raw byte reaches us and the answer is an error, never "clean". An
  // ordinary untracked name reads dirty either way.
  const struct {
    std::string name;
    bool refused_unquoted;
  } cases[] = {{"caf\xe9.txt", true}, {"plain.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case, so that neither core.quotePath nor the file of the previous
    // case carries over.
    RepoFixture repo(false);
    write_file(repo.work / c.name, "x");
    auto quoted = is_dirty(repo.work);
    ASSERT_TRUE(quoted.ok()) << quoted.error().fmt();
    EXPECT_TRUE(*quoted);
    git(repo.work, {"config", "core.quotePath", "false"});
    auto raw = is_dirty(repo.work);
    if (c.refused_unquoted) {
      ASSERT_FALSE(raw.ok());
      EXPECT_NE(raw.error().message().find("could not be read as text"), std::string::npos) << raw.error().message();
    } else {
      ASSERT_TRUE(raw.ok()) << raw.error().fmt();
      EXPECT_TRUE(*raw);
    }
  }
}

TEST_F(Verbs, OptionLikeTextIsRefused) {
  RepoFixture repo(false);
  auto r = update_ref(repo.work, "--output=x", "HEAD");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the reference \"--output=x\" begins with \"-\", which git would read as an option; nothing ran");
  EXPECT_FALSE(git_log_messages(repo.work, "--output=/tmp/x", "HEAD").ok());
  // A reference whose last part looks like an option is fine for git and for us.
  ASSERT_TRUE(update_ref(repo.work, "refs/heads/--output=x", "HEAD").ok());
  EXPECT_TRUE(ref_exists(repo.work, "refs/heads/--output=x"));
}

TEST_F(Verbs, RefNameRules) {
  // Well-formed covers the shape of a reference name only. A leading dash passes here and is
  // refused by is_acceptable_branch_name below, since a bare branch name with a dash could be read
  // as an option.
  for (const char* good : {"main", "feature/x", "a.b-c/d_e", "@", "-lead"})
    EXPECT_TRUE(native_refs::ref_name_is_well_formed(good)) << good;
  for (const char* bad : {"a/", "/a", "a//b", "a/.b", "a.lock", "a/.lock", "a..b", "a@{b", "a b", "a~", "a^", "a:",
                          "a?", "a*", "a[", "a\\b", "a.", ""}) {
    EXPECT_FALSE(native_refs::ref_name_is_well_formed(bad)) << bad;
  }
  // The rule is about the ending .lock, dot included, so a part named lock is fine.
  EXPECT_TRUE(native_refs::ref_name_is_well_formed("a/lock"));
  EXPECT_FALSE(is_acceptable_branch_name("-x"));
  EXPECT_FALSE(is_acceptable_branch_name(""));
  EXPECT_TRUE(is_acceptable_branch_name("feature/x"));
  EXPECT_FALSE(is_acceptable_branch_name("a..b"));
  EXPECT_FALSE(checked_branch_name("a b").ok);
  EXPECT_EQ(checked_branch_name("a b").text, "\"a b\" is a name git would not accept");
}

TEST_F(Verbs, BranchListings) {
  RepoFixture repo;
  // main is pushed before work exists, so origin has one branch and the commit on work is the one
  // unpushed commit.
  git(repo.work, {"push", "-q", "origin", "main"});
  git(repo.work, {"branch", "side"});
  git(repo.work, {"checkout", "-q", "-b", "work"});
  std::string work_tip = repo.commit("w.txt", "w");
  auto names = local_branch_names(repo.work);
  EXPECT_EQ(*names, (std::vector<std::string>{"main", "side", "work"}));
  auto tips = local_branch_tips(repo.work);
  ASSERT_EQ(tips->size(), 3u);
  EXPECT_EQ((*tips)[2], (RefTip{"work", work_tip}));
  EXPECT_EQ(branch_tip_exact(repo.work, "work").kind, BranchTipProbe::Kind::Tip);
  EXPECT_EQ(branch_tip_exact(repo.work, "gone").kind, BranchTipProbe::Kind::Missing);
  // A checkout that has been removed reads as a missing branch and not as an error.
  EXPECT_EQ(branch_tip_exact(repo.dir / "removed", "work").kind, BranchTipProbe::Kind::Missing);
  auto heads = origin_heads(repo.work);
  ASSERT_TRUE(heads.ok() && heads->has_value());
  EXPECT_EQ((**heads).size(), 1u);
  EXPECT_EQ(branch_exists_on_origin(repo.work, "main")->kind, OriginBranchProbe::Kind::Present);
  EXPECT_EQ(branch_exists_on_origin(repo.work, "work")->kind, OriginBranchProbe::Kind::Absent);
  EXPECT_EQ(*count_unpushed(repo.work, "work"), 1u);
  EXPECT_EQ(*count_unpushed(repo.work, "main"), 0u);
  EXPECT_EQ(*count_unpushed(repo.work, "no-such"), 0u);
  auto unpushed = unpushed_branches(repo.work);
  ASSERT_TRUE(unpushed.ok());
  // side points at the same commit as main, which origin has, so it is not listed.
  ASSERT_EQ(unpushed->size(), 1u);
  EXPECT_EQ((*unpushed)[0].name, "work");
  git(repo.work, {"remote", "set-url", "origin", (repo.dir / "unreachable").string()});
  // No answer from origin is a success without a value. Unanswered is kept apart from Absent, so
  // that an outage is not taken for a deleted branch.
  EXPECT_FALSE(origin_heads(repo.work)->has_value());
  EXPECT_EQ(branch_exists_on_origin(repo.work, "main")->kind, OriginBranchProbe::Kind::Unanswered);
}

TEST_F(Verbs, DefaultBranchOfOrigin) {
  RepoFixture repo;
  git(repo.work, {"push", "-q", "origin", "main"});
  // The remote advertises its HEAD.
  git(repo.origin, {"symbolic-ref", "HEAD", "refs/heads/main"});
  // A plain push does not create refs/remotes/origin/HEAD, so this answer has to come from the
  // remote itself.
  EXPECT_EQ(*default_branch_of_origin(repo.work), "main");
  // A clone knows origin/HEAD without asking the remote.
  TempDir t;
  test_support::git(t.path(), {"clone", "-q", repo.origin.string(), "c"});
  EXPECT_EQ(*default_branch_of_origin(t / "c"), "main");
  // Never fetched and unreachable: the checked-out branch.
  RepoFixture lone(false);
  git(lone.work, {"remote", "add", "origin", (lone.dir / "nowhere").string()});
  EXPECT_EQ(*default_branch_of_origin(lone.work), "main");
  // Detaching takes away the last fallback, the checked-out branch, and what remains is the error.
  git(lone.work, {"checkout", "-q", "--detach"});
  auto r = default_branch_of_origin(lone.work);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "cannot determine the default branch of remote \"origin\": origin/HEAD is missing or stale, the remote "
            "advertises no HEAD of its own, and the plausible remote branches are none; pass an explicit --base");
}

TEST_F(Verbs, CopyFacts) {
  RepoFixture repo(false);
  auto f = copy_facts(repo.work, "HEAD");
  ASSERT_TRUE(f.ok()) << f.error().fmt();
  EXPECT_EQ(f->parents, "");
  EXPECT_FALSE(f->tree.empty());
  std::string second = repo.commit("b.txt", "b", "second subject");
  f = copy_facts(repo.work, second);
  EXPECT_EQ(f->subject, "second subject");
  // One SHA-1 id in hex has 40 digits, so this length means exactly one parent.
  EXPECT_EQ(f->parents.size(), 40u);
}

TEST_F(Verbs, PushAcceptedAndRejected) {
  RepoFixture repo;
  auto first = push_with_lease(repo.work, "refs/heads/main");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::holds_alternative<PushAccepted>(*first));
  // Someone else moves origin's main.
  TempDir other;
  test_support::git(other.path(), {"clone", "-q", repo.origin.string(), "o"});
  write_file(other / "o/x.txt", "x");
  test_support::git(other / "o", {"add", "x.txt"});
  test_support::git(other / "o", {"commit", "-q", "-m", "theirs"});
  test_support::git(other / "o", {"push", "-q", "origin", "main"});
  // Both sides now have their own commit on the same base, and the local origin/main still shows
  // the old tip, since nothing was fetched. The push is therefore refused.
  repo.commit("mine.txt", "m");
  auto second = push_with_lease(repo.work, "refs/heads/main");
  ASSERT_TRUE(second.ok());
  auto* rejected = std::get_if<PushRejected>(&*second);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->rejected_refs, (std::vector<std::string>{"refs/heads/main"}));
  auto reason = push_rejection_reason(*second);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->rfind("[rejected]", 0), 0u) << *reason;
  // Creating a branch that exists is refused even at the same commit.
  std::string tip = trimmed_text(test_support::git(other / "o", {"rev-parse", "HEAD"}));
  // Besides updating origin/main, this brings the other clone's commit into repo.work, which needs
  // that object to create fresh at tip further down.
  git(repo.work, {"fetch", "-q", "origin"});
  auto create = push_with_lease_no_verify(repo.work, "main", repo.head());
  ASSERT_TRUE(create.ok());
  EXPECT_TRUE(std::holds_alternative<PushRejected>(*create));
  auto created = push_with_lease_no_verify(repo.work, "fresh", tip);
  EXPECT_TRUE(std::holds_alternative<PushAccepted>(*created));
  auto del = push_delete_with_lease(repo.work, "fresh", tip);
  EXPECT_TRUE(std::holds_alternative<PushAccepted>(*del));
}

TEST_F(Verbs, PorcelainReaders) {
  // The fields are flag, source:destination and summary, split by tabs. The lines with =, with no
  // colon and with a doubled flag must be passed over, which leaves a and d.
  std::string out = "To x\n!\trefs/heads/a:refs/heads/a\t[rejected] (non-fast-forward)\n=\trefs/heads/b:refs/heads/b\t[up to date]\n"
                    "!\tnocolon\tr\n!!\trefs/heads/c:refs/heads/c\tr\n!\trefs/heads/d:refs/heads/d\t[rejected] (stale info)\nDone\n";
  EXPECT_EQ(rejected_ref_names(out), (std::vector<std::string>{"refs/heads/a", "refs/heads/d"}));
  EXPECT_EQ(push_rejection_reason(PushRejected{out, {}, {}}), std::optional<std::string>("[rejected] (non-fast-forward)"));
  // The same text inside PushAccepted gives no reason: the variant decides, not the lines.
  EXPECT_EQ(push_rejection_reason(PushAccepted{out}), std::nullopt);
  // Each record is id, NUL, message, NUL, 0x1e and newline. The s suffix keeps the embedded NULs,
  // at which a plain C string would be cut. Record c shows that a NUL within the message survives:
  // x NUL y stays whole.
  auto recs = log_message_records("a\0subject\n\nbody\n\n\0\x1e\nb\0\n\n\0\x1e\nc\0x\0y\0\x1e\n"s);
  ASSERT_EQ(recs.size(), 3u);  // a commit with an empty message is a commit all the same
  EXPECT_EQ(recs[0], (std::pair<std::string, std::string>{"a", "subject\n\nbody"}));
  EXPECT_EQ(recs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(recs[2].second, "x\0y"s);
  auto keys = trailers::TrailerKeys::defaults();
  std::string id(40, 'a');
  // The split is at the last @, so a@b@id gives the branch a@b. The -x entry falls out because it
  // starts with a dash, and y because its id has 39 digits instead of 40.
  auto decl = stack_base_declarations("  Korvel-Stack-Base: feature/x@" + id + "\nKorvel-Stack-Base: a@b@" + id +
                                          "\nKorvel-Stack-Base: -x@" + id + "\nKorvel-Stack-Base: y@" + id.substr(1),
                                      keys);
  ASSERT_EQ(decl.size(), 2u);
  EXPECT_EQ(decl[0].first, "feature/x");
  EXPECT_EQ(decl[1].first, "a@b");
  EXPECT_EQ(change_base_values("  Korvel-Change-Base:  main \nKorvel-Change-Base:", keys),
            (std::vector<std::string>{"main", ""}));
}

TEST_F(Verbs, MergesConflictsAndDiscard) {
  RepoFixture repo(false);
  git(repo.work, {"checkout", "-q", "-b", "other"});
  repo.commit("c.txt", "theirs\n");
  git(repo.work, {"checkout", "-q", "main"});
  repo.commit("c.txt", "ours\n");
  auto m = merge_no_edit(repo.work, "other", "merge other");
  ASSERT_TRUE(m.ok()) << m.error().fmt();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->paths, (std::vector<std::string>{"c.txt"}));
  auto in_progress = has_unresolved_conflicts(repo.work);
  ASSERT_TRUE(in_progress.ok() && in_progress->has_value());
  EXPECT_EQ((*in_progress)->paths, (std::vector<std::string>{"c.txt"}));

  // When the abort cannot run, unrelated uncommitted work stays and the failure is reported.
  write_file(repo.work / "unrelated.txt", "keep me");
  // git will not touch the index while index.lock exists, so the abort fails just as it would
  // beside another running git.
  write_file(repo.work / ".git/index.lock", "");
  auto d = discard_merge_in_progress(repo.work);
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(read_file(repo.work / "unrelated.txt"), "keep me");
  fs::remove(repo.work / ".git/index.lock");
  ASSERT_TRUE(discard_merge_in_progress(repo.work).ok());
  EXPECT_FALSE(has_unresolved_conflicts(repo.work)->has_value());
  // A directory that is gone has no merge to discard, so this is a success.
  EXPECT_TRUE(discard_merge_in_progress(repo.dir / "gone").ok());

  auto bad = merge_no_edit(repo.work, "no-such-rev", "m");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("git merge no-such-rev failed: ", 0), 0u);

  auto aborted = merge_or_abort(repo.work, "other", "m");
  ASSERT_TRUE(aborted.ok());
  EXPECT_TRUE(aborted->has_value());
  EXPECT_FALSE(has_unresolved_conflicts(repo.work)->has_value());
}

TEST_F(Verbs, SquashLooksOnlyAtTheIndex) {
  RepoFixture repo(false);
  // This branch stays at main's commit, so squashing it changes nothing and yields no commit id.
  git(repo.work, {"branch", "already"});
  // The untracked file would show in a whole status listing. The squash must not take it for
  // something to commit, as nothing is staged.
  write_file(repo.work / "untracked.txt", "u");
  auto none = squash_merge_commit(repo.work, "already", "squash");
  ASSERT_TRUE(none.ok()) << none.error().fmt();
  EXPECT_FALSE(none->has_value());
  git(repo.work, {"checkout", "-q", "-b", "feature"});
  repo.commit("f.txt", "f");
  git(repo.work, {"checkout", "-q", "main"});
  auto made = squash_merge_commit(repo.work, "feature", "squash feature");
  ASSERT_TRUE(made.ok()) << made.error().fmt();
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ(**made, repo.head());
}

TEST_F(Verbs, HistoryReaders) {
  RepoFixture repo(false);
  std::string base = repo.head();
  std::string a = repo.commit("a.txt", "a", "feat: add a\n\nbody line\n\nKorvel-Change-Base: main");
  // The empty commit has the same tree as its parent a, which the walk over first parents further
  // down relies on.
  git(repo.work, {"commit", "-q", "--allow-empty", "-m", "empty one"});
  std::string tip = repo.head();
  auto log = git_log_messages(repo.work, base, tip);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].commit, a);
  EXPECT_EQ((*log)[0].message, "feat: add a\n\nbody line\n\nKorvel-Change-Base: main");
  EXPECT_TRUE(git_log_messages(repo.work, tip, tip)->empty());
  EXPECT_TRUE(*is_ancestor(repo.work, base, tip));
  EXPECT_FALSE(*is_ancestor(repo.work, tip, base));
  EXPECT_EQ(**merge_base(repo.work, base, tip), base);
  EXPECT_TRUE(object_exists(repo.work, tip));
  std::string tree = trimmed_text(git(repo.work, {"rev-parse", "HEAD^{tree}"}));
  EXPECT_FALSE(object_exists(repo.work, tree));
  auto walk = first_parent_trees(repo.work, tip);
  ASSERT_TRUE(walk.ok());
  // tip has the same tree as its first parent, so it is content-free. The walk goes on to a, whose
  // tree differs from its parent's, and stops there.
  EXPECT_EQ(walk->content_free, (std::vector<std::string>{tip}));
  EXPECT_EQ(walk->reached, a);
  walk = first_parent_trees(repo.work, tip, tip);
  EXPECT_TRUE(walk->content_free.empty());
}

TEST_F(Verbs, LogOfUnreadableMessagesFails) {
  RepoFixture repo(false);
  std::string base = repo.head();
  // 0xff and 0xfe are not valid UTF-8. Depending on how git treats them, the log either reads or
  // fails; in neither case may the incomplete mark go unnoticed.
  git(repo.work, {"-c", "i18n.commitEncoding=UTF-8", "commit", "-q", "--allow-empty", "-m", "bad \xff\xfe (incomplete step)"});
  auto log = git_log_messages(repo.work, base, "HEAD");
  if (log.ok()) {
    // git repaired the bytes itself; the mark must then still be seen.
    EXPECT_EQ(*incomplete_step_state(repo.work, base, "HEAD", trailers::TrailerKeys::defaults()),
              IncompleteStepState::Unattested);
  } else {
    EXPECT_FALSE(incomplete_step_state(repo.work, base, "HEAD", trailers::TrailerKeys::defaults()).ok());
  }
}

TEST_F(Verbs, DiffReaders) {
  RepoFixture repo(false);
  std::string base = repo.head();
  repo.commit("dir/with space.txt", "1");
  repo.commit("star*.txt", "2");
  std::string tip = repo.head();
  EXPECT_TRUE(*revisions_differ(repo.work, base, tip));
  EXPECT_FALSE(*revisions_differ(repo.work, tip, tip));
  EXPECT_EQ(*changed_paths(repo.work, base, tip), (std::vector<std::string>{"dir/with space.txt", "star*.txt"}));
  EXPECT_TRUE(changed_paths(repo.work, tip, tip)->empty());
  // The filter names star*.txt twice and adds a path that did not change; the answer has the one
  // changed path once.
  EXPECT_EQ(*changed_paths_under(repo.work, base, tip, {"star*.txt", "star*.txt", "nope"}),
            (std::vector<std::string>{"star*.txt"}));
  EXPECT_EQ(*shortstat_file_count(repo.work, base, tip), 2u);
  // The arguments ask whether the first revision already has what changed between the other two.
  // From base to base nothing changed, so the second check holds trivially.
  EXPECT_TRUE(*carries_changes(repo.work, tip, base, tip));
  EXPECT_TRUE(*carries_changes(repo.work, base, base, base));
  EXPECT_FALSE(*carries_changes(repo.work, base, base, tip));
}

TEST_F(Verbs, LandingByMergeTree) {
  RepoFixture repo(false);
  std::string base = repo.head();
  git(repo.work, {"checkout", "-q", "-b", "feature"});
  // Two commits on feature become one new commit on main after the squash. Ancestry then cannot
  // show the landing, so contents must be compared.
  repo.commit("f.txt", "f");
  std::string feature = repo.commit("g.txt", "g");
  git(repo.work, {"checkout", "-q", "main"});
  // Counts the files in the object store. git merge-tree --write-tree writes objects, so an
  // unchanged count shows that the detection leaves none in this repository.
  auto count_objects = [&] {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(repo.work / ".git/objects")) n += e.is_regular_file();
    return n;
  };
  std::size_t before = count_objects();
  EXPECT_FALSE(*detect_landing_by_merge_tree(repo.work, "main", feature));
  ASSERT_TRUE(squash_merge_commit(repo.work, "feature", "squash (#1)")->has_value());
  std::size_t after_squash = count_objects();
  EXPECT_TRUE(*detect_landing_by_merge_tree(repo.work, "main", feature));
  EXPECT_TRUE(*detect_landing_by_merge_tree(repo.work, "main", base));
  EXPECT_EQ(count_objects(), after_squash);
  EXPECT_GE(after_squash, before);
  repo.commit("f.txt", "changed on main");
  git(repo.work, {"checkout", "-q", "feature"});
  repo.commit("f.txt", "changed on feature");
  git(repo.work, {"checkout", "-q", "main"});
  // Both branches have changed f.txt since, so merging would conflict. That counts as not landed,
  // not as an error.
  EXPECT_FALSE(*detect_landing_by_merge_tree(repo.work, "main", "feature"));
  auto bad = detect_landing_by_merge_tree(repo.work, "main", "nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("git merge-tree --write-tree main nope failed: ", 0), 0u);
}

TEST_F(Verbs, CommitScans) {
  RepoFixture repo(false);
  auto keys = trailers::TrailerKeys::defaults();
  std::string base = repo.head();
  // The mark sits in the message body. Until a later commit names this one, the range is
  // unattested.
  std::string marked = repo.commit("a.txt", "a", "wip\n\nbody (incomplete step)\nKorvel-Change-Base: feature/a");
  EXPECT_EQ(*incomplete_step_state(repo.work, base, "HEAD", keys), IncompleteStepState::Unattested);
  EXPECT_EQ(*incomplete_commits_in_range(repo.work, base, "HEAD", keys), (std::vector<std::string>{marked}));
  EXPECT_EQ(**incomplete_step_change_base(repo.work, base, "HEAD", keys), "feature/a");
  // The trailer names the full id of the marked commit, and that turns the state to attested and
  // empties the list of incomplete commits.
  repo.commit("b.txt", "b", "fix: attest\n\nKorvel-Recovered-Incomplete: " + marked +
                                "\nKorvel-Change-Url: https://github.com/o/n/pull/3");
  EXPECT_EQ(*incomplete_step_state(repo.work, base, "HEAD", keys), IncompleteStepState::Attested);
  EXPECT_TRUE(incomplete_commits_in_range(repo.work, base, "HEAD", keys)->empty());
  EXPECT_EQ(*incomplete_commit_lines(repo.work, base, "HEAD", keys),
            (std::vector<std::string>{"Korvel-Recovered-Incomplete: " + marked}));
  EXPECT_EQ(latest_trailer_value(repo.work, base, "HEAD", keys), "https://github.com/o/n/pull/3");
  EXPECT_EQ(latest_trailer_value(repo.work, "nope", "HEAD", keys), std::nullopt);
  // A status trailer under another prefix counts as a mark too, and the earlier attestation does
  // not cover it.
  repo.commit("c.txt", "c", "chore\n\nOther-Status: incomplete");
  EXPECT_EQ(*incomplete_step_state(repo.work, base, "HEAD", keys), IncompleteStepState::Unattested);
  EXPECT_EQ(*incomplete_trailer_prefixes(repo.work, base, "HEAD", keys.prefix), (std::vector<std::string>{"Other-"}));
  auto subject = change_subject(repo.work, base, keys);
  ASSERT_TRUE(subject.ok());
  EXPECT_TRUE(subject->ok);
  EXPECT_EQ(subject->text, "chore");
}

TEST_F(Verbs, ConventionalRanks) {
  // The exclamation mark of a breaking change ranks it above a plain feature. A scope in
  // parentheses does not hide the type, and text without a known type gets 0.
  EXPECT_EQ(conventional_rank("feat!: x"), 6);
  EXPECT_EQ(conventional_rank("feat(scope): x"), 5);
  EXPECT_EQ(conventional_rank("fix: x"), 4);
  EXPECT_EQ(conventional_rank("docs: x"), 1);
  EXPECT_EQ(conventional_rank("whatever"), 0);
}

TEST_F(Verbs, WorktreesAndSharedClones) {
  RepoFixture repo;
  git(repo.work, {"push", "-q", "origin", "main"});
  git(repo.work, {"branch", "side"});
  auto list = list_worktrees(repo.work);
  ASSERT_TRUE(list.ok());
  // The main checkout counts as a worktree, so the list starts at one and reaches three with wt
  // and det.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].branch, std::optional<std::string>("main"));
  ASSERT_TRUE(add_worktree(repo.work, repo.dir / "wt", "side").ok());
  ASSERT_TRUE(add_worktree_detached(repo.work, repo.dir / "det", "main").ok());
  list = list_worktrees(repo.work);
  ASSERT_EQ(list->size(), 3u);
  auto from_linked = list_worktrees(repo.dir / "wt");
  ASSERT_TRUE(from_linked.ok());
  EXPECT_EQ(from_linked->size(), 3u);
  EXPECT_EQ(*head_branch_of_checkout(repo.dir / "wt"), "side");
  // In this format a NUL ends each field and an empty field ends the record. The second record is
  // detached and has no branch line, hence no branch.
  auto parsed = parse_worktree_porcelain("worktree /a\0HEAD x\0branch refs/heads/m\0\0worktree /b\0HEAD y\0detached\0\0"s);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[1].branch, std::nullopt);
  ASSERT_TRUE(remove_worktree(repo.work, repo.dir / "det").ok());
  ASSERT_TRUE(prune_worktrees(repo.work).ok());

  // With no hooks path configured, a .githooks directory becomes the clone's hooks, relative
  // so that each worktree runs the hooks its branch carries.
  fs::create_directories(repo.work / ".githooks");
  EXPECT_EQ(*repository_hooks_dir(repo.work), std::optional<fs::path>(".githooks"));
  auto refresh = clone_shared(repo.work, repo.dir / "clone", repo.origin.string(), "main");
  ASSERT_TRUE(refresh.ok()) << refresh.error().fmt();
  EXPECT_EQ(trimmed_text(git(repo.dir / "clone", {"config", "core.hooksPath"})), ".githooks");
  EXPECT_EQ(refresh->kind, OriginRefresh::Kind::Level);
  EXPECT_EQ(*origin_url(repo.dir / "clone"), repo.origin.string());
  EXPECT_TRUE(ref_exists(repo.dir / "clone", "refs/remotes/origin/HEAD"));
  auto fetched = fetch_branch_into(repo.dir / "clone", repo.work, "side");
  ASSERT_TRUE(fetched.ok());
  EXPECT_TRUE(*fetched);
  // --upload-pack would let the remote argument name a program for git to run, so text like this
  // is refused.
  EXPECT_FALSE(fetch_refspec(repo.dir / "clone", "--upload-pack=touch x", "side", "refs/heads/s").ok());
  ASSERT_TRUE(pin_object_retention(repo.work).ok());
  // The value never keeps git gc from pruning unreachable objects, which a repository that borrows
  // this object store may still need.
  EXPECT_EQ(trimmed_text(git(repo.work, {"config", "gc.pruneExpire"})), "never");
  ASSERT_TRUE(fetch_origin_locked(repo.work).ok());
  EXPECT_TRUE(fs::exists(repo.work / ".git/korvel-fetch.lock"));
  EXPECT_TRUE(*fetch_branch_locked(repo.work, "main"));
  // Origin has no object with this id, so the fetch brings nothing; the answer is false, not an
  // error.
  EXPECT_FALSE(*fetch_into_locked(repo.work, std::string(40, '1')));
}

TEST_F(Verbs, ReadCacheServesRepeatsWithinAScope) {
  RepoFixture repo(false);
  // A reference to the live counter, so that started - s0 is the number of child processes since
  // the snapshot. A copy would stay at one value.
  auto& started = read_cache_detail::children_started();
  {
    ReadScope scope;
    std::uint64_t s0 = started;
    (void)run_git({"rev-parse", "HEAD"}, repo.work);
    (void)run_git({"rev-parse", "HEAD"}, repo.work);
    EXPECT_EQ(started - s0, 1u);
    std::string head = repo.head();
    (void)run_git({"merge-base", "--is-ancestor", head, head}, repo.work);
    (void)run_git({"merge-base", "--is-ancestor", "main", "main"}, repo.work);
    // Two starts are expected after this snapshot: the update-ref itself, and rev-parse again,
    // because a write drops the stored answer for HEAD.
    s0 = started;
    (void)run_git({"update-ref", "refs/heads/x", "HEAD"}, repo.work);
    (void)run_git({"rev-parse", "HEAD"}, repo.work);
    EXPECT_EQ(started - s0, 2u);
    s0 = started;
    (void)run_git({"merge-base", "--is-ancestor", head, head}, repo.work);
    EXPECT_EQ(started - s0, 0u);  // lasting under full ids
    (void)run_git({"merge-base", "--is-ancestor", "main", "main"}, repo.work);
    EXPECT_EQ(started - s0, 1u);  // a branch name can move: asked again
    // HEAD was stored again by the last rev-parse, so the one start shows that read_fresh passes
    // the cache by.
    s0 = started;
    (void)read_fresh([&] { return run_git({"rev-parse", "HEAD"}, repo.work); });
    EXPECT_EQ(started - s0, 1u);
  }
  std::uint64_t s0 = started;
  (void)run_git({"rev-parse", "HEAD"}, repo.work);
  (void)run_git({"rev-parse", "HEAD"}, repo.work);
  EXPECT_EQ(started - s0, 2u);
  EXPECT_TRUE(is_read_only_query({"symbolic-ref", "--short", "HEAD"}));
  // With a second name symbolic-ref writes HEAD. The command word is therefore not enough, and the
  // answer depends on the other arguments: config needs more than --list, and cat-file passes with
  // -e but not with -p.
  EXPECT_FALSE(is_read_only_query({"symbolic-ref", "HEAD", "refs/heads/x"}));
  EXPECT_TRUE(is_read_only_query({"config", "--null", "--list", "--show-origin"}));
  EXPECT_FALSE(is_read_only_query({"config", "--list"}));
  EXPECT_TRUE(is_read_only_query({"cat-file", "-e", "x"}));
  EXPECT_FALSE(is_read_only_query({"cat-file", "-p", "x"}));
  EXPECT_FALSE(is_read_only_query({}));
}

}  // namespace
}  // namespace korvel::git
