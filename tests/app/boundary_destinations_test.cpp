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

struct DestinationWorld : test_support::HostedWorld {
  fs::path ssh_root, demo, demo_bare;

  DestinationWorld() {
    build_boundary_world();
    write_rules("{publication: local-direct, approvals: none, drafts: {disabled: true}}");
    ssh_root = dir.path() / "ssh";
    fs::create_directories(ssh_root);
    env["SSH_STANDIN_ROOT"] = ssh_root.string();
    git_config("[core]\n\tsshCommand = " + (fs::path(KORVEL_TEST_TOOLS_DIR) / "ssh_standin").string() +
               "\n[ssh]\n\tvariant = ssh\n");
  }
  // Configuration in force for every git korvel runs (its global file).
  void git_config(const std::string& text) const {
    std::ofstream(home.path() / "gitconfig", std::ios::app) << text;
  }
  // demo's bare repository where the stand-in serves `host`:`path`, a checkout of it whose origin
  // is `url`, registered through the program; its registered identity key is returned.
  std::string demo_at(const std::string& host, const std::string& path, const std::string& url) {
    demo_bare = ssh_root / host / path;
    fs::create_directories(demo_bare.parent_path());
    git(dir.path(), {"init", "-q", "--bare", "-b", "main", demo_bare.string()});
    return demo_from(url);
  }
  // demo's bare repository at a local path, its checkout's origin `url` naming it.
  std::string demo_local(const std::string& url) {
    demo_bare = dir.path() / "demo.git";
    git(dir.path(), {"init", "-q", "--bare", "-b", "main", demo_bare.string()});
    return demo_from(url);
  }
  std::string demo_from(const std::string& url) {
    git(dir.path(), {"clone", "-q", demo_bare.string(), "demo"});
    demo = fs::canonical(dir.path() / "demo");
    write_file(demo / "README", "demo\n");
    git(demo, {"add", "-A"});
    git(demo, {"commit", "-q", "-m", "initial"});
    git(demo, {"push", "-q", "origin", "main"});
    git(demo, {"remote", "set-head", "origin", "main"});
    git(demo, {"remote", "set-url", "origin", url});
    const fs::path hook = demo / ".git" / "hooks" / "pre-push";
    write_file(hook, "#!/bin/sh\nexit 0\n");
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
    CmdResult registered = korvel({"register", demo.string()});
    EXPECT_EQ(registered.exit_code, 0) << registered.err;
    auto reg = registry::load();
    EXPECT_TRUE(reg.ok());
    if (!reg.ok()) return {};
    auto checkout = reg->checkouts.find("demo");
    return checkout == reg->checkouts.end() ? std::string() : checkout->second.identity;
  }
  // `name` cut from main in demo with one commit whose subject is `subject`, the file it adds
  // holding that text too; back on main.
  void branch(const std::string& name, const std::string& subject) const {
    git(demo, {"checkout", "-q", "-b", name, "main"});
    write_file(demo / (name.substr(name.rfind('/') + 1) + ".txt"), subject + "\n");
    git(demo, {"add", "-A"});
    git(demo, {"commit", "-q", "-m", subject});
    git(demo, {"checkout", "-q", "main"});
  }
  CmdResult in_demo(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run(args, demo, env);
  }
  // A session opened on demo, given one commit with `subject`, published.
  CmdResult session_publish(const std::string& subject) const {
    CmdResult opened = korvel({"session", "open", demo.string()});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    auto answer = records::parse_json(opened.out);
    if (opened.exit_code != 0 || !answer.ok()) return opened;
    const fs::path worktree(answer->find("worktree")->as_string());
    write_file(worktree / "session.txt", subject + "\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", subject});
    return korvel({"publish", answer->find("token")->as_string(), "--title", "feat: the session's work"});
  }
  // Whether any object demo's bare repository's references reach holds these bytes.
  bool demo_carries(const std::string& bytes) const {
    std::string ids;
    std::istringstream lines(git(demo_bare, {"rev-list", "--all", "--objects"}));
    for (std::string line; std::getline(lines, line);) ids += line.substr(0, line.find(' ')) + "\n";
    CmdResult objects = test_support::run({"git", "-C", demo_bare.string(), "cat-file", "--batch"}, {},
                                          test_support::hermetic_git_env(), ids);
    return objects.out.find(bytes) != std::string::npos;
  }
  // The pushes the stand-in served.
  int receive_packs() const {
    std::ifstream log(ssh_root / "connections");
    int n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find("\tgit-receive-pack\t") != std::string::npos) ++n;
    return n;
  }
};

// One way of publishing demo's work: preserve, integrate --push, publish-branch, a session's
// publish; of a branch `name` (where the way names one) whose commit says `subject`.
using Verb = std::function<CmdResult(DestinationWorld&, const std::string& name, const std::string& subject)>;
struct Way {
  const char* name;
  Verb run;
};
const std::vector<Way> kWays = {
    {"preserve",
     [](DestinationWorld& w, const std::string& name, const std::string& subject) {
       w.branch(name, subject);
       return w.korvel({"preserve", name, "--repo", w.demo.string()});
     }},
    {"integrate --push",
     [](DestinationWorld& w, const std::string& name, const std::string& subject) {
       w.branch(name, subject);
       return w.in_demo({"integrate", name, "--push"});
     }},
    {"publish-branch",
     [](DestinationWorld& w, const std::string& name, const std::string& subject) {
       w.branch(name, subject);
       return w.korvel({"publish-branch", name, "--repo", w.demo.string()});
     }},
    {"a session's publish",
     [](DestinationWorld& w, const std::string&, const std::string& subject) { return w.session_publish(subject); }},
};

struct Shape {
  const char* origin;       // demo's origin as its checkout writes it
  const char* host;         // where the stand-in serves it
  const char* path;
  const char* key;          // the identity key registration gives it
  const char* rewrite = "";  // a url.*.insteadOf the home's git configuration holds
};

const Shape kAlias{"git@github-work:octo/demo.git", "github-work", "octo/demo.git", "github-work/octo/demo"};

// An origin on a host korvel cannot ask about is a remote one all the same: a publication there
// is checked as public, whatever the host's name looks like, and clean work still goes out.
void check_as_public(const Way& way, const std::vector<Shape>& shapes) {
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(shape.origin) + " through " + way.name);
    DestinationWorld w;
    w.git_config(shape.rewrite);
    EXPECT_EQ(w.demo_at(shape.host, shape.path, shape.origin), shape.key);
    const std::string refs_before = git(w.demo_bare, {"for-each-ref"});
    CmdResult r = way.run(w, "feature/x", "feat: notes for gizmo");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("public output carries a term of a private repository"), std::string::npos) << r.err;
    EXPECT_FALSE(w.demo_carries("gizmo"));
    EXPECT_EQ(git(w.demo_bare, {"for-each-ref"}), refs_before);
    EXPECT_EQ(w.receive_packs(), 0) << "nothing was sent";
    // The same way with clean work goes out, through the stand-in.
    r = way.run(w, "feature/y", "feat: neutral notes");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(git(w.demo_bare, {"for-each-ref"}), refs_before) << "clean work reaches the origin";
    EXPECT_GE(w.receive_packs(), 1);
  }
}

TEST(BoundaryDestinations, PreserveToAnUnaskableRemoteHostIsCheckedAsPublic) {
  check_as_public(kWays[0], {
                                kAlias,
                                {"ssh://git@github-work/octo/demo.git", "github-work", "octo/demo.git",
                                 "github-work/octo/demo"},
                                {"https://localhost/octo/demo.git", "localhost", "octo/demo.git", "localhost/octo/demo",
                                 "[url \"ssh://localhost/\"]\n\tinsteadOf = https://localhost/\n"},
                            });
}

TEST(BoundaryDestinations, IntegratePushToAnUnaskableRemoteHostIsCheckedAsPublic) {
  check_as_public(kWays[1], {kAlias, {"git@gh:octo/demo.git", "gh", "octo/demo.git", "gh/octo/demo"}});
}

TEST(BoundaryDestinations, PublishBranchToAnUnaskableRemoteHostIsCheckedAsPublic) {
  check_as_public(kWays[2], {
                                kAlias,
                                {"ssh://git@github-work:22/octo/demo.git", "github-work", "octo/demo.git",
                                 "github-work/octo/demo"},
                                // A dotted host that is not GitHub was checked before; it stays so.
                                {"git@git.example.com:octo/demo.git", "git.example.com", "octo/demo.git",
                                 "git.example.com/octo/demo"},
                            });
}

TEST(BoundaryDestinations, ASessionsPublishToAnUnaskableRemoteHostIsCheckedAsPublic) {
  check_as_public(kWays[3], {
                                kAlias,
                                {"https://github-work/octo/demo.git", "github-work", "octo/demo.git",
                                 "github-work/octo/demo",
                                 "[url \"ssh://git@github-work/\"]\n\tinsteadOf = https://github-work/\n"},
                            });
}

// Only a place on this machine is not public: an origin that is a local path or a file:// URL
// takes whatever is published there without a check.
TEST(BoundaryDestinations, ALocalOriginIsNeverCheckedAsPublic) {
  const std::vector<std::pair<bool, const Way*>> rows = {
      {false, &kWays[0]}, {false, &kWays[1]}, {true, &kWays[2]}, {true, &kWays[3]}};
  for (const auto& [file_url, way] : rows) {
    SCOPED_TRACE(std::string(file_url ? "file:// origin" : "path origin") + " through " + way->name);
    DestinationWorld w;
    const fs::path bare = w.dir.path() / "demo.git";
    w.demo_local(file_url ? "file://" + bare.string() : bare.string());
    w.env["KORVEL_BOUNDARY_DIAGNOSTICS"] = (w.home.path() / "diagnostics.ndjson").string();
    CmdResult r = way->run(w, "feature/x", "feat: notes for gizmo");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(w.demo_carries("gizmo"));
    EXPECT_FALSE(fs::exists(w.home.path() / "diagnostics.ndjson")) << "no publication check ran";
  }
}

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

// How the checkout's origin/main came to stand elsewhere than the origin's main, with the commit
// that names the term under it: returns that commit.
struct Stale {
  const char* name;
  std::function<std::string(BaseWorld&)> make;
};
const std::vector<Stale> kStale = {
    {"a fetch refspec that no longer covers main, the origin rewound",
     [](BaseWorld& w) {
       const std::string leak = w.rewound_leak();
       git(w.work, {"push", "-q", w.bare.string(), "main:refs/heads/dev"});
       git(w.work, {"remote", "set-branches", "origin", "dev"});
       return leak;
     }},
    {"origin/main set by hand, the fetch writing its branches elsewhere",
     [](BaseWorld& w) {
       const std::string leak = w.branch("leaked", "main", "feat: from gizmo");
       git(w.work, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/mirror/*"});
       git(w.work, {"update-ref", "refs/remotes/origin/main", leak});
       return leak;
     }},
};

struct Pusher {
  const char* name;
  // Publishes work cut from `leak` (the commit that names the term).
  std::function<CmdResult(BaseWorld&, const std::string& leak)> run;
};
const std::vector<Pusher> kPushers = {
    {"preserve",
     [](BaseWorld& w, const std::string& leak) {
       w.branch("feature/x", leak, "feat: notes");
       return w.korvel({"preserve", "feature/x", "--repo", w.work.string()});
     }},
    {"integrate --push",
     [](BaseWorld& w, const std::string& leak) {
       w.branch("feature/x", leak, "feat: notes");
       return test_support::run({KORVEL_BINARY, "integrate", "feature/x", "--push"}, w.work, w.env);
     }},
    {"change reopen --restore-base-at",
     [](BaseWorld& w, const std::string& leak) {
       const std::string at = w.branch("feature/base", leak, "feat: notes");
       w.closed_pull_over_deleted_base();
       return w.korvel({"change", "reopen", "https://github.com/o/n/pull/11", "--restore-base-at", at});
     }},
    {"publish-branch",
     [](BaseWorld& w, const std::string& leak) {
       w.branch("feature/x", leak, "feat: notes");
       return w.korvel({"publish-branch", "feature/x", "--repo", w.work.string()});
     }},
};

// What the scan leaves unread is what the origin holds now, not what the checkout last saw of it:
// work above a term commit the origin no longer has is read with it, on every path that pushes.
void check_read_with_the_term_commit(const Stale& stale) {
  for (const Pusher& pusher : kPushers) {
    SCOPED_TRACE(std::string(pusher.name) + " with " + stale.name);
    BaseWorld w;
    const std::string leak = stale.make(w);
    const std::string main_before = w.rev(w.bare, "refs/heads/main");
    CmdResult r = pusher.run(w, leak);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("public output carries a term of a private repository in a commit message"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(w.origin_carries("from gizmo"));
    EXPECT_EQ(w.rev(w.bare, "refs/heads/main"), main_before);
  }
}

TEST(BoundaryDestinations, TheBaseIsWhatTheOriginHoldsNowNotWhatAFetchLeftBehind) {
  check_read_with_the_term_commit(kStale[0]);
}

TEST(BoundaryDestinations, TheBaseIsWhatTheOriginHoldsNowNotWhatAHandSet) {
  check_read_with_the_term_commit(kStale[1]);
}

// What the origin holds is left unread still, even where the checkout has no view of the origin's
// main at all and lacks what the origin's main holds now: the check fetches it.
TEST(BoundaryDestinations, WhatTheOriginHoldsIsNotReadAgain) {
  BaseWorld w;
  w.env["KORVEL_BOUNDARY_DIAGNOSTICS"] = (w.home.path() / "diagnostics.ndjson").string();
  w.branch("feature/x", "main", "feat: x");
  // Someone else's commit lands on the origin's main; the checkout's fetch covers only dev, and it
  // has no origin/main.
  const fs::path other = w.dir.path() / "other";
  git(w.dir.path(), {"clone", "-q", w.bare.string(), other.string()});
  write_file(other / "more.txt", "more\n");
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "feat: more"});
  git(other, {"push", "-q", "origin", "main"});
  git(w.work, {"push", "-q", w.bare.string(), "main:refs/heads/dev"});
  git(w.work, {"remote", "set-branches", "origin", "dev"});
  git(w.work, {"update-ref", "-d", "refs/remotes/origin/main"});
  CmdResult r = w.korvel({"preserve", "feature/x", "--repo", w.work.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/x"), w.rev(w.work, "feature/x"));
  const std::string line = test_support::read_file(w.home.path() / "diagnostics.ndjson");
  EXPECT_NE(line.find("\"commits\":1,"), std::string::npos) << "only the branch's own commit is read: " << line;
}

// The private gizmo with c-x cut there, its origin repointed at the public octo/demo, which git
// reaches at https://github.com/octo/demo.git; the origin's main and HEAD as gizmo last fetched.
fs::path gizmo_pointed_at_demo(BaseWorld& w) {
  const fs::path gizmo = w.dir.path() / "gizmo", own = w.dir.path() / "gizmo.git", demo = w.dir.path() / "demo.git";
  git(w.dir.path(), {"init", "-q", "--bare", "-b", "main", own.string()});
  git(w.dir.path(), {"init", "-q", "--bare", "-b", "main", demo.string()});
  git(gizmo, {"remote", "add", "origin", own.string()});
  git(gizmo, {"push", "-q", "origin", "main"});
  git(gizmo, {"fetch", "-q", "origin"});
  git(gizmo, {"remote", "set-head", "origin", "main"});
  git(gizmo, {"remote", "set-url", "origin", "https://github.com/octo/demo.git"});
  std::ofstream(w.home.path() / "gitconfig", std::ios::app)
      << "[url \"" << demo.string() << "\"]\n\tinsteadOf = https://github.com/octo/demo.git\n";
  w.gh.set_repo_visibility("acme/gizmo", "private");
  w.gh.set_repo_visibility("octo/demo", "public");
  w.gh.save();
  git(gizmo, {"checkout", "-q", "-b", "c-x", "main"});
  write_file(gizmo / "internals.txt", "how it works\n");
  git(gizmo, {"add", "-A"});
  git(gizmo, {"commit", "-q", "-m", "feat: internals"});
  git(gizmo, {"checkout", "-q", "main"});
  return gizmo;
}

// The evidence file a refusal names, as JSON.
records::Value evidence_named_in(const std::string& said) {
  const std::string lead = "recorded privately at ", tail = ", on this host only";
  const auto at = said.find(lead), end = said.find(tail);
  EXPECT_NE(at, std::string::npos) << said;
  if (at == std::string::npos || end == std::string::npos) return records::Value();
  auto parsed = records::parse_json(test_support::read_file(said.substr(at + lead.size(), end - at - lead.size())));
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : records::Value();
}

// A refusal of where git would push ends as every refusal does, with what was not written and
// where its private evidence is, and names in public no private identity and no path of this host
// beyond that evidence.
TEST(BoundaryDestinations, APushUrlRefusalEndsWithItsEvidenceAndNamesNothingPrivate) {
  {
    BaseWorld w;
    const fs::path gizmo = gizmo_pointed_at_demo(w);
    CmdResult r = w.korvel({"preserve", "c-x", "--repo", gizmo.string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.rfind("korvel: gate failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("push URL"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(". Nothing was written to the remote; what it found is recorded privately at "),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with(", on this host only\n")) << r.err;
    EXPECT_EQ(r.err.find("gizmo"), std::string::npos) << "neither the identity nor the checkout: " << r.err;
    EXPECT_EQ(r.err.find("octo/demo"), std::string::npos) << r.err;
    const records::Value evidence = evidence_named_in(r.err);
    ASSERT_TRUE(evidence.is_array() && evidence.as_array().size() == 1) << r.err;
    const records::Value& entry = evidence.as_array()[0];
    EXPECT_EQ(entry.find("kind")->as_string(), "destination");
    EXPECT_EQ(entry.find("identity")->as_string(), "github.com/acme/gizmo");
    const std::string detail = entry.find("detail")->as_string();
    EXPECT_NE(detail.find(gizmo.string()), std::string::npos) << detail;
    EXPECT_NE(detail.find((w.dir.path() / "demo").string()), std::string::npos) << "where git pushes: " << detail;
    EXPECT_EQ(w.rev(w.dir.path() / "demo.git", "refs/heads/c-x"), "");
  }
}

// A refused train says what it took back before the refusal's ending, naming no branch and no path.
TEST(BoundaryDestinations, ARefusedTrainEndsWithItsEvidence) {
  {
    BaseWorld w;
    w.branch("c-x", "main", "feat: for gizmo");
    CmdResult r = test_support::run({KORVEL_BINARY, "integrate", "c-x", "--push"}, w.work, w.env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("public output carries a term of a private repository"), std::string::npos) << r.err;
    const std::string refusal = r.err.substr(std::min(r.err.find("korvel: gate failed: "), r.err.size()));
    EXPECT_NE(refusal.find("was taken back"), std::string::npos) << r.err;
    EXPECT_TRUE(refusal.ends_with(", on this host only\n")) << r.err;
    EXPECT_EQ(refusal.find(w.work.string()), std::string::npos) << r.err;
    EXPECT_EQ(refusal.find("c-x"), std::string::npos) << r.err;
  }
}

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
