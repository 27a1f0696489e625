// The gh double itself: what tests rely on when they point KORVEL_GH at it.
#include "support/gh_double.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvel::test_support {
namespace {

// Starts the double as a separate process, with the environment that leads it to the state gh
// holds. The arguments are copied so the program can go in front.
CmdResult gh_run(const GhDouble& gh, std::vector<std::string> args) {
  args.insert(args.begin(), gh.program().string());
  return run(args, {}, gh.env());
}

TEST(GhDouble, AnswersLogsAndFailsAsScripted) {
  GhDouble gh;
  gh.set_repo_visibility("acme/tool", "internal");
  CmdResult ok = gh_run(gh, {"api", "repos/acme/tool"});
  EXPECT_EQ(ok.exit_code, 0);
  auto repo = records::parse_json(ok.out);
  ASSERT_TRUE(repo.ok()) << ok.out;
  EXPECT_EQ(repo->find("visibility")->as_string(), "internal");

  CmdResult missing = gh_run(gh, {"api", "repos/acme/none"});
  EXPECT_EQ(missing.exit_code, 1);
  // An unknown repository fails in gh's own words and exit code, so callers that read the 404 text
  // can be tested.
  EXPECT_EQ(missing.err, "gh: Not Found (HTTP 404)\n");

  CmdResult unknown = gh_run(gh, {"issue", "list"});
  // A command the double does not handle exits with 64 and not 1, which keeps a gap in the double
  // apart from a failure it plays.
  EXPECT_EQ(unknown.exit_code, 64);
  EXPECT_NE(unknown.err.find("no handler"), std::string::npos);

  // With prefix set, the single word pr also matches longer commands such as pr list.
  gh.script({"pr"}, 3, "partial", "boom\n", 0, /*prefix=*/true);
  CmdResult scripted = gh_run(gh, {"pr", "list"});
  EXPECT_EQ(scripted.exit_code, 3);
  EXPECT_EQ(scripted.out, "partial");
  EXPECT_EQ(scripted.err, "boom\n");

  // Calls are logged in order, without the program's name, and failed or unhandled ones are
  // included.
  EXPECT_EQ(gh.calls(), (std::vector<std::vector<std::string>>{
                            {"api", "repos/acme/tool"}, {"api", "repos/acme/none"}, {"issue", "list"}, {"pr", "list"}}));
  gh.clear_calls();
  EXPECT_TRUE(gh.calls().empty());

  gh.break_state();
  // The same request succeeded at the start of the test, so the failure comes from the broken
  // state alone.
  CmdResult broken = gh_run(gh, {"api", "repos/acme/tool"});
  EXPECT_EQ(broken.exit_code, 70);
  EXPECT_NE(broken.err.find("is not JSON"), std::string::npos);
}

// A repository whose branches the double keeps by name, without an origin.
void hosted_branches(GhDouble& gh, const std::vector<std::pair<std::string, std::string>>& tips) {
  auto branches = records::Value::object();
  for (const auto& [name, tip] : tips) branches.set(name, records::Value(tip));
  gh.hosted("o/n").set("branches", std::move(branches));
  // Starts with an empty list, so the first pull created gets number 1.
  gh.hosted("o/n").set("pulls", records::Value::array());
  // The double runs in other processes, which see these edits only after they are saved.
  gh.save();
}

std::string head_oid(const GhDouble& gh, int number) {
  CmdResult r = gh_run(gh, {"pr", "view", std::to_string(number), "--repo", "o/n", "--json", "headRefOid"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto parsed = records::parse_json(r.out);
  // Unusable output becomes "?", so the caller's comparison fails with a readable value and no
  // null pointer is followed.
  if (!parsed.ok() || !parsed->find("headRefOid")) return "?";
  return parsed->find("headRefOid")->as_string();
}

TEST(GhDouble, ConcurrentCreatesNeverShareANumberNorLoseAPull) {
  GhDouble gh;
  constexpr int kCalls = 8;
  std::vector<std::pair<std::string, std::string>> tips{{"main", std::string(40, 'a')}};
  for (int i = 0; i < kCalls; ++i) tips.emplace_back("f" + std::to_string(i), std::string(40, 'b'));
  hosted_branches(gh, tips);
  std::vector<CmdResult> results(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed. The index is captured by value because the loop goes on changing its own.
      results[i] = gh_run(gh, {"pr", "create", "--repo", "o/n", "--head", "f" + std::to_string(i), "--base", "main",
                               "--title", "t", "--body", "b"});
    });
  }
  for (auto& t : callers) t.join();
  std::set<std::string> urls;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    urls.insert(r.out);
  }
  // Each create prints its pull's URL, so eight different texts mean eight different numbers.
  EXPECT_EQ(urls.size(), static_cast<std::size_t>(kCalls));
  // The children changed the saved state, and the copy held here is stale until reloaded. Counting
  // the pulls then catches one overwritten by another, which the URLs alone would not show.
  gh.reload();
  EXPECT_EQ(gh.hosted("o/n").find("pulls")->as_array().size(), static_cast<std::size_t>(kCalls));
}

TEST(GhDouble, APullNoLongerOpenKeepsTheHeadItHad) {
  GhDouble gh;
  const std::string first(40, 'b'), later(40, 'c');
  hosted_branches(gh, {{"main", std::string(40, 'a')}, {"f", first}, {"g", first}});
  ASSERT_EQ(gh_run(gh, {"pr", "create", "--repo", "o/n", "--head", "f", "--base", "main", "--title", "t", "--body",
                        "b"}).exit_code, 0);
  ASSERT_EQ(gh_run(gh, {"api", "repos/o/n/pulls/1", "--method", "PATCH", "-f", "state=closed"}).exit_code, 0);
  // Must come before the edits below: saving the older copy would drop the pull the child process
  // created and closed.
  gh.reload();
  // A merged pull laid out without the head it merged answers its branch's tip.
  auto merged = records::Value::object();
  merged.set("number", records::Value(2));
  merged.set("head", records::Value("g"));
  merged.set("base", records::Value("main"));
  merged.set("state", records::Value("MERGED"));
  gh.hosted("o/n").find("pulls")->push(std::move(merged));
  // f moves from first to later only after pull 1 was closed, so a head looked up from the branch
  // now would give the wrong id.
  gh.hosted("o/n").find("branches")->set("f", records::Value(later));
  gh.save();
  EXPECT_EQ(head_oid(gh, 1), first) << "the head at closing, not the branch as it moved since";
  // Pull 2 has no recorded head commit, so the answer is the tip of g, which has not moved.
  EXPECT_EQ(head_oid(gh, 2), first);
}

}  // namespace
}  // namespace korvel::test_support
