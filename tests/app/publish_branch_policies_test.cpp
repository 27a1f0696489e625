// `korvel publish-branch` through the built program under each change-request policy, on a fresh
// run and on a resumed verified publication: a registered checkout whose hosted origin git
// reaches as a local bare repository, and the gh double for the host.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/command_world.hpp"
#include "verified/verified.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

// One registered checkout of github.com/o/n with `main` on its origin, the host's side in the
// double, and the check waits short.
struct HostedCheckout : test_support::HostedWorld {
  HostedCheckout() {
    build_world({.hosted_origin = true});
    quick_checks();
  }

  void rules(const std::string& default_section) const {
    write_file(home.path() / "rules.yml", "version: 4\ndefault: " + default_section + "\nrules: []\n");
  }
  // `name` cut from main with one commit; the checkout goes back to main.
  std::string branch(const std::string& name, const std::string& message) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    write_file(work / (name + ".txt"), message + "\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", message});
    git(work, {"checkout", "-q", "main"});
    return rev(work, name);
  }
  CmdResult publish_branch(const std::string& name) const {
    return test_support::run({KORVEL_BINARY, "publish-branch", name, "--repo", work.string(), "--term-scope-empty"},
                             {}, env);
  }
  int host_calls(const std::string& verb) const {
    int n = 0;
    for (const auto& call : gh.calls())
      if (call.size() > 1 && call[0] == "pr" && call[1] == verb) ++n;
    return n;
  }
  // The record a publication leaves once its change request was open, and that change request
  // open on the host.
  void verified_publication_open_at(const std::string& name, const std::string& tip, int number) {
    git(work, {"push", "-q", bare.string(), name});
    verified::VerifiedPublication publication{identity, name, "main", work, work, trailers::TrailerKeys::defaults()};
    verified::record_verified_publication(publication, tip, std::to_string(number),
                                          fmt::format("https://github.com/o/n/pull/{}", number));
    auto pull = records::Value::object();
    pull.set("number", records::Value(number));
    pull.set("head", records::Value(name));
    pull.set("base", records::Value("main"));
    pull.set("title", records::Value("feat: verified"));
    pull.set("state", records::Value("OPEN"));
    auto pulls = records::Value::array();
    pulls.push(std::move(pull));
    gh.hosted("o/n").set("pulls", std::move(pulls));
    gh.save();
  }
};

struct Road {
  const char* rules;
  std::string out;  // with the change request's URL in {}
  const char* state;
  bool merged;      // main on origin carries the branch's content
  bool draft;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> r = {
      {"{publication: change-open, approvals: none, drafts: {disabled: true}}", "change request open at {}\n", "OPEN",
       false, false},
      {"{publication: change-open, approvals: required}",
       "change request's checks are green at {}, and it is kept as a draft for its user's review\n", "OPEN", false,
       true},
      {"{publication: change-auto, approvals: none, drafts: {disabled: true}}", "merged at {}\n", "MERGED", true, false},
      {"{publication: change-direct, approvals: none, drafts: {disabled: true}}", "merged at {}\n", "MERGED", true,
       false},
  };
  return r;
}

TEST(PublishBranchPolicies, AFreshBranchIsPushedOpenedAndWatchedOrMerged) {
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.rules);
    HostedCheckout w;
    w.rules(road.rules);
    const std::string tip = w.branch("feature/p", "feat: published by branch");
    CmdResult r = w.publish_branch("feature/p");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format(fmt::runtime(road.out), "https://github.com/o/n/pull/1"));
    EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/p"), tip) << "the branch is pushed as it is";
    EXPECT_EQ(w.host_calls("create"), 1);
    w.gh.reload();
    auto pull = w.gh.pull("o/n", 1);
    ASSERT_FALSE(pull.is_null());
    EXPECT_EQ(pull.find("head")->as_string(), "feature/p");
    EXPECT_EQ(pull.find("base")->as_string(), "main");
    EXPECT_EQ(pull.find("title")->as_string(), "feat: published by branch");
    EXPECT_EQ(pull.find("state")->as_string(), road.state);
    EXPECT_EQ(pull.find("draft")->as_bool(), road.draft);
    EXPECT_EQ(w.rev(w.bare, "main^{tree}") == w.rev(w.work, "feature/p^{tree}"), road.merged);
    EXPECT_EQ(w.host_calls("merge") > 0, road.merged);
  }
}

TEST(PublishBranchPolicies, AResumedPublicationIsTakenUpAtItsChecksUnderEveryPolicy) {
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.rules);
    HostedCheckout w;
    w.rules(road.rules);
    const std::string tip = w.branch("feature/v", "feat: verified");
    w.verified_publication_open_at("feature/v", tip, 7);
    CmdResult r = w.publish_branch("feature/v");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("korvel: resuming the verified publication of feature/v at " + tip + ": "),
              std::string::npos)
        << r.err;
    const std::string url = "https://github.com/o/n/pull/7";
    // The resumed change request was never a draft, so no road keeps it as one.
    const std::string out = road.draft ? "change request open at {}\n" : road.out;
    EXPECT_EQ(r.out, fmt::format(fmt::runtime(out), url));
    EXPECT_EQ(w.host_calls("create"), 0) << "nothing is opened again";
    const fs::path runs = w.home.path() / "workspaces" / "publications";
    EXPECT_TRUE(!fs::exists(runs) || fs::is_empty(runs)) << "no run was cut";
    w.gh.reload();
    EXPECT_EQ(w.gh.pull("o/n", 7).find("state")->as_string(), road.state);
    EXPECT_EQ(w.rev(w.bare, "main^{tree}") == w.rev(w.work, "feature/v^{tree}"), road.merged);
    // The checkout's own main only ever follows origin; a landing is recorded on the branch.
    EXPECT_EQ(w.rev(w.work, "main"), w.rev(w.bare, "main"));
    EXPECT_EQ(test_support::git(w.work, {"log", "-1", "--format=%s", "feature/v"}),
              road.merged ? "chore: record the landing of feature/v\n" : "feat: verified\n");
  }
}

TEST(PublishBranchPolicies, AMergeTheHostNeverMakesRunsOutOfTimeAndTheBranchStaysWhole) {
  HostedCheckout w;
  w.rules("{publication: change-auto, approvals: none, drafts: {disabled: true}}");
  const std::string tip = w.branch("feature/slow", "feat: slow to land");
  w.gh.script({"pr", "merge"}, 0, "", "", 0, true);  // armed, and the host never merges it
  CmdResult r = w.publish_branch("feature/slow");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("korvel: checks unsettled: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("preserved"), std::string::npos) << "publish-branch prints no preserved line";
  EXPECT_EQ(w.rev(w.work, "feature/slow"), tip);
  EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/slow"), tip);
  EXPECT_NE(w.rev(w.bare, "main^{tree}"), w.rev(w.work, "feature/slow^{tree}"));
}

}  // namespace
}  // namespace korvel::app
