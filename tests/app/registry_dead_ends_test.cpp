// What the registry can come to hold through ordinary use, and what each command then says: an
// identity left with no checkout, a checkout registered again under another identity, an alias
// two directories of one name contend for, a registered checkout deleted from disk, a command
// given a folder inside a checkout. None of them leaves a command with nowhere to go.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "registry/store.hpp"
#include "support/command_world.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RegistryDeadEnds : public test_support::CommandWorld {
 protected:
  RegistryDeadEnds() { build_world(); }

  CmdResult korvel_in(const fs::path& cwd, std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run(args, cwd, env);
  }
  // A checkout at `path` of a repository whose origin remote is `url`.
  fs::path checkout(const fs::path& path, const std::string& url) const {
    fs::create_directories(path);
    git(path, {"init", "-q", "-b", "main"});
    write_file(path / "README", "hello\n");
    git(path, {"add", "-A"});
    git(path, {"commit", "-q", "-m", "init"});
    git(path, {"remote", "add", "origin", url});
    return fs::canonical(path);
  }
  registry::Registry registered() const {
    auto r = registry::load();
    EXPECT_TRUE(r.ok()) << r.error().fmt();
    return r.ok() ? *r : registry::Registry{};
  }
  // The identities a registry holds that no checkout names.
  std::vector<std::string> orphans() const {
    const registry::Registry r = registered();
    std::vector<std::string> out;
    for (const auto& [key, identity] : r.identities) {
      bool held = false;
      for (const auto& [alias, c] : r.checkouts) held = held || c.identity == key;
      if (!held) out.push_back(key);
    }
    return out;
  }
};

// An identity no checkout names: every pass over the registered repositories goes on past it,
// saying so and naming what gives it a checkout again.
TEST_F(RegistryDeadEnds, AnIdentityWithNoCheckoutIsPassedOverWithTheCommandThatGivesItOne) {
  ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                r.identities["github.com/o/old"] = registry::Identity{"https://github.com/o/old.git", "<no-op>"};
                return ok();
              }).ok());
  const std::string note = "korvel: warning: identity github.com/o/old has no registered checkout, so it is passed "
                           "over; `korvel register . --origin https://github.com/o/old.git` in a checkout of it gives "
                           "it one\n";
  const std::vector<std::vector<std::string>> passes = {
      {"recoverable"},
      {"recoverable", "--json"},
      {"retire-finished", "--dry-run"},
      {"retire-finished", "--exclude", "keep-me"},
      {"sweep", "--min-age-hours", "0"},
  };
  for (const auto& args : passes) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    CmdResult r = korvel(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, note)) << r.err;
  }
  CmdResult listed = korvel({"repos"});
  EXPECT_TRUE(contains(listed.out, "github.com/o/old\t<no-op>\n  (no registered checkout: `korvel register . --origin "
                                   "https://github.com/o/old.git` in a checkout of it gives it one)\n"))
      << listed.out;
}

// Registered again without the origin it was registered with, a checkout is keyed by its own
// origin remote: the registration says so, and the command it prints keys it as before.
TEST_F(RegistryDeadEnds, ARegistrationThatReKeysACheckoutSaysSoAndHowToUndoIt) {
  const fs::path mirror = checkout(dir.path() / "m" / "mirror", "https://git.example.com/mirror/n.git");
  CmdResult first = korvel({"register", mirror.string(), "--origin", "https://github.com/o/kept.git"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_FALSE(contains(first.err, "was registered as")) << first.err;

  CmdResult again = korvel({"register", mirror.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const std::string back = "korvel register " + mirror.string() + " --origin https://github.com/o/kept.git";
  EXPECT_TRUE(contains(again.err, "korvel: warning: " + mirror.string() +
                                      " was registered as github.com/o/kept and is now registered as "
                                      "git.example.com/mirror/n; the identity github.com/o/kept has no registered "
                                      "checkout left, so its open sessions cannot publish; `" +
                                      back + "` registers it as github.com/o/kept again\n"))
      << again.err;
  EXPECT_EQ(orphans(), std::vector<std::string>{"github.com/o/kept"});

  CmdResult undone = run_as_printed(printed_command(again.err));
  EXPECT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(registered().checkouts.at("mirror").identity, "github.com/o/kept");
  // Registering it the same way again changes nothing and says nothing.
  CmdResult same = run_as_printed(back);
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_FALSE(contains(same.err, "was registered as")) << same.err;
}

// Two directories of one name contend for one alias. What the warning prints, followed as
// printed, leaves no identity without a checkout.
TEST_F(RegistryDeadEnds, TheAliasTakeoverAdviceLeavesEveryIdentityACheckout) {
  struct Case {
    const char* name;
    bool second_has_another_checkout;
    std::string advice;  // the end of the warning; {first} for the first checkout's path
  };
  const std::vector<Case> cases = {
      {"the taker's only checkout: the other one is moved to a name of its own", false,
       "; two checkouts cannot share an alias, the last component of their path: to keep both, move {first} to a "
       "directory of another name and register it there (`korvel register PATH`)\n"},
      {"the taker has another checkout: the alias is taken back", true, "; `korvel register {first}` takes the alias back\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names of this case's own: the cases share one home.
    const std::string at = std::to_string(n++), name = "proj" + at;
    const fs::path first = checkout(dir.path() / "a" / name, "https://github.com/o/first" + at + ".git");
    const fs::path second = checkout(dir.path() / "b" / name, "https://github.com/o/second" + at + ".git");
    ASSERT_EQ(korvel({"register", first.string()}).exit_code, 0);
    if (c.second_has_another_checkout) {
      const fs::path other = checkout(dir.path() / "b" / (name + "-other"), "https://github.com/o/second" + at + ".git");
      ASSERT_EQ(korvel({"register", other.string()}).exit_code, 0);
    }
    CmdResult taken = korvel({"register", second.string()});
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    std::string advice = c.advice;
    advice.replace(advice.find("{first}"), 7, first.string());
    EXPECT_TRUE(contains(taken.err, "korvel: warning: the alias \"" + name + "\" now names " + second.string() +
                                        ", no longer " + first.string() + "; the identity github.com/o/first" + at +
                                        " has no registered checkout left, so its open sessions cannot publish" +
                                        advice))
        << taken.err;

    // Followed as printed.
    std::string printed = printed_command(taken.err);
    if (!c.second_has_another_checkout) {
      const fs::path moved = dir.path() / "a" / (name + "-first");
      fs::rename(first, moved);
      printed.replace(printed.find("PATH"), 4, moved.string());
    }
    CmdResult followed = run_as_printed(printed);
    EXPECT_EQ(followed.exit_code, 0) << followed.err;
    EXPECT_EQ(orphans(), std::vector<std::string>{}) << printed;
    CmdResult passes = korvel({"recoverable"});
    EXPECT_EQ(passes.exit_code, 0) << passes.err;
    EXPECT_FALSE(contains(passes.err, "passed over")) << passes.err;
  }
}

// A folder inside a checkout names the checkout to every command, as it does to `register`.
TEST_F(RegistryDeadEnds, AFolderInsideACheckoutNamesTheCheckout) {
  const fs::path deep = work / "src" / "deep";
  fs::create_directories(deep);
  for (const std::string& text : {std::string("."), deep.string(), std::string("../..")}) {
    SCOPED_TRACE(text);
    CmdResult resolved = korvel_in(deep, {"resolve", text});
    EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
    EXPECT_TRUE(contains(resolved.out, "\"publication_checkout\":\"" + work.string() + "\"")) << resolved.out;
  }
  CmdResult opened = korvel_in(deep, {"session", "open", "."});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  auto answer = records::parse_json(opened.out);
  ASSERT_TRUE(answer.ok()) << opened.out;
  ASSERT_NE(answer->find("token"), nullptr) << opened.out;
  CmdResult state = korvel({"status", answer->find("token")->as_string(), "--json"});
  EXPECT_TRUE(contains(state.out, identity)) << state.out << state.err;
  // A folder that lies in no checkout is still no repository.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  CmdResult refused = korvel_in(outside, {"session", "open", "."});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(contains(refused.err, ". is not a registered repository")) << refused.err;
}

// A registered private checkout deleted from disk: a public publication stays refused until it
// is back, and the refusal and `repos` name the path and what brings it back.
TEST(RegistryDeadEndsBoundary, ADeletedPrivateCheckoutIsNamedWithWhatBringsItBack) {
  test_support::HostedWorld w;
  w.build_boundary_world();
  w.write_rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  const fs::path gizmo = fs::canonical(w.dir.path() / "gizmo");
  const fs::path kept = w.dir.path() / "kept-gizmo";
  fs::rename(gizmo, kept);
  git(w.work, {"checkout", "-q", "-b", "feature/notes", "main"});
  write_file(w.work / "notes.txt", "neutral notes\n");
  git(w.work, {"add", "-A"});
  git(w.work, {"commit", "-q", "-m", "docs: notes"});
  git(w.work, {"checkout", "-q", "main"});

  CmdResult refused = w.korvel({"preserve", "feature/notes", "--repo", w.work.string()});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_TRUE(contains(refused.err, "the public boundary check is unavailable")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "The registered checkout " + gizmo.string() +
                                        " of a private repository is gone: clone the repository there again, or "
                                        "register another checkout of it (`korvel register PATH`)"))
      << refused.err;
  EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/notes"), "");
  CmdResult listed = w.korvel({"repos"});
  EXPECT_TRUE(contains(listed.out, "  gizmo\t" + gizmo.string() +
                                       "\t(gone: nothing is there; clone the repository there again, or register "
                                       "another checkout of it)\n"))
      << listed.out;
  EXPECT_TRUE(contains(listed.out, "  n\t" + w.work.string() + "\n")) << listed.out;

  // Another checkout of it registered: what it declares is read there, and the work goes.
  ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                r.checkouts["kept-gizmo"] = registry::Checkout{fs::canonical(kept).string(), "github.com/acme/gizmo"};
                return ok();
              }).ok());
  CmdResult preserved = w.korvel({"preserve", "feature/notes", "--repo", w.work.string()});
  EXPECT_EQ(preserved.exit_code, 0) << preserved.err;
  EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/notes"), w.rev(w.work, "feature/notes"));
}

}  // namespace
}  // namespace korvel::app
