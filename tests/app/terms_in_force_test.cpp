// The terms a public check holds against are the ones in force now: what every registered
// checkout of a private repository declares at HEAD, and what its default branch declares as
// its origin holds it at the time of the check; an origin that cannot be asked leaves the check
// undecided. The public o/n and the private acme/gizmo (declaring "café"), whose origin git
// reaches at https://github.com/acme/gizmo.git.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "registry/store.hpp"
#include "support/command_world.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

struct TermsWorld : test_support::HostedWorld {
  TermsWorld() {
    build_boundary_world();
    write_rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
    gizmo = dir.path() / "gizmo";
    gizmo_origin = dir.path() / "gizmo.git";
    git(dir.path(), {"init", "-q", "--bare", "-b", "main", gizmo_origin.string()});
    git(gizmo, {"remote", "add", "origin", gizmo_origin.string()});
    git(gizmo, {"push", "-q", "origin", "main"});
    git(gizmo, {"fetch", "-q", "origin"});
    git(gizmo, {"remote", "set-head", "origin", "main"});
    git(gizmo, {"remote", "set-url", "origin", "https://github.com/acme/gizmo.git"});
    std::ofstream(home.path() / "gitconfig", std::ios::app)
        << "[url \"" << gizmo_origin.string() << "\"]\n\tinsteadOf = https://github.com/acme/gizmo.git\n";
  }

  // A colleague's clone of gizmo's origin, which commits `terms` as the declaration on `branch`
  // and pushes it there.
  void colleague_declares(const std::string& terms, const std::string& branch = "main") const {
    const fs::path clone = dir.path() / ("colleague-" + branch);
    git(dir.path(), {"clone", "-q", gizmo_origin.string(), clone.string()});
    git(clone, {"checkout", "-q", "-B", branch});
    write_file(clone / "private-terms.toml", "schema_version = 1\nterms = [" + terms + "]\n");
    git(clone, {"add", "-A"});
    git(clone, {"commit", "-q", "-m", "declare terms"});
    git(clone, {"push", "-q", "origin", branch});
  }
  void register_checkout(const std::string& alias_name, const fs::path& path) const {
    ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                  r.checkouts[alias_name] = registry::Checkout{fs::canonical(path).string(), "github.com/acme/gizmo"};
                  return ok();
                }).ok());
  }
  CmdResult check(const std::string& text) const {
    return test_support::run({KORVEL_BINARY, "boundary", "check", "--destination", "public", "--input", "-"}, {}, env,
                             "{\"text\":[\"" + text + "\"]}");
  }
  // feature/notes on o/n, one file holding `text`, preserved to the public origin.
  CmdResult preserve_notes(const std::string& text) const {
    git(work, {"checkout", "-q", "-b", "feature/notes", "main"});
    write_file(work / "notes.txt", text + "\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "docs: notes"});
    git(work, {"checkout", "-q", "main"});
    return korvel({"preserve", "feature/notes", "--repo", work.string()});
  }
  std::string refs_of(const fs::path& repo) const { return git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}); }

  fs::path gizmo, gizmo_origin;
};

struct InForce {
  const char* name;
  std::function<void(TermsWorld&)> arrange;
  std::string text;  // what the public output says
  int exit;          // of the check and of preserve alike
};

TEST(TermsInForce, APublicCheckHoldsAgainstWhatIsDeclaredNow) {
  const std::vector<InForce> rows = {
      {"a term declared in a second checkout, beside an older clone whose alias sorts first",
       [](TermsWorld& w) {
         git(w.dir.path(), {"clone", "-q", w.gizmo_origin.string(), (w.dir.path() / "older" / "agizmo").string()});
         w.register_checkout("agizmo", w.dir.path() / "older" / "agizmo");
         write_file(w.gizmo / "private-terms.toml", "schema_version = 1\nterms = [\"café\", \"zephyrine\"]\n");
         git(w.gizmo, {"commit", "-q", "-a", "-m", "declare one more"});
       },
       "a zephyrine note", 1},
      {"a term a colleague pushed to the origin's default branch, which the checkout has not fetched",
       [](TermsWorld& w) { w.colleague_declares("\"café\", \"zephyrine\""); }, "a zephyrine note", 1},
      {"a default branch named trunk, the checkout without origin/HEAD",
       [](TermsWorld& w) {
         w.colleague_declares("\"zephyrine\"", "trunk");
         git(w.gizmo_origin, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
         git(w.gizmo, {"fetch", "-q", w.gizmo_origin.string(), "+refs/heads/*:refs/remotes/origin/*"});
         git(w.gizmo, {"remote", "set-head", "origin", "--delete"});
       },
       "a zephyrine note", 1},
      {"an origin that cannot be reached",
       [](TermsWorld& w) { fs::rename(w.gizmo_origin, w.dir.path() / "gizmo-moved.git"); }, "a neutral note", 2},
      {"nothing private: the origin is asked and the work goes", [](TermsWorld& w) { w.colleague_declares("\"zephyrine\""); },
       "a neutral note", 0},
  };
  for (const InForce& row : rows) {
    SCOPED_TRACE(row.name);
    TermsWorld w;
    row.arrange(w);
    const std::string gizmo_refs = w.refs_of(w.gizmo);

    CmdResult checked = w.check(row.text);
    EXPECT_EQ(checked.exit_code, row.exit) << checked.err;
    CmdResult preserved = w.preserve_notes(row.text);
    EXPECT_EQ(preserved.exit_code, row.exit) << preserved.err;
    if (row.exit == 2) {
      EXPECT_EQ(checked.out, "{\"verdict\":\"unavailable\",\"reason\":\"declarations\"}\n");
      EXPECT_NE(preserved.err.find("The origin of the registered checkout " + fs::canonical(w.gizmo).string() +
                                   " of a private repository could not be asked"),
                std::string::npos)
          << preserved.err;
    }
    EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/notes").empty(), row.exit != 0);
    // The origin was asked; the checkout's references are as its owner left them.
    EXPECT_EQ(w.refs_of(w.gizmo), gizmo_refs);
  }
}

}  // namespace
}  // namespace korvel::app
