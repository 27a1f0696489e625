// The recorded-landing proof of a local-direct landing, through the built program: after three
// publications at once (the later ones wait their turn in the merge queue and land on a base that
// moved) and after a publication of an adopted session (whose branch ends in the commit that
// preserved its work), `retire-finished` names the commit that landed on the base, which the base
// still holds once the branches are gone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace landed_proof {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

struct Opened {
  std::string token, branch;
  fs::path worktree;
};

struct LocalDirectHost {
  LocalDirectHost() {
    write_file(host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
  }

  Opened open_with(const std::string& file) {
    auto answer = host.open();
    Opened o{str(answer, "token"), str(answer, "branch"), fs::path(str(answer, "worktree"))};
    write_file(o.worktree / file, file + "\n");
    return o;
  }
  static void commit(const Opened& o, const std::string& message) {
    git(o.worktree, {"add", "-A"});
    git(o.worktree, {"commit", "-q", "-m", message});
  }

  // The commit a publication says it landed.
  static std::string landed(const CmdResult& r) {
    std::smatch m;
    std::regex_search(r.out, m, std::regex("merged at origin/main \\(([0-9a-f]{40})\\)"));
    return m.size() > 1 ? m[1].str() : std::string();
  }

  CmdResult publish(const Opened& o, const std::string& title) const {
    return host.korvel({"publish", o.token, "--title", title});
  }

  bool base_holds(const std::string& commit) const {
    return test_support::git_result(host.repo.origin, {"merge-base", "--is-ancestor", commit, "main"}).exit_code == 0;
  }

  // The proof `retire-finished` gives each branch it retired, by branch.
  std::map<std::string, records::Value> retired_proofs() const {
    auto r = host.korvel({"retire-finished", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::map<std::string, records::Value> out;
    auto v = records::parse_json(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    if (!v.ok()) return out;
    for (const auto& e : v->find("examined")->as_array())
      if (str(e, "outcome") == "retired" && e.find("proof")) out[str(e, "branch")] = *e.find("proof");
    return out;
  }

  SessionHost host;
};

TEST(LandedProof, ThreeLocalDirectPublicationsAtOnceEachProveTheCommitThatLanded) {
  LocalDirectHost w;
  std::vector<Opened> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(w.open_with("f" + std::to_string(i) + ".txt"));
    LocalDirectHost::commit(sessions.back(), "feat: f" + std::to_string(i));
  }
  std::vector<CmdResult> published(sessions.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < sessions.size(); ++i)
    runs.emplace_back([&, i] { published[i] = w.publish(sessions[i], "feat: f" + std::to_string(i)); });
  for (auto& t : runs) t.join();

  const auto proofs = w.retired_proofs();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(sessions[i].branch);
    ASSERT_EQ(published[i].exit_code, 0) << published[i].err;
    const std::string landed = LocalDirectHost::landed(published[i]);
    ASSERT_FALSE(landed.empty()) << published[i].out;
    auto proof = proofs.find(sessions[i].branch);
    ASSERT_NE(proof, proofs.end());
    EXPECT_EQ(str(proof->second, "kind"), "recorded-landing");
    EXPECT_EQ(str(proof->second, "commit"), landed);
    EXPECT_TRUE(w.base_holds(str(proof->second, "commit")));
  }
}

// The second of two local-direct publications looks at the publication checkout only once the
// first, which fast-forwards it, has let go of it: a stand-in git holds the first's fast-forward
// with the checkout half moved (a file of the next commit already written) while the second starts.
TEST(LandedProof, APublicationLooksAtTheCheckoutOnlyOnceTheLandingBeforeItHasMovedIt) {
  LocalDirectHost w;
  Opened first = w.open_with("first.txt");
  LocalDirectHost::commit(first, "feat: first");
  Opened second = w.open_with("second.txt");
  LocalDirectHost::commit(second, "feat: second");

  const fs::path marks = w.host.home.path() / "marks";
  fs::create_directories(marks);
  const std::string work = fs::canonical(w.host.repo.work).string();
  const std::string once = (marks / "once").string(), in_merge = (marks / "in-merge").string(),
                    release = (marks / "release").string();
  auto env = test_support::hermetic_git_env();
  env["KORVEL_HOME"] = w.host.home.path().string();
  env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "60";
  test_support::git_first_on_path(
      marks / "bin",
      "#!/bin/sh\n"
      "case \" $* \" in *\" merge --ff-only \"*)\n"
      "  if [ \"$(pwd -P)\" = '" + work + "' ] && mkdir '" + once + "' 2>/dev/null; then\n"
      "    echo half > '" + work + "/half-moved.txt'\n"
      "    : > '" + in_merge + "'\n"
      "    i=0; while [ ! -e '" + release + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
      "    rm -f '" + work + "/half-moved.txt'\n"
      "  fi ;;\n"
      "esac\n"
      "exec '" + test_support::real_git() + "' \"$@\"\n",
      env);
  auto publish = [&](const Opened& o, const std::string& title) {
    return test_support::run({KORVEL_BINARY, "publish", o.token, "--title", title}, w.host.home.path(), env);
  };
  CmdResult a, b;
  std::thread ta([&] { a = publish(first, "feat: first"); });
  for (int i = 0; i < 1200 && !fs::exists(in_merge); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool merging = fs::exists(in_merge);
  std::thread tb([&] { b = publish(second, "feat: second"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  write_file(release, "");
  ta.join();
  tb.join();
  ASSERT_TRUE(merging) << "the first landing never fast-forwarded the checkout: " << a.err;
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.err.find("is dirty"), std::string::npos) << b.err;
  EXPECT_TRUE(w.base_holds(LocalDirectHost::landed(a))) << a.out;
  EXPECT_TRUE(w.base_holds(LocalDirectHost::landed(b))) << b.out;
}

TEST(LandedProof, AnAdoptedSessionsPublicationProvesTheCommitThatLandedNotThePreservedTip) {
  LocalDirectHost w;
  Opened o = w.open_with("adopted.txt");
  LocalDirectHost::commit(o, "feat: begun");
  write_file(o.worktree / "left.txt", "left uncommitted by the first owner\n");
  auto adopted = w.host.korvel({"session", "adopt", o.token});
  ASSERT_EQ(adopted.exit_code, 0) << adopted.err;
  auto published = w.publish(o, "feat: adopted");
  ASSERT_EQ(published.exit_code, 0) << published.err;
  const std::string landed = LocalDirectHost::landed(published);
  ASSERT_FALSE(landed.empty()) << published.out;

  const auto proofs = w.retired_proofs();
  auto proof = proofs.find(o.branch);
  ASSERT_NE(proof, proofs.end());
  EXPECT_EQ(str(proof->second, "commit"), landed);
  EXPECT_TRUE(w.base_holds(str(proof->second, "commit")));
}

// A commit after the landing that deletes a path the branch added changes content the landing
// cannot show: neither `session close` nor `retire-finished` may retire the branch for it.
TEST(LandedProof, AFollowUpThatDeletesALandedPathKeepsTheBranch) {
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "session close" : "retire-finished");
    LocalDirectHost w;
    Opened o = w.open_with("a.txt");
    write_file(o.worktree / "b.txt", "b\n");
    LocalDirectHost::commit(o, "feat: a and b");
    auto published = w.publish(o, "feat: a and b");
    ASSERT_EQ(published.exit_code, 0) << published.err;
    git(o.worktree, {"rm", "-q", "b.txt"});
    git(o.worktree, {"commit", "-q", "-m", "fix: b was a mistake"});
    const std::string follow_up = w.host.git_out(o.worktree, {"rev-parse", "HEAD"});

    CmdResult r = by_close ? w.host.korvel({"session", "close", o.token}) : w.host.korvel({"retire-finished"});
    EXPECT_EQ((r.out + r.err).find("recorded-landing"), std::string::npos) << r.out << r.err;
    if (!by_close) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // The branch, somewhere, still holds the follow-up.
    std::vector<fs::path> places{w.host.work, w.host.repo.origin};
    if (fs::exists(w.host.record_path(o.token))) places.push_back(str(w.host.record(o.token), "clone"));
    bool held = false;
    for (const fs::path& place : places) {
      if (place.empty() || !fs::exists(place)) continue;
      const auto on = test_support::git_result(place, {"branch", "--contains", follow_up});
      held = held || on.out.find(o.branch) != std::string::npos;
    }
    EXPECT_TRUE(held) << r.out << r.err;
  }
}

}  // namespace landed_proof
}  // namespace korvel::app
