// Ancestry through the commit-graph file, against git, with the file missing, partial, split into
// a chain of layers, foreign or damaged; and the file's reader against git's own listing.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "native_objects/read_scope.hpp"
#include "native_refs/commit_graph.hpp"
#include "native_refs/native_env.hpp"
#include "native_refs/native_refs.hpp"
#include "support/fixtures.hpp"

namespace korvel::native_refs {
namespace {
namespace fs = std::filesystem;
using native_objects::parse_oid;
using native_objects::ReadCacheScope;
using test_native::git_line;
using test_support::git;
using test_support::git_result;
using test_support::RepoFixture;

// A random history made with commit-tree: merges of two and of four parents, two roots.
struct Dag {
  // In order of creation, so the parents of a commit sit at lower indexes than the commit itself.
  std::vector<std::string> commits;
};

// The commits share one tree and differ by message and parents. Parents come from the eight newest
// commits, which keeps the history narrow but tangled, and the fixed seed gives the same shape on
// every run.
Dag make_dag(const fs::path& work, int count, unsigned seed) {
  std::string tree = git_line(work, {"rev-parse", "HEAD^{tree}"});
  Dag d;
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> args{"commit-tree", tree, "-m", "c" + std::to_string(i)};
    std::size_t want = 0;
    if (i == 1 || d.commits.empty()) want = 0;  // two roots
    else if (rng() % 9 == 0 && d.commits.size() > 4) want = 4;
    else if (rng() % 4 == 0 && d.commits.size() > 2) want = 2;
    else want = 1;
    // The set drops repeated draws, so a commit never names the same parent twice. The loop can
    // end because the size guards above leave enough candidates: four parents need more than four
    // commits, and with five the window covers all five. Iteration is ascending, so the oldest
    // chosen commit becomes the first parent.
    std::set<std::size_t> chosen;
    while (chosen.size() < want) chosen.insert(d.commits.size() - 1 - rng() % std::min<std::size_t>(d.commits.size(), 8));
    for (auto p : chosen) {
      args.push_back("-p");
      args.push_back(d.commits[p]);
    }
    d.commits.push_back(git_line(work, args));
  }
  return d;
}

// commit-tree moves no reference, so its commits stay invisible to "--reachable" until a reference
// points at them or at a descendant.
void point(const fs::path& work, const std::string& ref, const std::string& id) { git(work, {"update-ref", ref, id}); }

// A graph may change how ancestry is found but not the answer, so all of these kinds run under the
// same expectations, the damaged ones included.
enum class GraphKind { None, Whole, Half, Chain, ChainAndFile, Foreign, Truncated, NotAGraph };

struct GraphCase {
  const char* name;
  GraphKind kind;
};

// Writes the graph the case asks for; the branch "main" ends at the last commit either way.
void write_graph(const fs::path& work, const Dag& d, GraphKind kind, const fs::path& scratch) {
  const std::size_t n = d.commits.size();
  const fs::path file = work / ".git" / "objects" / "info" / "commit-graph";
  switch (kind) {
    case GraphKind::None:
      break;
    case GraphKind::Whole:
      point(work, "refs/heads/main", d.commits.back());
      git(work, {"commit-graph", "write", "--reachable"});
      break;
    case GraphKind::Half:
      // Only the history of the middle commit gets described. The branch main moves to the last
      // commit after the graph is written, so a walk from there starts outside the graph and may
      // enter it on the way down.
      point(work, "refs/heads/part", d.commits[n / 2]);
      git(work, {"commit-graph", "write", "--reachable"});
      break;
    case GraphKind::Chain:
    case GraphKind::ChainAndFile:
      if (kind == GraphKind::ChainAndFile) {
        // A single file of half the history beside a chain of all of it: both readers take the file.
        point(work, "refs/heads/half", d.commits[n / 2]);
        git(work, {"commit-graph", "write", "--reachable"});
        // Moved aside so that the split writes below do not see the single file, and put back once
        // the chain is complete. A rename does not cross file systems, so scratch must lie on the
        // same one as the repository.
        fs::rename(file, scratch / "commit-graph");
      }
      // Each round adds one layer, as no-merge keeps git from folding it into the layer below.
      // With 60 commits the tips are 20, 40 and 59; every tip is newer than what the earlier ones
      // reach, so no layer comes out empty.
      for (std::size_t k : {n / 3, 2 * n / 3, n - 1}) {
        point(work, "refs/heads/part" + std::to_string(k), d.commits[k]);
        git(work, {"commit-graph", "write", "--reachable", "--split=no-merge"});
      }
      if (kind == GraphKind::ChainAndFile) fs::rename(scratch / "commit-graph", file);
      break;
    case GraphKind::Foreign: {
      // The other repository lives only inside this case, so its graph has to be copied before the
      // closing brace removes it.
      RepoFixture other(false);
      make_dag(other.work, 30, 7);
      git(other.work, {"commit-graph", "write", "--reachable"});
      fs::create_directories(file.parent_path());
      fs::copy_file(other.work / ".git" / "objects" / "info" / "commit-graph", file);
      break;
    }
    case GraphKind::Truncated: {
      point(work, "refs/heads/main", d.commits.back());
      git(work, {"commit-graph", "write", "--reachable"});
      std::string bytes = test_support::read_file(file);
      // Git leaves its graph files read-only, and the rewrite below would fail without the added
      // permission.
      fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
      // The first half keeps the header and so still looks like a graph at its start, while the
      // data it promises further on is cut off.
      test_support::write_file(file, bytes.substr(0, bytes.size() / 2));
      break;
    }
    case GraphKind::NotAGraph:
      fs::create_directories(file.parent_path());
      test_support::write_file(file, std::string(4096, 'x'));
      break;
  }
  point(work, "refs/heads/main", d.commits.back());
}

class GraphAncestry : public ::testing::TestWithParam<GraphCase> {
 protected:
  void SetUp() override { test_native::hermetic_libgit2(); }
};

TEST_P(GraphAncestry, AnswersMatchGit) {
  RepoFixture r(false);
  // The fixed indexes below (59, 30 and the modulus 60) rely on this count.
  Dag d = make_dag(r.work, 60, 11);
  test_support::TempDir scratch("korvel-graph");
  write_graph(r.work, d, GetParam().kind, scratch.path());
  // Opened once the repository has its final shape, since what is read inside the scope may be
  // kept until the outermost scope closes.
  auto scope = ReadCacheScope::open_native();
  ASSERT_NE(layout(r.work), nullptr);
  std::mt19937 rng(5);
  // Chosen by hand for the edges: the whole history in both directions, the second root, a commit
  // against itself (git counts it as its own ancestor), the two unrelated roots, and a child asked
  // as the ancestor of an older commit.
  std::vector<std::pair<std::string, std::string>> pairs{
      {d.commits.front(), d.commits.back()}, {d.commits.back(), d.commits.front()},
      {d.commits[1], d.commits.back()},      {d.commits[30], d.commits[30]},
      {d.commits[0], d.commits[1]},          {d.commits[59], d.commits[58]}};
  for (int i = 0; i < 80; ++i) pairs.emplace_back(d.commits[rng() % 60], d.commits[rng() % 60]);
  for (const auto& [a, b] : pairs) {
    int code = git_result(r.work, {"merge-base", "--is-ancestor", a, b}).exit_code;
    // Git exits with 0 for yes and 1 for no; another code is an error and must not pass for a no.
    ASSERT_TRUE(code == 0 || code == 1);
    // CannotTell fails here too: with a missing or damaged graph the answer has to come from the
    // commit objects instead.
    EXPECT_EQ(is_ancestor(r.work, {}, a, b), code == 0 ? Tri::Yes : Tri::No) << a << " " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, GraphAncestry,
                         ::testing::Values(GraphCase{"none", GraphKind::None}, GraphCase{"whole", GraphKind::Whole},
                                           GraphCase{"half", GraphKind::Half}, GraphCase{"chain", GraphKind::Chain},
                                           GraphCase{"chain_and_file", GraphKind::ChainAndFile},
                                           GraphCase{"foreign", GraphKind::Foreign},
                                           GraphCase{"truncated", GraphKind::Truncated},
                                           GraphCase{"not_a_graph", GraphKind::NotAGraph}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader lists what git lists: every commit, its parents in order, levels above its parents'.
TEST(CommitGraphFile, ReadsWhatGitWrote) {
  test_native::hermetic_libgit2();
  // The chain must read like the single file, with one numbering of positions across its layers,
  // since a parent may lie in a lower layer than its child.
  for (GraphKind kind : {GraphKind::Whole, GraphKind::Chain}) {
    RepoFixture r(false);
    Dag d = make_dag(r.work, 50, 3);
    test_support::TempDir scratch("korvel-graph");
    write_graph(r.work, d, kind, scratch.path());
    auto g = commit_graph::Graph::open(r.work / ".git" / "objects");
    ASSERT_TRUE(g);
    // Each line holds a commit id followed by its parents in order, so the first word is looked up
    // and the remaining words are the expected parents.
    std::istringstream listing(git(r.work, {"rev-list", "--parents", "--all"}));
    std::size_t seen = 0;
    // Reused for every commit, so parents_at has to replace what the previous commit left in it.
    std::vector<std::uint32_t> parents;
    for (std::string line; std::getline(listing, line); ++seen) {
      std::istringstream words(line);
      std::string id;
      words >> id;
      auto pos = g->find(*parse_oid(id));
      ASSERT_TRUE(pos) << id;
      EXPECT_EQ(g->id_at(*pos).hex(), id);
      EXPECT_EQ(g->tree_at(*pos).hex(), git_line(r.work, {"rev-parse", id + "^{tree}"}));
      ASSERT_TRUE(g->parents_at(*pos, parents));
      std::vector<std::string> want, got;
      for (std::string p; words >> p;) want.push_back(p);
      // Stays 0 for a root, which gives a root level 1. A merge whose parents have levels 3 and 5
      // must have level 6.
      std::uint32_t highest = 0;
      for (auto p : parents) {
        got.push_back(g->id_at(p).hex());
        highest = std::max(highest, g->level_at(p));
      }
      EXPECT_EQ(got, want) << id;
      EXPECT_EQ(g->level_at(*pos), highest + 1) << id;
    }
    EXPECT_GE(g->size(), seen);  // it may describe commits no reference reaches any more
    // The highest possible id sorts behind the real ones, so the search runs to the very end of
    // the id table.
    EXPECT_FALSE(g->find(*parse_oid(std::string(40, 'f'))));
  }
}

// Damaged layouts of the files are refused as a whole.
TEST(CommitGraphFile, RefusesDamagedFiles) {
  test_native::hermetic_libgit2();
  RepoFixture r(false);
  Dag d = make_dag(r.work, 20, 9);
  test_support::TempDir scratch("korvel-graph");
  write_graph(r.work, d, GraphKind::Chain, scratch.path());
  const fs::path objects = r.work / ".git" / "objects";
  const fs::path layers = objects / "info" / "commit-graphs";
  const fs::path chain = layers / "commit-graph-chain";
  // Shows that the untouched chain opens, so the refusals below come from the edits and not from
  // the setup.
  ASSERT_TRUE(commit_graph::Graph::open(objects));
  // The chain file names one layer per line by its hash, the base layer first. The first line is
  // cut with its line break, so the pieces can be joined again in another order.
  const std::string lines = test_support::read_file(chain);
  auto first_line = lines.substr(0, lines.find('\n') + 1);
  auto rest = lines.substr(first_line.size());
  for (const auto& [what, text] : std::vector<std::pair<std::string, std::string>>{
           {"a layer left out", rest},
           {"layers out of order", rest + first_line},
           {"an unknown layer", std::string(40, 'a') + "\n" + lines},
           {"not a hash", "zz\n"},
           {"empty", ""}}) {
    test_support::write_file(chain, text);
    EXPECT_FALSE(commit_graph::Graph::open(objects)) << what;
  }
  // Restored and opened once more, so that the next refusal can only come from the layer file.
  test_support::write_file(chain, lines);
  ASSERT_TRUE(commit_graph::Graph::open(objects));
  // A layer file whose bytes no longer match the checksum the chain names it by.
  fs::path layer = layers / ("graph-" + first_line.substr(0, 40) + ".graph");
  std::string bytes = test_support::read_file(layer);
  fs::permissions(layer, fs::perms::owner_write, fs::perm_options::add);
  // The length stays the same; the byte replaced is the last of the checksum that closes the file.
  test_support::write_file(layer, bytes.substr(0, bytes.size() - 1) + "x");
  EXPECT_FALSE(commit_graph::Graph::open(objects));
  // Nothing was put into the scratch directory for a plain chain, so this is the case of a store
  // without any graph.
  EXPECT_FALSE(commit_graph::Graph::open(scratch.path()));
}

// Where the graph describes commits whose objects are gone, git answers from the graph and so do we.
TEST(CommitGraphFile, AnswersFromTheGraphAlone) {
  test_native::hermetic_libgit2();
  RepoFixture r(false);
  Dag d = make_dag(r.work, 40, 21);
  test_support::TempDir scratch("korvel-graph");
  write_graph(r.work, d, GraphKind::Whole, scratch.path());
  // Both roots, one commit from the middle and the tip. Paths between them run through commits
  // whose objects are removed below, so a walk that needs those objects cannot finish.
  const std::set<std::string> kept{d.commits[0], d.commits[1], d.commits[20], d.commits.back()};
  // Only commits the graph describes lose their objects; the rest of the store stays whole.
  std::istringstream described(git(r.work, {"rev-list", "main"}));
  // The commits were made one by one with commit-tree and are loose files, stored under the first
  // two digits of the id and named by the other 38. The listing is complete before the first file
  // goes.
  for (std::string id; std::getline(described, id);)
    if (!kept.contains(id)) fs::remove(r.work / ".git" / "objects" / id.substr(0, 2) / id.substr(2));
  auto scope = ReadCacheScope::open_native();
  ASSERT_NE(layout(r.work), nullptr);
  for (const auto& a : kept)
    for (const auto& b : kept) {
      int code = git_result(r.work, {"merge-base", "--is-ancestor", a, b}).exit_code;
      ASSERT_TRUE(code == 0 || code == 1) << a << " " << b;
      EXPECT_EQ(is_ancestor(r.work, {}, a, b), code == 0 ? Tri::Yes : Tri::No) << a << " " << b;
    }
}

}  // namespace
}  // namespace korvel::native_refs
