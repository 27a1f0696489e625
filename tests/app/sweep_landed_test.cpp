// `korvel sweep` over run roots whose branch was squash-merged on the host: the clone still holds
// the branch's own commit, which no origin branch reaches, yet the work landed. While the base
// reads as the branch's tip, the base carries the work; once the base changed it again, what the
// journal recorded of the branch's change request (or the branch's own change-URL trailer) lets
// the sweep tell landed work from work that would be lost.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/kinds.hpp"
#include "merge_path/merge_path_log.hpp"
#include "naming/naming.hpp"
#include "publish/change_opening.hpp"
#include "stream/stream.hpp"
#include "support/command_world.hpp"
#include "url/url.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

void age_tree(const fs::path& root) { test_support::age_tree(root, 1000000000); }

std::string str(const Value& v, const char* key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

enum class Told { Nothing, Opened, Merged, OpenedForAnotherIdentity, Trailer };

class SweepLanded : public test_support::CommandWorld {
 protected:
  void SetUp() override { build_world(); }

  static std::string pull_url(int number) { return "https://github.com/o/n/pull/" + std::to_string(number); }

  // A publish-branch run root whose clone holds `branch` with one commit, which the host then
  // squash-merged into main as "… (#number)"; with `edited_after`, main then changes the file
  // again. The registered checkout has fetched that main.
  // Without `gated` no gate logged a verdict (a run that found nothing to publish gates nothing).
  fs::path landed_run_root(const std::string& name, const std::string& branch, int number, bool trailer,
                           bool edited_after, bool gated) {
    const fs::path root = home.path() / "workspaces" / "publications" / name;
    fs::create_directories(root);
    git(root, {"clone", "-q", "--shared", bare.string(), "clone"});
    const fs::path clone = root / "clone";
    // The identity's address without ".git": the home's url.insteadOf (which sends the world's
    // own fetches to the bare origin) leaves it as it is, so it resolves to the identity.
    git(clone, {"remote", "set-url", "origin", "https://github.com/o/n"});
    git(clone, {"checkout", "-q", "-b", branch});
    const std::string file = name + ".txt";
    write_file(clone / file, name + "\n");
    git(clone, {"add", "."});
    std::string message = "feat: " + name;
    if (trailer) message += "\n\nKorvel-Change-Url: " + pull_url(number);
    git(clone, {"commit", "-q", "-m", message});
    git(clone, {"checkout", "-q", "--detach", "origin/main"});
    if (gated) write_file(root / "gate-logs" / "1" / "gate-0001.log", "passed\n");

    // The host's squash merge: the same content as one new commit on main.
    git(work, {"pull", "-q", bare.string(), "main"});
    write_file(work / file, name + "\n");
    git(work, {"add", "."});
    git(work, {"commit", "-q", "-m", "feat: " + name + " (#" + std::to_string(number) + ")"});
    squash = rev(work, "main");
    if (edited_after) {
      write_file(work / file, name + " as the base has it since\n");
      git(work, {"commit", "-q", "-am", "later: " + name});
    }
    git(work, {"push", "-q", bare.string(), "main:main"});
    git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
    age_tree(root);
    return root;
  }

  // The stream publish-branch writes for the branch, with what the case says it recorded.
  void journal(const std::string& branch, int number, Told told) {
    if (told == Told::Nothing || told == Told::Trailer) return;
    auto s = stream::open("publish-branch-" + naming::path_safe_name(branch));
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    stream::with_label(*s, "identity", told == Told::OpenedForAnotherIdentity ? "github.com/o/other" : identity);
    merge_path::preserve_merge_path_log(*s, branch, git::PushAccepted{"To origin\n"}, std::nullopt,
                                     records::Phase::Integrate, std::nullopt);
    if (told == Told::Merged) {
      Value m = Value::object();
      m.set("url", Value(pull_url(number)));
      m.set("sha", Value(squash));
      m.set("landed_at", Value(nullptr));
      m.set("landing", Value(squash));
      stream::record_operation_event(*s, journal::EventKind::ChangeMerged, records::Phase::Review, std::move(m), {},
                                     journal::EventOutcome::none());
    } else {
      publish::record_adopted_change("main", branch, *s, *url::parse(pull_url(number)), {});
    }
  }

  std::string squash;  // the host's squash merge of the last run root laid out
};

TEST_F(SweepLanded, AReportedOrRecordedChangeRequestLetsASquashLandedRunRootGo) {
  struct Case {
    const char* name;
    Told told;
    bool reclaimed;
    bool edited_after = true;
    bool gated = true;
  };
  const std::vector<Case> cases = {
      {"nothing-told", Told::Nothing, false},
      {"opened", Told::Opened, true},
      {"merged", Told::Merged, true},
      // The journal speaks of another repository's change request: it says nothing of this one.
      {"other-identity", Told::OpenedForAnotherIdentity, false},
      {"trailer", Told::Trailer, true},
      // Nothing told, but the base reads as the branch's tip: the work is in the base.
      {"carried", Told::Nothing, true, false},
      // No gate verdict: the clone decides whether anything of it may be lost.
      {"carried-ungated", Told::Nothing, true, false, false},
      {"nothing-told-ungated", Told::Nothing, false, true, false},
  };
  int number = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string branch = std::string("work/") + c.name;
    ++number;
    const fs::path root =
        landed_run_root("1-0-" + std::to_string(number) + "-" + c.name, branch, number, c.told == Told::Trailer,
                        c.edited_after, c.gated);
    journal(branch, number, c.told);

    CmdResult r = korvel({"sweep", "--format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto v = records::parse_json(r.out);
    ASSERT_TRUE(v.ok()) << r.out;
    std::vector<std::string> reclaimed, retained;
    for (const auto& e : v->find("reclaimed")->as_array()) reclaimed.push_back(str(e, "path"));
    for (const auto& e : v->find("retained")->as_array()) {
      if (str(e, "path") != root.string()) continue;
      retained.push_back(str(e, "why"));
    }
    if (c.reclaimed) {
      EXPECT_EQ(reclaimed, std::vector<std::string>{root.string()}) << r.out;
      EXPECT_FALSE(fs::exists(root));
    } else {
      ASSERT_EQ(retained.size(), 1u) << r.out;
      const std::string why = c.gated ? "holds work no origin has on \"" + branch + "\""
                                      : std::string("its gate has recorded no verdict under gate-logs");
      EXPECT_NE(retained[0].find(why), std::string::npos) << retained[0];
      EXPECT_TRUE(fs::exists(root / "clone"));
      fs::remove_all(root);  // the next case sweeps alone
    }
  }
}

}  // namespace
}  // namespace korvel::app
