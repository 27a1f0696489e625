// Every native answer against what git itself prints for the same question.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "native_objects/read_scope.hpp"
#include "native_refs/native_env.hpp"
#include "native_refs/native_refs.hpp"
#include "recovery_cache/recovery_cache.hpp"
#include "support/fixtures.hpp"
#include "text/text.hpp"

namespace korvel::native_refs {
namespace {
namespace fs = std::filesystem;
using native_objects::NativeQuestion;
using native_objects::parse_oid;
using native_objects::QuestionKind;
using native_objects::ReadCacheScope;
using test_native::git_line;
using test_support::git;
using test_support::git_result;
using test_support::RepoFixture;

// A closing line break adds no empty last entry: "a\nb\n" gives two lines, and empty text gives
// none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A repository with packed and loose refs, annotated and light tags, origin branches, a linked
// worktree and a merge.
class Differential : public ::testing::Test {
 protected:
  // The steps build on one another. main gets its own commit after side has left it, so the merge
  // joins two real lines of history, and the push comes after the merge so that origin holds it as
  // well.
  void SetUp() override {
    test_native::hermetic_libgit2();
    base = r.head();
    git(r.work, {"checkout", "-q", "-b", "side"});
    side1 = r.commit("side.txt", "s1\n", "side one");
    side2 = r.commit("side.txt", "s2\n", "side two");
    git(r.work, {"checkout", "-q", "main"});
    m1 = r.commit("main.txt", "m1\n", "main one");
    git(r.work, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    merge = r.head();
    git(r.work, {"tag", "light", side1});
    git(r.work, {"tag", "-a", "-m", "annotated", "ann", m1});
    git(r.work, {"push", "-q", "origin", "main", "side"});
    git(r.work, {"fetch", "-q", "origin"});
    // Creates the symbolic reference origin/HEAD, which is what lets the bare name "origin"
    // resolve.
    git(r.work, {"remote", "set-head", "origin", "main"});
    // Everything made so far goes into the packed file. The branches created after this line stay
    // loose, so a reader has to look in both places.
    git(r.work, {"pack-refs", "--all"});
    git(r.work, {"branch", "loose", side2});
    wt = r.dir.path() / "wt";
    git(r.work, {"worktree", "add", "-q", "-b", "wtbranch", wt.string(), m1});
  }
  // The framework builds a new fixture object for each test, so every test has a repository of its
  // own and may change it freely.
  RepoFixture r;
  std::string base, side1, side2, m1, merge;
  fs::path wt;
};

TEST_F(Differential, RevisionsBranchesAndOriginRefsMatchGit) {
  auto scope = ReadCacheScope::open_native();
  ASSERT_NE(layout(r.work), nullptr);
  // Covers short names, full names, both kinds of tag, remote-tracking names, a branch checked out
  // in another worktree, and one name that does not exist.
  for (const std::string name : {"HEAD", "main", "side", "loose", "light", "ann", "origin/main", "origin", "wtbranch",
                                 "refs/heads/side", "refs/tags/ann", "nothing"}) {
    // The suffix makes git peel the annotated tag, so for "ann" the expected id is the commit m1
    // and not the id of the tag object.
    auto res = git_result(r.work, {"rev-parse", "-q", "--verify", name + "^{commit}"});
    RevisionAnswer a = resolve_revision(r.work, name);
    if (res.exit_code == 0) {
      EXPECT_EQ(a.kind, RevisionAnswer::Kind::Commit) << name;
      EXPECT_EQ(a.id, test_native::trimmed(res.out)) << name;
    } else {
      EXPECT_EQ(a.kind, RevisionAnswer::Kind::None) << name;
    }
  }
  // Compared as one text with git's listing, so the order of the branches counts as well as their
  // names and ids.
  auto listing = list_refs(r.work);
  ASSERT_TRUE(listing);
  std::string mine;
  for (const auto& [n, id] : *listing) mine += n + " " + id + "\n";
  EXPECT_EQ(mine, git(r.work, {"for-each-ref", "--format=%(refname:short) %(objectname)", "refs/heads"}));

  // A set, because origin/HEAD and origin/main carry the same id and count as one tip.
  std::set<std::string> git_tips;
  std::string git_map;
  for (const auto& l : lines(git(r.work, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/remotes/origin/"}))) {
    auto sp = l.find(' ');
    git_tips.insert(l.substr(sp + 1));
    // The prefix "refs/remotes/origin/" is 20 characters long. In "refs/remotes/origin/main"
    // followed by an id, the space is at 24, which leaves the four characters of "main".
    std::string shortname = l.substr(20, sp - 20);
    // origin/HEAD is an alias and not a branch, so it adds to the tips above but is left out of
    // the name map.
    if (shortname != "HEAD") git_map += shortname + " " + l.substr(sp + 1) + "\n";
  }
  EXPECT_EQ(*branch_listing(r.work), git_tips);
  std::string map_text;
  auto origin_map = origin_remote_refs(r.work);
  ASSERT_TRUE(origin_map);
  for (const auto& [n, id] : *origin_map) map_text += n + " " + id + "\n";
  EXPECT_EQ(map_text, git_map);
  EXPECT_EQ(*remote_url(r.work), git_line(r.work, {"remote", "get-url", "origin"}));
  EXPECT_EQ(*objects_dir(r.work), fs::path(git_line(r.work, {"rev-parse", "--path-format=absolute", "--git-path", "objects"})));
}

TEST_F(Differential, WorktreesMatchGitsListing) {
  auto scope = ReadCacheScope::open_native();
  const RepositoryLayout* l = layout(r.work);
  ASSERT_NE(l, nullptr);
  std::vector<std::pair<std::string, std::string>> from_git;
  // Carried across lines: git prints the path of a worktree first, and its branch or "detached"
  // line comes later in the same block.
  std::string path;
  for (const auto& line : lines(git(r.work, {"worktree", "list", "--porcelain"}))) {
    if (line.starts_with("worktree ")) path = line.substr(9);
    // Skips "branch " with 7 characters and "refs/heads/" with 11, so "branch refs/heads/wtbranch"
    // leaves "wtbranch".
    if (line.starts_with("branch ")) from_git.emplace_back(path, line.substr(7 + 11));
    if (line == "detached") from_git.emplace_back(path, "");
  }
  // An assertion that ends the test, because the loop below indexes both lists by the same number.
  // The order must agree too, as entries are compared by position.
  ASSERT_EQ(l->worktrees.size(), from_git.size());
  for (std::size_t i = 0; i < from_git.size(); ++i) {
    EXPECT_EQ(l->worktrees[i].path.string(), from_git[i].first);
    EXPECT_EQ(l->worktrees[i].branch.value_or(""), from_git[i].second);
  }
  // The linked worktree's root reads too, with its own HEAD.
  const RepositoryLayout* lw = layout(wt);
  ASSERT_NE(lw, nullptr);
  EXPECT_EQ(resolve_revision(wt, "HEAD").id, git_line(wt, {"rev-parse", "HEAD"}));
}

TEST_F(Differential, AncestryAndExistenceMatchGit) {
  auto scope = ReadCacheScope::open_native();
  std::string tree = git_line(r.work, {"rev-parse", merge + "^{tree}"});
  std::string ann = git_line(r.work, {"rev-parse", "ann"});
  // The annotated tag goes in by the id of the tag object, which git peels to its commit; a single
  // ancestry question has to do the same.
  std::vector<std::string> ids{base, side1, side2, m1, merge, ann};
  for (const auto& a : ids)
    for (const auto& b : ids) {
      int code = git_result(r.work, {"merge-base", "--is-ancestor", a, b}).exit_code;
      Tri t = is_ancestor(r.work, {}, a, b);
      EXPECT_EQ(t, code == 0 ? Tri::Yes : Tri::No) << a << " " << b;
    }
  // Besides real commits this asks about a tag that peels to a commit, a tree that does not, and
  // an id the store lacks. For the last two git fails and the native answer is a plain No.
  for (const auto& x : {base, merge, ann, tree, std::string(40, '0')}) {
    int code = git_result(r.work, {"cat-file", "-e", x + "^{commit}"}).exit_code;
    EXPECT_EQ(commit_exists(r.work, {}, x), code == 0 ? Tri::Yes : Tri::No) << x;
  }
  // One digit short of a full id. Short ids and names such as "main" would first need resolving,
  // so the question is handed back and not answered with No.
  EXPECT_EQ(commit_exists(r.work, {}, base.substr(1)), Tri::CannotTell);
  EXPECT_EQ(is_ancestor(r.work, {}, "main", merge), Tri::CannotTell);
  // A changed GIT_DIR can send git to another repository, so an answer read from this one might
  // not be git's.
  EXPECT_EQ(is_ancestor(r.work, {{"GIT_DIR", "/x"}}, base, merge), Tri::CannotTell);
}

// Many candidates against one tip, the tip's history read once: each answer given is git's, and
// what it cannot give (an annotated tag, an object the store lacks, a history longer than allowed)
// is left to the caller.
TEST_F(Differential, ManyCandidatesAgainstOneTipAreGitsAnswers) {
  auto scope = ReadCacheScope::open_native();
  const std::string ann = git_line(r.work, {"rev-parse", "ann"});
  const std::string missing(40, '1');
  // The order is fixed, since the checks below pick entries 0, 5, 6 and 7 by position.
  const std::vector<std::string> candidates{base, side1, side2, m1, merge, ann, missing, "main"};
  for (const std::string& tip : {merge, side2, m1}) {
    SCOPED_TRACE(tip);
    // The limit of 100 lies well above the handful of commits in this history, so it plays no part
    // in these answers.
    const std::vector<Tri> answers = are_ancestors(r.work, {}, candidates, tip, 100);
    ASSERT_EQ(answers.size(), candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // Declining is allowed for a candidate, and the checks after the loop pin down where it must
      // and must not happen.
      if (answers[i] == Tri::CannotTell) continue;
      const int code = git_result(r.work, {"merge-base", "--is-ancestor", candidates[i], tip}).exit_code;
      EXPECT_EQ(answers[i], code == 0 ? Tri::Yes : Tri::No) << candidates[i];
    }
    // The base commit is an ancestor of all three tips, so declining everything would fail here.
    EXPECT_NE(answers[0], Tri::CannotTell);
    EXPECT_EQ(answers[5], Tri::CannotTell);  // the tag
    EXPECT_EQ(answers[6], Tri::CannotTell);  // no such object
    EXPECT_EQ(answers[7], Tri::CannotTell);  // a name, not an id
  }
  // A history longer than allowed is not read at all.
  for (Tri t : are_ancestors(r.work, {}, candidates, merge, 2)) EXPECT_EQ(t, Tri::CannotTell);
  for (Tri t : are_ancestors(r.work, {{"GIT_DIR", "/x"}}, candidates, merge, 100)) EXPECT_EQ(t, Tri::CannotTell);
}

// The same question in two forms: the words git is run with and the structure the native side
// answers from.
struct Asked {
  std::vector<std::string> argv;
  NativeQuestion q;
};

// Both ids must be full object ids, as the parse results are used without a test. A missing b
// stands for a itself, which suits the kinds that take a single object.
Asked ask(QuestionKind kind, const std::string& a, const std::string& b = {}) {
  Asked x;
  x.q.kind = kind;
  auto A = *parse_oid(a);
  auto B = b.empty() ? A : *parse_oid(b);
  x.q.a = A, x.q.b = B, x.q.x = A;
  switch (kind) {
    case QuestionKind::MergeBase: x.argv = {"merge-base", a, b}; break;
    case QuestionKind::IsAncestor: x.argv = {"merge-base", "--is-ancestor", a, b}; break;
    // The excluded tips stand between "--not" and the closing "--"; a caller that adds another one
    // has to keep it there and extend the hidden list to match.
    case QuestionKind::CountExcluding:
      x.argv = {"rev-list", "--count", a, "--not", b, "--"};
      x.q.hidden = {B};
      break;
    case QuestionKind::RangeIds: x.argv = {"rev-list", "--reverse", a + ".." + b, "--"}; break;
    case QuestionKind::RangeMessages: x.argv = {"log", "--reverse", "--format=%H%x00%B%x00%x1e", a + ".." + b, "--"}; break;
    case QuestionKind::FirstParentTrees: x.argv = {"log", "--first-parent", "-n65", "--format=%H%x00%T", a, "--"}; break;
    case QuestionKind::CommitTime: x.argv = {"log", "-1", "--format=%ct", a, "--"}; break;
    case QuestionKind::CommitMessage: x.argv = {"log", "-1", "--format=%B", a, "--"}; break;
    case QuestionKind::ObjectExists: x.argv = {"cat-file", "-e", a}; break;
    case QuestionKind::CommitExists: x.argv = {"cat-file", "-e", a + "^{commit}"}; break;
    case QuestionKind::ChangedPaths: x.argv = {"diff", "--name-only", "--no-renames", "-z", a, b, "--"}; break;
    case QuestionKind::TreesDiffer: x.argv = {"diff", "--quiet", a, b, "--"}; break;
    // No words are built for this kind, because the caller fills in the specs and the words
    // itself.
    case QuestionKind::PeeledIds: break;
  }
  // The question exactly as the recogniser reads these words.
  if (auto recognised = native_objects::recognize_question(x.argv)) x.q = *recognised;
  return x;
}

// Runs one question both ways in the same directory and compares output and exit code. The native
// side may decline, so a test that relies on this helper alone does not prove that anything was
// answered; callers count answers for that. A failed assertion returns from the helper only, and
// the calling test goes on.
void expect_same_as_git(const fs::path& dir, const Asked& x) {
  auto recognised = native_objects::recognize_question(x.argv);
  ASSERT_TRUE(recognised);
  ASSERT_EQ(recognised->kind, x.q.kind);
  // A bounded number of fresh reads, so that a question needing more shows up as spent instead of
  // walking on.
  ReadCacheScope::set_fresh_read_budget(512);
  auto mine = answer_git(x.q, dir, std::nullopt);
  // Read before the budget is lifted again, or the spent state would be lost. A budget used up to
  // 0 is treated like a declined question.
  bool spent = ReadCacheScope::fresh_read_budget() == 0;
  // Put back ahead of the early return below, so that later questions do not start with what this
  // one left over.
  ReadCacheScope::set_fresh_read_budget(ReadCacheScope::kUnlimited);
  auto theirs = git_result(dir, x.argv);
  std::string words;
  for (const auto& w : x.argv) words += w + " ";
  if (!mine || spent) return;  // declining is always allowed
  EXPECT_EQ(mine->out, theirs.out) << words;
  EXPECT_EQ(mine->code, theirs.exit_code) << words;
  // A native answer carries output and a code, so one may be given only where git has nothing to
  // say on its error stream.
  EXPECT_TRUE(theirs.err.empty()) << words;
}

TEST_F(Differential, HistoryAnswersMatchGitByteForByte) {
  auto scope = ReadCacheScope::open_native();
  std::vector<std::string> ids{base, side1, side2, m1, merge};
  // Guards against passing by declining: seven kinds over 25 ordered pairs make 175 questions, and
  // more than 100 of them must get an answer.
  int answered = 0;
  for (auto kind : {QuestionKind::MergeBase, QuestionKind::IsAncestor, QuestionKind::CountExcluding,
                    QuestionKind::RangeIds, QuestionKind::RangeMessages, QuestionKind::ChangedPaths,
                    QuestionKind::TreesDiffer})
    for (const auto& a : ids)
      for (const auto& b : ids) {
        Asked x = ask(kind, a, b);
        expect_same_as_git(r.work, x);
        // The helper has lifted the budget by now, so the counted second call gets its own bound,
        // and the line after the loops lifts it for the rest of the test.
        ReadCacheScope::set_fresh_read_budget(512);
        answered += answer_git(x.q, r.work, std::nullopt).has_value();
      }
  for (auto kind : {QuestionKind::FirstParentTrees, QuestionKind::CommitTime, QuestionKind::CommitMessage,
                    QuestionKind::ObjectExists, QuestionKind::CommitExists})
    for (const auto& a : ids) expect_same_as_git(r.work, ask(kind, a));
  ReadCacheScope::set_fresh_read_budget(ReadCacheScope::kUnlimited);
  EXPECT_GT(answered, 100);

  // Peeled ids, through a tag too.
  std::string ann = git_line(r.work, {"rev-parse", "ann"});
  for (const auto& [word, kind] : std::vector<std::pair<std::string, native_objects::PeelKind>>{
           {merge + "^{tree}", native_objects::PeelKind::Tree},
           {merge + "^{commit}", native_objects::PeelKind::Commit},
           {merge + "^1^{commit}", native_objects::PeelKind::FirstParent},
           {ann + "^{tree}", native_objects::PeelKind::Tree},
           {ann + "^{commit}", native_objects::PeelKind::Commit}}) {
    Asked x;
    x.q.kind = QuestionKind::PeeledIds;
    // The parse result is used without a test, so each word in the table has to be a full id with
    // a known suffix.
    x.q.specs = {*native_objects::parse_peeled(word)};
    EXPECT_EQ(x.q.specs[0].kind, kind);
    x.argv = {"rev-parse", "--verify", word};
    auto mine = answer_git(x.q, r.work, std::nullopt);
    ASSERT_TRUE(mine) << word;
    EXPECT_EQ(mine->out, git(r.work, x.argv)) << word;
  }
  // A root commit has no first parent; an absent object is never answered.
  Asked root;
  root.q.kind = QuestionKind::PeeledIds;
  root.q.specs = {*native_objects::parse_peeled(base + "^1^{commit}")};
  // The question is declined rather than answered with an error, which leaves git to print its own
  // message.
  EXPECT_FALSE(answer_git(root.q, r.work, std::nullopt));
  // Absence is not reported as git's failing exit code either; the caller gets no answer and can
  // ask git.
  EXPECT_FALSE(answer_git(ask(QuestionKind::ObjectExists, std::string(40, 'a')).q, r.work, std::nullopt));
}

// The names dir and dirx share a beginning, so a filter on "dir" has to match whole components:
// dir/a.txt belongs to it and dirx/b.txt does not.
TEST_F(Differential, ChangedPathsFiltersByLiteralPath) {
  git(r.work, {"checkout", "-q", "main"});
  std::string before = r.head();
  test_support::write_file(r.work / "dir" / "a.txt", "a\n");
  test_support::write_file(r.work / "dirx" / "b.txt", "b\n");
  std::string after = r.commit("README.md", "changed\n", "more");
  // Changes the mode and leaves the content alone. Git still names such a path as changed, so
  // comparing blob ids alone would miss it.
  git(r.work, {"update-index", "--chmod=+x", "README.md"});
  git(r.work, {"commit", "-q", "-m", "mode"});
  std::string moded = r.head();
  auto scope = ReadCacheScope::open_native();
  // An empty path list means no filter. The last row joins both steps and names a file and a
  // directory together.
  for (const auto& [a, b, paths] : std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {before, after, {"dir"}}, {before, after, {}}, {after, moded, {}}, {before, moded, {"README.md", "dirx"}}}) {
    Asked x = ask(QuestionKind::ChangedPaths, a, b);
    for (const auto& p : paths) {
      // The two forms differ on purpose: the structure takes the bare path, while git gets it with
      // the literal prefix. Appending puts it behind the "--" that already ends the words.
      x.q.paths.push_back(p);
      x.argv.push_back(":(literal)" + p);
    }
    auto mine = answer_git(x.q, r.work, std::nullopt);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->out, git(r.work, x.argv));
  }
}

// A random DAG of commits made with commit-tree, with merges and equal committer times.
TEST(DifferentialDag, RandomHistoryMatchesGit) {
  test_native::hermetic_libgit2();
  RepoFixture r(false);
  std::string tree = git_line(r.work, {"rev-parse", "HEAD^{tree}"});
  auto env = test_support::hermetic_git_env();
  // Committer times never run backwards here: git's range walks trust them.
  auto root_env = env;
  // Older than the first child, which is stamped 1700000000, so that the root does not break the
  // rule above.
  root_env["GIT_COMMITTER_DATE"] = "1699999000 +0000";
  auto root = test_support::run({"git", "commit-tree", tree, "-m", "root"}, r.work, root_env);
  ASSERT_EQ(root.exit_code, 0);
  std::vector<std::string> commits{test_native::trimmed(root.out)};
  std::mt19937 rng(42);
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> argv{"git", "commit-tree", tree, "-m", "c" + std::to_string(i)};
    // The size check leaves at least three candidates in the window of six, so two different
    // parents can always be drawn and the loop below ends.
    std::size_t parents = (rng() % 4 == 0 && commits.size() > 2) ? 2 : 1;
    std::set<std::size_t> chosen;
    while (chosen.size() < parents) chosen.insert(commits.size() - 1 - rng() % std::min<std::size_t>(commits.size(), 6));
    for (auto p : chosen) {
      argv.push_back("-p");
      argv.push_back(commits[p]);
    }
    auto e = env;
    // Integer division gives three commits in a row the same second: 3, 4 and 5 are all stamped
    // 1700000060. Ties like these make the order of a walk depend on more than time.
    e["GIT_COMMITTER_DATE"] = std::to_string(1700000000 + (i / 3) * 60) + " +0000";
    auto res = test_support::run(argv, r.work, e);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    commits.push_back(test_native::trimmed(res.out));
  }
  // commit-tree leaves its commits without a reference, so main has to move to the last one before
  // the graph is written from the references.
  git(r.work, {"update-ref", "refs/heads/main", commits.back()});
  // Half the history is also described by a commit-graph file, which both readers consult.
  git(r.work, {"update-ref", "refs/heads/half", commits[commits.size() / 2]});
  git(r.work, {"commit-graph", "write", "--reachable"});
  auto scope = ReadCacheScope::open_native();
  ASSERT_NE(layout(r.work), nullptr);
  for (int i = 0; i < 120; ++i) {
    const auto& a = commits[rng() % commits.size()];
    const auto& b = commits[rng() % commits.size()];
    for (auto kind : {QuestionKind::MergeBase, QuestionKind::IsAncestor, QuestionKind::CountExcluding,
                      QuestionKind::RangeIds})
      expect_same_as_git(r.work, ask(kind, a, b));
    // Asked once more through is_ancestor, which, unlike the helper above, may not decline here.
    int code = git_result(r.work, {"merge-base", "--is-ancestor", a, b}).exit_code;
    EXPECT_EQ(is_ancestor(r.work, {}, a, b), code == 0 ? Tri::Yes : Tri::No);
  }
  expect_same_as_git(r.work, ask(QuestionKind::FirstParentTrees, commits.back()));
}

// Ranges through merges, with committer times that tie and that run backwards (a clock set
// wrong): git's own walk order and its stopping rule decide what it prints, and so must ours.
// Every range question is answered in process here, none declined.
TEST(DifferentialDag, RangesThroughMergesAndSkewedClocksMatchGitsOrder) {
  test_native::hermetic_libgit2();
  RepoFixture r(false);
  std::string tree = git_line(r.work, {"rev-parse", "HEAD^{tree}"});
  auto env = test_support::hermetic_git_env();
  // Starts from the commit the fixture already has, so the first generated commit has a parent.
  std::vector<std::string> commits{r.head()};
  std::mt19937 rng(7);
  for (int i = 0; i < 60; ++i) {
    // A subject, a blank line and a body, so that the message questions have to carry more than
    // one line.
    std::vector<std::string> argv{"git", "commit-tree", tree, "-m", "c" + std::to_string(i) + "\n\nbody\n"};
    // About one commit in three becomes a merge of two or three parents once three commits exist,
    // which is just enough for three different ones.
    std::size_t parents = (rng() % 3 == 0 && commits.size() > 2) ? 2 + rng() % 2 : 1;
    std::set<std::size_t> chosen;
    while (chosen.size() < std::min(parents, commits.size()))
      chosen.insert(commits.size() - 1 - rng() % std::min<std::size_t>(commits.size(), 12));
    for (auto p : chosen) {
      argv.push_back("-p");
      argv.push_back(commits[p]);
    }
    auto e = env;
    // Mostly forward in steps of a minute, often the same minute, sometimes a day back.
    long when = 1700000000 + i * 60 - (rng() % 7 == 0 ? 86400 : 0) - (rng() % 3 == 0 ? 60 : 0);
    // A step back of one minute makes ties: commit 10 would get 1700000600, and a minute earlier
    // is the normal time of commit 9. A day back puts a child far before its own parents.
    e["GIT_COMMITTER_DATE"] = std::to_string(when) + " +0000";
    auto res = test_support::run(argv, r.work, e);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    commits.push_back(test_native::trimmed(res.out));
  }
  git(r.work, {"update-ref", "refs/heads/main", commits.back()});
  auto scope = ReadCacheScope::open_native();
  ASSERT_NE(layout(r.work), nullptr);
  int asked = 0;
  for (int i = 0; i < 150; ++i) {
    const auto& a = commits[rng() % commits.size()];
    const auto& b = commits[rng() % commits.size()];
    for (auto kind : {QuestionKind::RangeIds, QuestionKind::RangeMessages, QuestionKind::CountExcluding}) {
      Asked x = ask(kind, a, b);
      if (kind == QuestionKind::CountExcluding) {
        // Two excluded tips, in the order given.
        const auto& c = commits[rng() % commits.size()];
        // The last word is "--", so inserting one place before the end puts the new tip right
        // behind b. The hidden list grows in the same order, and both sides see the same question.
        x.argv.insert(x.argv.end() - 1, c);
        x.q.hidden.push_back(*parse_oid(c));
      }
      ReadCacheScope::set_fresh_read_budget(512);
      auto mine = answer_git(x.q, r.work, std::nullopt);
      ReadCacheScope::set_fresh_read_budget(ReadCacheScope::kUnlimited);
      // Stricter than the shared helper: a declined question ends the test here.
      ASSERT_TRUE(mine) << x.argv[0] << " " << a << " " << b;
      EXPECT_EQ(mine->out, git(r.work, x.argv)) << x.argv[0] << " " << a << " " << b;
      ++asked;
    }
  }
  // 150 rounds of three kinds each, which confirms that no round was skipped.
  EXPECT_EQ(asked, 450);
}

// Many branches measured against one main, as a report over every branch asks: forks off main at
// many points, main merged into branches, branches merged into main, criss-cross merges whose two
// sides have two merge bases, and clocks that run backwards. The forks asked after the first are
// answered from main's history walked once; each answer is git's, and a fork git names as the
// only merge base is never declined.
TEST(DifferentialDag, ForksOfManyBranchesAgainstOneMainMatchGit) {
  test_native::hermetic_libgit2();
  RepoFixture r(false);
  std::string tree = git_line(r.work, {"rev-parse", "HEAD^{tree}"});
  auto env = test_support::hermetic_git_env();
  // Moves a minute ahead for each commit. A stamp set a day back does not move the clock itself,
  // so the commit after it is on time again.
  long clock = 1700000000;
  std::mt19937 rng(11);
  // Makes one commit with the given parents in the given order and returns its id. The first
  // parent is the line a branch or main continues on, so callers name their own side first.
  auto make = [&](const std::vector<std::string>& parents, const std::string& msg) {
    std::vector<std::string> argv{"git", "commit-tree", tree, "-m", msg};
    for (const auto& p : parents) argv.insert(argv.end(), {"-p", p});
    clock += 60;
    auto e = env;
    e["GIT_COMMITTER_DATE"] = std::to_string(clock - (rng() % 6 == 0 ? 86400 : 0)) + " +0000";
    auto res = test_support::run(argv, r.work, e);
    // Not an assertion that returns, since those cannot be used in a function with a result.
    EXPECT_EQ(res.exit_code, 0) << res.err;
    return test_native::trimmed(res.out);
  };
  std::vector<std::string> main_line{r.head()};
  std::vector<std::string> tips;
  // Twelve branches over four shapes give three of each. They differ in how often and in which
  // direction main and the branch were merged before the fork is asked for.
  for (int i = 0; i < 12; ++i) {
    // A branch of a few commits off a recent main commit.
    std::string b = main_line[main_line.size() - 1 - rng() % std::min<std::size_t>(main_line.size(), 4)];
    // The bound is drawn again before each pass. It is at least 1 at the start and never above 3,
    // so a branch gets between one and three commits.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) b = make({b}, "b" + std::to_string(i));
    switch (i % 4) {
      case 0:  // main merged into the branch later on
        main_line.push_back(make({main_line.back()}, "m"));
        b = make({b, main_line.back()}, "sync");
        break;
      case 1:  // the branch merged into main, then one more commit on it
        main_line.push_back(make({main_line.back(), b}, "land"));
        b = make({b}, "after");
        break;
      case 2: {  // criss-cross: main and the branch each merge the other's tip
        // Both merges below join the same two commits, m and the old b, and neither of these
        // reaches the other. That leaves two equally good merge bases for this branch and main.
        std::string m = make({main_line.back()}, "m");
        std::string onto_main = make({m, b}, "cross");
        b = make({b, m}, "cross back");
        main_line.push_back(onto_main);
        break;
      }
      default:
        break;
    }
    tips.push_back(b);
    // Main moves on after every branch, so the tips fork off at different depths below its end.
    for (int k = 0; k < 2; ++k) main_line.push_back(make({main_line.back()}, "m"));
  }
  tips.push_back(main_line[main_line.size() / 2]);  // a branch main already holds
  // A reference into the vector, valid because nothing is added to it from here on.
  const std::string& main = main_line.back();
  git(r.work, {"update-ref", "refs/heads/main", main});
  auto scope = ReadCacheScope::open_native();
  ASSERT_NE(layout(r.work), nullptr);
  int several = 0;
  // The second round repeats the questions with the sides swapped. The set of merge bases does not
  // depend on the order, so the one listing from git serves both.
  for (int round = 0; round < 2; ++round) {
    for (const auto& tip : tips) {
      // Either side may name main; both are asked the shared walk's way.
      Asked x = round == 0 ? ask(QuestionKind::MergeBase, main, tip) : ask(QuestionKind::MergeBase, tip, main);
      auto mine = answer_git(x.q, r.work, std::nullopt);
      auto all = lines(git(r.work, {"merge-base", "--all", main, tip}));
      // With several bases git prints just one of them when asked without "--all". An answer must
      // name that same one, which is why declining is accepted here and nowhere else in this test.
      if (all.size() > 1) {
        ++several;
        if (!mine) continue;  // declining is always allowed
      }
      ASSERT_TRUE(mine) << tip;
      EXPECT_EQ(mine->out, git(r.work, x.argv)) << tip;
      // How many commits the branch has that main lacks, the other figure asked for per branch.
      // For the tip that main already holds it is 0.
      Asked count = ask(QuestionKind::CountExcluding, tip, main);
      auto counted = answer_git(count.q, r.work, std::nullopt);
      ASSERT_TRUE(counted) << tip;
      EXPECT_EQ(counted->out, git(r.work, count.argv)) << tip;
    }
  }
  EXPECT_GT(several, 0);  // the criss-cross forks are in the history
}

TEST(DifferentialLongHistory, RangesLongerThanAThousandCommitsAreAnsweredInProcess) {
  test_native::hermetic_libgit2();
  RepoFixture r(false);
  std::string tree = git_line(r.work, {"rev-parse", "HEAD^{tree}"});
  std::string fork = r.head();
  std::string tip = fork, side = fork;
  // One straight line of 1,200 commits, longer than the thousand the test is about.
  for (int i = 0; i < 1200; ++i) tip = git_line(r.work, {"commit-tree", tree, "-p", tip, "-m", std::to_string(i)});
  side = git_line(r.work, {"commit-tree", tree, "-p", side, "-m", "side"});
  // side is the first parent and the long line the second, so a walk that follows first parents
  // alone would miss nearly the whole range.
  std::string merged = git_line(r.work, {"commit-tree", tree, "-p", side, "-p", tip, "-m", "merge"});
  auto scope = ReadCacheScope::open_native();
  // The first range holds the 1,200 commits of the line. The other two ask about the merge without
  // side, which is the same line and the merge itself, 1,201 commits.
  for (const auto& [kind, a, b] : std::vector<std::tuple<QuestionKind, std::string, std::string>>{
           {QuestionKind::RangeIds, fork, tip},
           {QuestionKind::CountExcluding, merged, side},
           {QuestionKind::RangeMessages, side, merged}}) {
    Asked x = ask(kind, a, b);
    auto mine = answer_git(x.q, r.work, std::nullopt);
    ASSERT_TRUE(mine) << x.argv[0];
    EXPECT_EQ(mine->out, git(r.work, x.argv)) << x.argv[0];
  }
}

TEST(DifferentialLongHistory, FirstParentTreesStopsAfterSixtyFiveCommits) {
  test_native::hermetic_libgit2();
  RepoFixture r(false);
  std::string tree = git_line(r.work, {"rev-parse", "HEAD^{tree}"});
  std::string tip = r.head();
  // Together with the fixture's own commit more than 100 are reachable, so the limit of 65 ends
  // the walk and not the root.
  for (int i = 0; i < 100; ++i) tip = git_line(r.work, {"commit-tree", tree, "-p", tip, "-m", std::to_string(i)});
  auto scope = ReadCacheScope::open_native();
  Asked x = ask(QuestionKind::FirstParentTrees, tip);
  auto mine = answer_git(x.q, r.work, std::nullopt);
  ASSERT_TRUE(mine);
  // Each commit fills one line, so the number of lines is the number of commits.
  EXPECT_EQ(lines(mine->out).size(), 65u);
  EXPECT_EQ(mine->out, git(r.work, x.argv));
}

// The paths a range's commits touched, against git's own log of them: undone edits, a directory,
// merges that take one side, resolve a conflict or add what neither parent had.
TEST_F(Differential, TouchedPathsAreTheOnesGitsLogNames) {
  // The merge made during setup. Both topic and other start here, so what they add on their own
  // forms the range.
  const std::string fork = r.head();
  git(r.work, {"checkout", "-q", "-b", "topic"});
  // Added here and removed two commands later. Comparing the two ends of the range would not show
  // this path, but the log of its commits names it.
  r.commit("undone.txt", "u\n", "add undone");
  git(r.work, {"rm", "-q", "undone.txt"});
  git(r.work, {"commit", "-q", "-m", "undo it"});
  r.commit("dir/deep/file.txt", "d\n", "a directory");
  r.commit("both.txt", "topic\n", "topic's both");
  git(r.work, {"checkout", "-q", "-b", "other", fork});
  r.commit("both.txt", "other\n", "other's both");
  r.commit("theirs.txt", "t\n", "only other");
  git(r.work, {"checkout", "-q", "topic"});
  // The failure is wanted: both sides add both.txt with different content, so the merge stops and
  // leaves the resolution to the lines below.
  EXPECT_NE(git_result(r.work, {"merge", "-q", "other"}).exit_code, 0);  // conflicts on both.txt
  test_support::write_file(r.work / "both.txt", "resolved\n");
  // Slipped into the merge commit while it is open. Neither parent has this file, so only a look
  // at the merge itself can find it.
  test_support::write_file(r.work / "evil.txt", "neither parent\n");
  git(r.work, {"add", "-A"});
  git(r.work, {"commit", "-q", "--no-edit"});
  const std::string tip = r.head();
  auto scope = ReadCacheScope::open_native();
  // The second and third starting points lie before the setup's merge, so their ranges also hold a
  // merge that simply takes one side.
  for (const std::string& from : {fork, side1, m1}) {
    SCOPED_TRACE(from);
    // For a merge, "--cc" names a path only when the result differs from every parent. both.txt
    // and evil.txt qualify; theirs.txt equals the version of one parent and comes from the commit
    // that added it.
    auto res = git_result(r.work, {"log", "-z", "--format=", "--name-only", "--no-renames", "--cc", from + ".." + tip, "--"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    std::set<std::string> want;
    std::string field;
    for (char ch : res.out) {
      // Names end with a zero byte, but line breaks can stand between commits, so both separate.
      // The empty pieces this leaves are dropped.
      if (ch == '\0' || ch == '\n') {
        if (!field.empty()) want.insert(field);
        field.clear();
      } else {
        field += ch;
      }
    }
    auto mine = touched_paths(r.work, std::nullopt, from, tip);
    ASSERT_TRUE(mine);
    // Compared as sets, so neither order nor a path named by several commits matters.
    EXPECT_EQ(std::set<std::string>(mine->begin(), mine->end()), want);
  }
}

// The messages of a range that may hold a needle, read by themselves (a short range, or the first
// long one of a tip) or through the tip's indexed history (a later long one): each way the
// commits git's log of the range prints whose message holds one, in git's order.
TEST(DifferentialDag, RangeMessagesMatchGitsLogReadAloneOrIndexed) {
  test_native::hermetic_libgit2();
  RepoFixture r(false);
  // A line of 1,500 commits with a merge every 100, made in one fast-import stream.
  std::string stream;
  // The stream format wants the exact byte count ahead of the text, so text and length are always
  // written together.
  auto data = [&](const std::string& text) { stream += "data " + std::to_string(text.size()) + "\n" + text + "\n"; };
  long when = 1700000000;
  int mark = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string stamp = std::to_string(when += 60) + " +0000";
    int side = 0;
    // Before the merge at i = 100 the newest main commit has mark 100. The side commit takes mark
    // 101 and starts from 100; the merge takes 102, continues from 100 and merges 101.
    if (i > 0 && i % 100 == 0) {
      stream += "commit refs/heads/side\nmark :" + std::to_string(side = ++mark) + "\ncommitter s <s@x> " + stamp + "\n";
      data("side " + std::to_string(i) + " (#" + std::to_string(i) + ")\n");
      stream += "from :" + std::to_string(mark - 1) + "\n\n";
    }
    stream += "commit refs/heads/long\nmark :" + std::to_string(++mark) + "\ncommitter m <m@x> " + stamp + "\n";
    // Every seventh message carries a number and a trailer: i = 7 ends its subject in (#7), i = 21
    // in (#21), and i = 14 holds "Landed-By: 2". The others begin with blanks and end their first
    // line with a carriage return, so a subject has to be trimmed before it is compared.
    data(i % 7 == 0 ? "fix: step " + std::to_string(i) + " (#" + std::to_string(i % 50) + ")\n\nLanded-By: " +
                          std::to_string(i % 3) + "\n"
                    : "  chore: step\r\n\nbody " + std::to_string(i) + "\n");
    // After a side commit the newest mark belongs to a different line, so the parent is counted
    // back from the side's mark. Otherwise it is simply the mark before this one.
    if (i > 0) stream += "from :" + std::to_string(side ? side - 1 : mark - 1) + "\n";
    if (side) stream += "merge :" + std::to_string(side) + "\n";
    stream += "M 100644 inline f.txt\n";
    data(std::to_string(i) + "\n");
    stream += "\n";
  }
  auto made = test_support::run({"git", "fast-import", "--quiet"}, r.work, test_support::hermetic_git_env(), stream);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Oldest first and without the side commits, so a distance below the tip turns into an index by
  // subtraction.
  std::vector<std::string> main_line = lines(git(r.work, {"rev-list", "--first-parent", "--reverse", "long"}));
  ASSERT_EQ(main_line.size(), 1500u);
  const std::string& tip = main_line.back();
  // Three kinds of needle: a whole subject, a number in brackets and a hash sign at the end of the
  // subject, and a piece of text anywhere in the message.
  MessageNeedles needles{{"chore: step"}, {"7", "21"}, {"Landed-By: 2"}};
  // States the matching rule a second time, independent of the native code, so that git's full log
  // can be filtered by it.
  auto holds_needle = [&](const std::string& message) {
    std::string subject = message.substr(0, message.find('\n'));
    if (!subject.empty() && subject.back() == '\r') subject.pop_back();
    subject = std::string(text::trim_white_space(subject));
    if (subject == "chore: step" || subject.ends_with("(#7)") || subject.ends_with("(#21)")) return true;
    return message.find("Landed-By: 2") != std::string::npos;
  };
  auto scope = ReadCacheScope::open_native();
  ASSERT_NE(layout(r.work), nullptr);
  // Forks at the tip, close below it and far below it, the far ones asked twice.
  for (std::size_t back : {0u, 1u, 30u, 511u, 900u, 1400u, 900u, 1499u}) {
    // Distance 0 makes the fork the tip itself and the range empty; 1,499 is the very first
    // commit.
    const std::string& from = main_line[main_line.size() - 1 - back];
    auto mine = range_messages_matching(r.work, std::nullopt, from, tip, needles);
    ASSERT_TRUE(mine) << back;
    std::string expected, got;
    // Each record is an id, a zero byte, the message and another zero byte. Messages contain line
    // breaks, so only the zero bytes can delimit them.
    std::string log = git(r.work, {"log", "--reverse", "--format=%H%x00%B%x00", from + ".." + tip});
    for (std::size_t at = 0; at < log.size();) {
      std::size_t id_end = log.find('\0', at);
      if (id_end == std::string::npos) break;
      std::size_t msg_end = log.find('\0', id_end + 1);
      // Git puts a line break between two records, so every id but the first arrives with one in
      // front, and it is removed before the id is used.
      std::string id = log.substr(at, id_end - at);
      while (!id.empty() && id.front() == '\n') id.erase(0, 1);
      std::string message = log.substr(id_end + 1, msg_end - id_end - 1);
      if (holds_needle(message)) expected += id + "\n";
      at = msg_end + 1;
    }
    for (const auto& [id, message] : *mine) {
      // Checks each result by itself, so that a commit returned without a needle is reported by
      // its id. The comparison below then finds missing commits and wrong order.
      EXPECT_TRUE(holds_needle(message)) << id;
      got += id + "\n";
    }
    EXPECT_EQ(got, expected) << "fork " << back << " below the tip";
  }
}

}  // namespace
}  // namespace korvel::native_refs
