// Where a publication goes, through the built program: a second repository, demo, whose origin is
// written in one of the forms people give it (an ssh host alias, an scp-like address, a host with
// no dot), and which git reaches through an ssh stand-in serving local bare repositories, so that
// each push really happens or is refused. The private github.com/acme/gizmo beside it names the
// term "gizmo".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "registry/store.hpp"
#include "support/command_world.hpp"

namespace korvel::app::destinations {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

// The public github.com/o/n of the boundary world, whose checkout's view of its origin's main may
// be other than what the origin holds.
struct BaseWorld : test_support::HostedWorld {
  BaseWorld() {
    build_boundary_world();
    write_rules("{publication: local-direct, approvals: none, drafts: {disabled: true}}");
  }
  // `name` cut from `from` with one commit whose subject is `subject`; the checkout back on main.
  std::string branch(const std::string& name, const std::string& from, const std::string& subject) const {
    git(work, {"checkout", "-q", "-b", name, from});
    write_file(work / (name.substr(name.rfind('/') + 1) + ".txt"), "neutral notes\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", subject});
    git(work, {"checkout", "-q", "main"});
    return rev(work, name);
  }
  // A commit naming the term, pushed to the origin's main and fetched, then taken off the origin
  // again by its maintainers: the checkout's origin/main still has it.
  std::string rewound_leak() const {
    const std::string leak = branch("leaked", "main", "feat: from gizmo");
    const std::string before = rev(bare, "refs/heads/main");
    git(work, {"push", "-q", bare.string(), leak + ":refs/heads/main"});
    git(work, {"fetch", "-q", bare.string(), "+refs/heads/main:refs/remotes/origin/main"});
    git(bare, {"update-ref", "refs/heads/main", before});
    return leak;
  }
  // A closed pull request 11 whose base feature/base is gone from the origin.
  void closed_pull_over_deleted_base() {
    records::Value p = records::Value::object();
    p.set("number", records::Value(11));
    p.set("head", records::Value("topic"));
    p.set("base", records::Value("feature/base"));
    p.set("title", records::Value("t"));
    p.set("body", records::Value("b"));
    p.set("draft", records::Value(false));
    p.set("state", records::Value("CLOSED"));
    p.set("base_deleted", records::Value(true));
    p.set("head_oid", records::Value("abc11"));
    records::Value pulls = records::Value::array();
    pulls.push(std::move(p));
    gh.hosted("o/n").set("pulls", std::move(pulls));
    gh.save();
  }
  bool origin_carries(const std::string& bytes) const {
    std::string ids;
    std::istringstream lines(git(bare, {"rev-list", "--all", "--objects"}));
    for (std::string line; std::getline(lines, line);) ids += line.substr(0, line.find(' ')) + "\n";
    CmdResult objects = test_support::run({"git", "-C", bare.string(), "cat-file", "--batch"}, {},
                                          test_support::hermetic_git_env(), ids);
    return objects.out.find(bytes) != std::string::npos;
  }
};

// A namespace in the environment moves nothing korvel reads, fetches or pushes: the references
// are the repository's own.
TEST(BoundaryDestinations, ANamespaceInTheEnvironmentMovesNoReference) {
  BaseWorld w;
  w.env["GIT_NAMESPACE"] = "team";
  w.branch("c-ns", "main", "feat: notes");
  CmdResult r = w.korvel({"preserve", "c-ns", "--repo", w.work.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(w.rev(w.bare, "refs/heads/c-ns"), w.rev(w.work, "c-ns"));
  w.branch("c-in", "main", "feat: more notes");
  r = test_support::run({KORVEL_BINARY, "integrate", "c-in", "--push"}, w.work, w.env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(w.rev(w.bare, "refs/heads/main"), w.rev(w.work, "main"));
  EXPECT_EQ(git(w.bare, {"for-each-ref", "refs/namespaces"}), "");
  EXPECT_EQ(w.rev(w.work, "refs/remotes/origin/main"), w.rev(w.work, "main")) << "the fetch pruned nothing";
}

}  // namespace
}  // namespace korvel::app::destinations
