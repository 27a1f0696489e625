// What korvel keeps of a child's output is bounded: a gh or a git that prints without end (or
// just past the bound) is ended there and the command says which program printed too much, and a
// gh that was killed says by which signal. Each command ends within seconds and little memory.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command_world.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ChildOutput : public test_support::CommandWorld {
 protected:
  ChildOutput() {
    build_world();
    test_support::write_file(inspect_input, R"({"repository":"n"})");
  }

  // A gh that runs `body` as a shell script.
  void gh_is(const std::string& body) {
    const fs::path script = dir.path() / "gh-stand-in";
    test_support::write_file(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    env["KORVEL_GH"] = script.string();
  }

  CmdResult bounded(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run_bounded(args, args_limits, {}, env);
  }

  test_support::RunLimits args_limits{std::chrono::seconds(20), std::uint64_t{1} << 30};

  // Commands that ask the host first.
  std::vector<std::vector<std::string>> host_commands() const {
    return {{"change", "standings", identity, "--root", "main", "--change", "https://github.com/o/n/pull/1"},
            {"change", "comments", "https://github.com/o/n/pull/1"}};
  }

  fs::path inspect_input = dir.path() / "inspect.json";
};

TEST_F(ChildOutput, AGhThatPrintsTooMuchIsEndedAndNamed) {
  env["KORVEL_GH_OUTPUT_LIMIT"] = "65536";
  struct Case {
    std::string gh;
    std::string said;
  };
  const std::string out = "gh printed more than 65536 bytes to its standard output, and was stopped there (raise the "
                          "bound with KORVEL_GH_OUTPUT_LIMIT)";
  const std::vector<Case> cases = {
      {"exec yes '['", out},
      {"exec cat /dev/zero", out},
      {"head -c 65537 /dev/zero", out},
      {"yes 'error' >&2", "gh printed more than 65536 bytes to its standard error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gh);
    gh_is(c.gh);
    for (const auto& args : host_commands()) {
      SCOPED_TRACE(args[1]);
      CmdResult r = bounded(args);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_TRUE(holds(r.err, " failed: " + c.said)) << r.err;
    }
    // The visibility of a repository whose host cannot be asked is unknown, and told at once, with
    // what gh did.
    CmdResult inspect = bounded({"boundary", "inspect", "--input", inspect_input.string()});
    EXPECT_FALSE(inspect.timed_out);
    EXPECT_EQ(inspect.exit_code, 0) << inspect.err;
    EXPECT_EQ(inspect.out, "{\"visibility\":\"unknown\"}\n");
    EXPECT_TRUE(holds(inspect.err, "korvel: warning: the host could not say whether github.com/o/n is public"))
        << inspect.err;
    EXPECT_TRUE(holds(inspect.err, c.said)) << inspect.err;
  }
}

// `boundary inspect` answers unknown for a host it could not ask, and says on standard error what
// gh did: printed without end, was killed, or could not be started.
TEST_F(ChildOutput, InspectSaysWhatGhDid) {
  env["KORVEL_GH_OUTPUT_LIMIT"] = "65536";
  struct Case {
    std::optional<std::string> gh;  // a shell script, or none for a gh that is not there
    std::string said;
  };
  const std::vector<Case> cases = {
      {"exec yes", "gh api repos/o/n failed: gh printed more than 65536 bytes to its standard output"},
      {"kill -KILL $$", "gh api repos/o/n failed: gh was terminated by signal 9 (SIGKILL)"},
      {std::nullopt, "cannot run " + (dir.path() / "no-such-gh").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    if (c.gh) gh_is(*c.gh);
    else env["KORVEL_GH"] = (dir.path() / "no-such-gh").string();
    CmdResult r = bounded({"boundary", "inspect", "--input", inspect_input.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"visibility\":\"unknown\"}\n");
    EXPECT_TRUE(holds(r.err, "korvel: warning: the host could not say whether github.com/o/n is public, so its "
                             "visibility is unknown (a publication to it is checked as public): " +
                                 c.said))
        << r.err;
  }
}

// An answer korvel cannot use is quoted by its beginning, with how much of it was left out: a
// message never carries a whole answer, however much gh printed.
TEST_F(ChildOutput, AnAnswerKorvelCannotUseIsQuotedByItsBeginning) {
  constexpr std::size_t kPrinted = std::size_t{1} << 20;
  auto left_out = [](std::size_t n) { return " (and " + std::to_string(n) + " more bytes, left out)"; };
  struct Case {
    std::string gh;
    std::vector<std::string> args;
    std::string said;
    std::string ends;  // how the quote ends
  };
  const std::string printed = "head -c " + std::to_string(kPrinted) + " /dev/zero | tr '\\0' x";
  const std::vector<Case> cases = {
      // Not JSON at all: quoted.
      {printed, host_commands()[1], "gh returned output that is not JSON (", "xxxx\"" + left_out(kPrinted - 2048)},
      // A failure told on standard error.
      {printed + " >&2; exit 1", host_commands()[1], " failed: xxxxxxxx", "xxxx" + left_out(kPrinted - 2048)},
      // JSON that lacks what was asked for: its compact text, {"x":"…"}.
      {"printf '{\"x\":\"'; " + printed + "; printf '\"}'", host_commands()[0],
       "GitHub answered the standings read with no data: {\"x\":\"xxxxxxxx", "xxxx" + left_out(kPrinted + 8 - 2048)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gh);
    gh_is(c.gh);
    CmdResult r = bounded(c.args);
    const std::string tail = r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    EXPECT_EQ(r.exit_code, 2) << tail;
    EXPECT_TRUE(holds(r.err, c.said)) << r.err.substr(0, 300);
    EXPECT_TRUE(holds(r.err, c.ends)) << tail;
    EXPECT_LT(r.err.size(), std::size_t{4096});
  }
}

// Without a bound set, a gh that prints without end is ended at 256 MiB: the command fails,
// naming the bound, inside half a gibibyte of address space beyond what the bound keeps (and
// within a minute on a loaded machine; about a second on a quiet one).
TEST_F(ChildOutput, TheDefaultBoundEndsAnEndlessGhLongBeforeAGibibyte) {
  gh_is("exec cat /dev/zero");
  args_limits.memory_bytes = (std::uint64_t{768}) << 20;
  args_limits.time = std::chrono::seconds(60);
  CmdResult r = bounded(host_commands()[1]);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(holds(r.err, "gh printed more than 268435456 bytes to its standard output, and was stopped there "
                           "(raise the bound with KORVEL_GH_OUTPUT_LIMIT)"))
      << r.err;
}

TEST_F(ChildOutput, AnAnswerWithinTheBoundIsReadWhole) {
  env["KORVEL_GH_OUTPUT_LIMIT"] = "65536";
  gh_is("head -c 65533 /dev/zero | tr '\\0' ' '; echo '{}'");  // 65536 bytes in all
  CmdResult r = bounded({"change", "comments", "https://github.com/o/n/pull/1"});
  EXPECT_FALSE(holds(r.err, "printed more than")) << r.err;
}

TEST_F(ChildOutput, TheBoundSettingIsAWholeNumberOfBytes) {
  for (const std::string value : {"", "0", "-1", "1.5", "64k", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    env["KORVEL_GH_OUTPUT_LIMIT"] = value;
    CmdResult r = bounded(host_commands()[1]);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(holds(r.err, "KORVEL_GH_OUTPUT_LIMIT must be a whole number of bytes above zero, not \"" + value + "\""))
        << r.err;
  }
}

// A git whose answer korvel keeps is bounded the same way, and the bound is a setting: the git of
// `remote get-url` printing without end, or a real git's answer past a bound set that low.
TEST_F(ChildOutput, AGitThatPrintsTooMuchIsEndedAndNamed) {
  const std::string real = test_support::real_git();
  test_support::git_first_on_path(dir.path() / "bin",
                                  "#!/bin/sh\ncase \" $* \" in *' get-url '*) exec yes '" + work.string() +
                                      "';; esac\nexec '" + real + "' \"$@\"\n",
                                  env);
  env["KORVEL_GIT_OUTPUT_LIMIT"] = "65536";
  CmdResult endless = bounded({"register", work.string()});
  EXPECT_FALSE(endless.timed_out);
  EXPECT_EQ(endless.exit_code, 2);
  EXPECT_TRUE(holds(endless.err, "git remote get-url origin failed: git printed more than 65536 bytes to its "
                                 "standard output, and was stopped there (raise the bound with "
                                 "KORVEL_GIT_OUTPUT_LIMIT)"))
      << endless.err;

  test_support::git_first_on_path(dir.path() / "bin", "#!/bin/sh\nexec '" + real + "' \"$@\"\n", env);
  env["KORVEL_GIT_OUTPUT_LIMIT"] = "8";
  CmdResult low = bounded({"register", work.string()});
  EXPECT_EQ(low.exit_code, 2);
  EXPECT_TRUE(holds(low.err, "git printed more than 8 bytes to its standard output")) << low.err;
  env["KORVEL_GIT_OUTPUT_LIMIT"] = std::nullopt;
  CmdResult enough = bounded({"register", work.string()});
  EXPECT_EQ(enough.exit_code, 0) << enough.err;
}

TEST_F(ChildOutput, AGhKilledByASignalNamesIt) {
  struct Case {
    std::string gh;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"kill -KILL $$", " failed: gh was terminated by signal 9 (SIGKILL)"},
      {"echo 'half an answer' >&2; kill -TERM $$",
       " failed: gh was terminated by signal 15 (SIGTERM), having printed: half an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gh);
    gh_is(c.gh);
    CmdResult r = bounded(host_commands()[1]);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(holds(r.err, c.said)) << r.err;
  }
}

}  // namespace
}  // namespace korvel
