#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace korvel::app {
namespace {

using test_support::run;
using Env = std::map<std::string, std::optional<std::string>>;

Env clean_env() {
  return {{"KORVEL_GIT_TIMEOUT", std::nullopt},
          {"KORVEL_GIT_HOOK_TIMEOUT", std::nullopt},
          {"KORVEL_LOCK_TIMEOUT_SECONDS", std::nullopt},
          {"NO_COLOR", std::nullopt},
          {"CLICOLOR_FORCE", std::nullopt},
          {"KORVEL_HOME", "/nonexistent/korvel-home-never-created"}};
}

test_support::CmdResult korvel(const std::vector<std::string>& args, Env env = clean_env()) {
  std::vector<std::string> argv{KORVEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {}, env);
}

TEST(Dispatch, EveryErrorKindExitsWithItsCode) {
  struct Case {
    Error error;
    int code;
  };
  const Case cases[] = {
      {Error::NotImplemented("x"), 70},        {Error::GateFailed("m"), 1},
      {Error::InvalidInput("m"), 2},           {Error::SyncConflict("m"), 3},
      {Error::RequiredCheckFailed("m"), 1},    {Error::ChecksUnsettled("m"), 1},
      {Error::PushRejected("m"), 1},           {Error::HostPrerequisiteMissing("m"), 1},
      {Error::PushedMergePathUnverified("m"), 1}, {Error::PublicationCancelled("m"), 75},
      {Error::PoolExhausted("m"), 4},          {Error::InvalidInputNaming("m", "name"), 2},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    int code = finish(HandlerResult(c.error));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << c.error.fmt();
    EXPECT_EQ(err, "korvel: " + c.error.fmt() + "\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(finish(HandlerResult(ExitByte{1})), 1);  // a computed byte passes unchanged, silently
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Entry, InvalidSettingsFailEveryCommandBeforeItRuns) {
  Env env = clean_env();
  env["KORVEL_GIT_TIMEOUT"] = "abc";
  env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "0";
  auto r = korvel({"boundary", "schema"}, env);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvel: invalid input: KORVEL_GIT_TIMEOUT must be a number of seconds, not \"abc\"\n");

  struct Case {
    const char* var;
    const char* value;
    std::string message;
  };
  const Case cases[] = {
      {"KORVEL_GIT_HOOK_TIMEOUT", "-1",
       "KORVEL_GIT_HOOK_TIMEOUT must be a finite number of seconds above zero, and short enough to be waited out "
       "from now, not \"-1\""},
      {"KORVEL_GIT_TIMEOUT", "1e-12",
       "KORVEL_GIT_TIMEOUT must be a finite number of seconds above zero, and short enough to be waited out from "
       "now, not \"1e-12\""},
      {"KORVEL_LOCK_TIMEOUT_SECONDS", "nan",
       "KORVEL_LOCK_TIMEOUT_SECONDS must be a finite number of seconds above zero, not \"nan\""},
      {"KORVEL_LOCK_TIMEOUT_SECONDS", " x\t",
       "KORVEL_LOCK_TIMEOUT_SECONDS must be a number of seconds, not \" x\\t\""},
  };
  for (const auto& c : cases) {
    Env e = clean_env();
    e[c.var] = c.value;
    auto res = korvel({"repos"}, e);
    EXPECT_EQ(res.exit_code, 2) << c.var;
    EXPECT_EQ(res.err, "korvel: invalid input: " + c.message + "\n");
  }
  // Valid settings, with blanks around them, let the command run.
  Env ok = clean_env();
  ok["KORVEL_GIT_TIMEOUT"] = " 30 ";
  ok["KORVEL_LOCK_TIMEOUT_SECONDS"] = "4.9e-324";
  EXPECT_EQ(korvel({"sweep"}, ok).exit_code, 0);
}

TEST(Entry, HelpAndVersion) {
  auto v = korvel({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "korvel 0.51.1\n");
  EXPECT_EQ(v.err, "");

  auto none = korvel({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage: korvel <COMMAND>"), std::string::npos);

  auto group = korvel({"pool"});
  EXPECT_EQ(group.exit_code, 2);
  EXPECT_EQ(group.err.rfind("Report, prune or maintain a repository's pool of warm worktree slots\n\nUsage: korvel "
                            "pool <COMMAND>\n",
                            0),
            0u);

  auto h = korvel({"help", "reclaim"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.out.rfind("Delete a branch a retry superseded and landed, discarding what it still differs from the "
                        "base in.\n\nWith `--discard`, also a branch kept on purpose whose work nothing will land.\n",
                        0),
            0u);
  EXPECT_EQ(h.err, "");
}

TEST(Entry, UsageErrorsHaveOneShape) {
  auto r = korvel({"session", "close"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: the following required arguments were not provided:\n  <TOKEN>\n\nUsage: korvel session close "
            "<TOKEN>\n\nFor more information, try '--help'.\n");
  Env colour = clean_env();
  colour["CLICOLOR_FORCE"] = "1";
  EXPECT_NE(korvel({"session", "close"}, colour).err.find("\x1b["), std::string::npos);
  colour["NO_COLOR"] = "1";
  EXPECT_EQ(korvel({"session", "close"}, colour).err.find("\x1b["), std::string::npos);
}

TEST(Entry, EveryCommandReachesItsHandler) {
  // Rehearsals and refusals only, over a home directory that does not exist.
  struct Case {
    std::vector<std::string> line;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{"sweep", "--dry-run"}, 0},
      {{"retire-finished", "--dry-run"}, 0},
      {{"retire", "b", "--dry-run"}, 2},
      {{"reclaim", "b", "--dry-run"}, 2},
  };
  for (const auto& c : cases) {
    auto r = korvel(c.line);
    std::string words;
    for (const auto& w : c.line) words += w + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << words << r.err;
    EXPECT_EQ(r.err.find("not implemented"), std::string::npos) << words << r.err;
  }
}

}  // namespace
}  // namespace korvel::app
