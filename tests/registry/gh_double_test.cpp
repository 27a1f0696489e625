// The gh double itself: what tests rely on when they point KORVEL_GH at it.
#include "support/gh_double.hpp"

#include <gtest/gtest.h>

namespace korvel::test_support {
namespace {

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
  EXPECT_EQ(missing.err, "gh: Not Found (HTTP 404)\n");

  CmdResult unknown = gh_run(gh, {"issue", "list"});
  EXPECT_EQ(unknown.exit_code, 64);
  EXPECT_NE(unknown.err.find("no handler"), std::string::npos);

  gh.script({"pr"}, 3, "partial", "boom\n", 0, /*prefix=*/true);
  CmdResult scripted = gh_run(gh, {"pr", "list"});
  EXPECT_EQ(scripted.exit_code, 3);
  EXPECT_EQ(scripted.out, "partial");
  EXPECT_EQ(scripted.err, "boom\n");

  EXPECT_EQ(gh.calls(), (std::vector<std::vector<std::string>>{
                            {"api", "repos/acme/tool"}, {"api", "repos/acme/none"}, {"issue", "list"}, {"pr", "list"}}));
  gh.clear_calls();
  EXPECT_TRUE(gh.calls().empty());

  gh.break_state();
  CmdResult broken = gh_run(gh, {"api", "repos/acme/tool"});
  EXPECT_EQ(broken.exit_code, 70);
  EXPECT_NE(broken.err.find("is not JSON"), std::string::npos);
}

}  // namespace
}  // namespace korvel::test_support
