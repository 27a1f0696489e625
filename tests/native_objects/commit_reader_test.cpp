// The per-thread commit reader, the bounded walks and the history answers' edge cases.

#include <gtest/gtest.h>

#include "native_objects/objects.hpp"
#include "native_objects/read_scope.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/native_env.hpp"
#include "native_refs/native_refs.hpp"
#include "recovery_cache/recovery_cache.hpp"
#include "support/fixtures.hpp"

namespace korvel::native_objects {
namespace {
namespace fs = std::filesystem;
using test_native::git_line;
using test_support::git;
using test_support::RepoFixture;

// The budget is set through static calls and would outlast a test. Restoring it in a destructor
// also covers a test that an ASSERT ends early.
struct BudgetReset {
  ~BudgetReset() { ReadCacheScope::set_fresh_read_budget(ReadCacheScope::kUnlimited); }
};

class Reader : public ::testing::Test {
 protected:
  void SetUp() override { test_native::hermetic_libgit2(); }
  RepoFixture r{false};
  BudgetReset reset;
};

TEST_F(Reader, BudgetCountsOnlyFreshReads) {
  // The scope stays open for the whole test, since the second read of the same commit has to find
  // the first one's result.
  auto scope = ReadCacheScope::open_native();
  auto ctx = native_refs::read_context(r.work, std::nullopt);
  Oid head = *parse_oid(r.head());
  ASSERT_TRUE(read_commit(ctx, head));
  ReadCacheScope::set_fresh_read_budget(0);
  EXPECT_TRUE(read_commit(ctx, head));  // cached: costs nothing
  std::string other = r.commit("x.txt", "x\n", "x");
  // With nothing left to spend, an uncached commit is not read, and the budget stays at zero
  // instead of wrapping round.
  EXPECT_FALSE(read_commit(ctx, *parse_oid(other)));
  EXPECT_EQ(ReadCacheScope::fresh_read_budget(), 0u);
  ReadCacheScope::set_fresh_read_budget(ReadCacheScope::kUnlimited);
  // The id exists but names a tree. The budget is unlimited again, so the refusal comes from the
  // object's type.
  Oid tree = *parse_oid(git_line(r.work, {"rev-parse", "HEAD^{tree}"}));
  EXPECT_FALSE(read_commit(ctx, tree));
}

TEST_F(Reader, AlternateStoresComeFirstAndMissingOnesAreSkipped) {
  RepoFixture lender(false);
  std::string id = lender.commit("l.txt", "l\n", "lent");
  // The commit is in the lender's store and, fetched, in this repository's own store too.
  git(r.work, {"fetch", "-q", lender.work.string(), "main:lent"});
  // Written before the context is built, because the context takes its list of stores from the
  // repository as it then is. The missing directory is dropped, which leaves the lender's store
  // and the repository's own.
  test_support::write_file(r.work / ".git/objects/info/alternates",
                           "/does/not/exist\n" + (lender.work / ".git/objects").string() + "\n");
  auto scope = ReadCacheScope::open_native();
  auto ctx = native_refs::read_context(r.work, std::nullopt);
  ASSERT_EQ(ctx.stores.size(), 2u);
  EXPECT_EQ(store_repository("/does/not/exist"), nullptr);
  ASSERT_TRUE(read_commit(ctx, *parse_oid(id)));
  // Served again from the cache under the lender's store, also through another context sharing it.
  ReadCacheScope::set_fresh_read_budget(0);
  // This context knows only the lender's store and may read nothing fresh. It can answer only if
  // the earlier read was cached under that store and not under the borrower's own.
  native_objects::ReadContext other{lender.work, std::nullopt, {lender.work / ".git/objects"}};
  EXPECT_TRUE(read_commit(other, *parse_oid(id)));
}

// History answers that must be left to git.
TEST_F(Reader, MessagesGitWouldPrintDifferentlyAreNotAnswered) {
  std::string base = r.head();
  std::string tree = git_line(r.work, {"rev-parse", "HEAD^{tree}"});
  auto env = test_support::hermetic_git_env();
  // Builds a commit directly from a tree, a parent and a message on standard input, and returns
  // its id. No branch moves, so the commits made here are siblings on the same base.
  auto make = [&](const std::string& parent, const std::string& msg, bool latin1) {
    auto e = env;
    std::vector<std::string> argv{"git"};
    if (latin1) argv.insert(argv.end(), {"-c", "i18n.commitEncoding=ISO-8859-1"});
    argv.insert(argv.end(), {"commit-tree", tree, "-p", parent});
    auto res = test_support::run(argv, r.work, e, msg);
    EXPECT_EQ(res.exit_code, 0) << res.err;
    return test_native::trimmed(res.out);
  };
  // The byte e9 is an accented e in ISO-8859-1 and is not valid UTF-8 by itself. Git records the
  // encoding in the commit and converts the message when it prints it.
  std::string encoded = make(base, "caf\xe9\n", true);
  std::string empty = make(base, "", false);
  std::string plain = make(base, "plain\n", false);
  auto scope = ReadCacheScope::open_native();
  auto ask = [&](QuestionKind kind, const std::string& a, const std::string& b) {
    NativeQuestion q;
    q.kind = kind;
    q.a = *parse_oid(a);
    q.b = *parse_oid(b);
    q.x = q.b;
    // Renewed for every question, so that what one question reads does not leave too little for
    // the next.
    ReadCacheScope::set_fresh_read_budget(512);
    return native_refs::answer_git(q, r.work, std::nullopt);
  };
  EXPECT_FALSE(ask(QuestionKind::RangeMessages, base, encoded));
  EXPECT_FALSE(ask(QuestionKind::CommitMessage, base, encoded));
  EXPECT_FALSE(ask(QuestionKind::RangeMessages, base, empty));
  auto ok = ask(QuestionKind::CommitMessage, base, plain);
  ASSERT_TRUE(ok);
  // The expected text comes from git itself, so separators and trailing newlines must agree byte
  // for byte.
  EXPECT_EQ(ok->out, git(r.work, {"log", "-1", "--format=%B", plain, "--"}));
  auto range = ask(QuestionKind::RangeMessages, base, plain);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->out, git(r.work, {"log", "--reverse", "--format=%H%x00%B%x00%x1e", base + ".." + plain, "--"}));
}

TEST_F(Reader, CrissCrossMergeBaseIsLeftToGitWhenAmbiguous) {
  std::string tree = git_line(r.work, {"rev-parse", "HEAD^{tree}"});
  std::string root = r.head();
  std::string a = git_line(r.work, {"commit-tree", tree, "-p", root, "-m", "a"});
  std::string b = git_line(r.work, {"commit-tree", tree, "-p", root, "-m", "b"});
  // Both merges have a and b as parents, in opposite order. Neither a nor b is an ancestor of the
  // other, so both are best common ancestors and there is no single answer to give.
  std::string m1 = git_line(r.work, {"commit-tree", tree, "-p", a, "-p", b, "-m", "m1"});
  std::string m2 = git_line(r.work, {"commit-tree", tree, "-p", b, "-p", a, "-m", "m2"});
  auto scope = ReadCacheScope::open_native();
  NativeQuestion q;
  q.kind = QuestionKind::MergeBase;
  q.a = *parse_oid(m1);
  q.b = *parse_oid(m2);
  ReadCacheScope::set_fresh_read_budget(512);
  EXPECT_FALSE(native_refs::answer_git(q, r.work, std::nullopt));
  // A commit compared with itself has exactly one merge base, which is the commit.
  q.b = q.a;
  auto same = native_refs::answer_git(q, r.work, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->out, m1 + "\n");
}

TEST_F(Reader, AnExcludedCommitWithThousandsOfAncestorsIsWalkedExactly) {
  std::string stream;
  const int n = 4200;
  // Each round adds one commit without files, one second later than the last. The first has no
  // from line and becomes the root; commit 2 says "from :1", and so on up the chain. The 1 after
  // data is the message length in bytes and must match the text.
  for (int i = 1; i <= n; ++i) {
    stream += "commit refs/heads/long\nmark :" + std::to_string(i) +
              "\ncommitter C <c@example.com> " + std::to_string(1600000000 + i) + " +0000\ndata 1\nc\n";
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    stream += "\n";
  }
  auto res = test_support::run({"git", "fast-import", "--quiet"}, r.work, test_support::hermetic_git_env(), stream);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::string tip = git_line(r.work, {"rev-parse", "long"});
  // This commit is number 4199 of the chain, so all but the tip are hidden and the count must be
  // 1.
  std::string below = git_line(r.work, {"rev-parse", "long~1"});
  auto scope = ReadCacheScope::open_native();
  NativeQuestion q;
  q.kind = QuestionKind::CountExcluding;
  q.a = *parse_oid(tip);
  q.hidden = {*parse_oid(below)};
  // However long the excluded side's history, the walk stops where the two sides meet.
  auto counted = native_refs::answer_git(q, r.work, std::nullopt);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->out, "1\n");
  // The ancestry test answers as well.
  EXPECT_EQ(native_refs::is_ancestor(r.work, {}, below, tip), native_refs::Tri::Yes);
}

// A difference asked about some paths reads only the folders that lead to them, and lists what
// git's diff limited to those literal paths lists.
TEST_F(Reader, DifferenceUnderPathsIsGitsDiffUnderThem) {
  const std::string base = r.head();
  r.commit("src/a/one.c", "1\n");
  r.commit("src/a/deep/two.c", "2\n");
  r.commit("src/b.c", "b\n");
  // The name swap is a file in the middle commit and a folder at the tip, so one path changes its
  // kind between the two.
  r.commit("swap", "a file\n");
  const std::string middle = r.head();
  git(r.work, {"rm", "-q", "swap"});
  r.commit("swap/inner", "now a folder\n");
  r.commit("docs/readme", "r\n");
  r.commit("src/a/deep/two.c", "2 again\n");
  const std::string tip = r.head();
  git_repository* repo = directory_repository(StoreKey{r.work, std::nullopt});
  ASSERT_NE(repo, nullptr);
  // The row with "sr" and "src/a/deep/two" holds mere beginnings of names. They must match
  // nothing, since a path covers itself and what lies below it, not names that start alike.
  const std::vector<std::vector<std::string>> rows = {
      {"src"}, {"src/a"}, {"src/a/deep/two.c"}, {"src/a/deep/two.c", "docs"}, {"swap"}, {"swap/inner"},
      {"sr", "src/a/deep/two"}, {"nothing/here", "src/b.c"},
  };
  // The last pair runs backwards, so files added on the way forward are seen as deletions.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{base, tip}, {middle, tip}, {tip, base}}) {
    for (const auto& paths : rows) {
      // Without rename detection a moved file is listed under both names. The literal prefix stops
      // git from reading a path as a pattern.
      std::vector<std::string> args = {"diff", "--name-only", "--no-renames", from, to, "--"};
      for (const auto& p : paths) args.push_back(":(literal)" + p);
      std::string listed = git(r.work, args);
      std::set<std::string> by_git;
      for (std::size_t at = 0; at < listed.size();) {
        std::size_t nl = listed.find('\n', at);
        // A last line without a newline ends at the end of the text, and empty pieces are not
        // inserted.
        if (nl == std::string::npos) nl = listed.size();
        if (nl > at) by_git.insert(listed.substr(at, nl - at));
        at = nl + 1;
      }
      auto changed = changed_paths(repo, *parse_oid(from), *parse_oid(to), paths);
      ASSERT_TRUE(changed) << paths.front();
      EXPECT_EQ(*changed, by_git) << from << ".." << to << " under " << ::testing::PrintToString(paths);
    }
  }
  // git reads these as whole folders: left to it.
  for (const std::vector<std::string>& paths : {std::vector<std::string>{"src/a/"}, std::vector<std::string>{""}})
    EXPECT_FALSE(changed_paths(repo, *parse_oid(base), *parse_oid(tip), paths)) << paths.front();
}

}  // namespace
}  // namespace korvel::native_objects
