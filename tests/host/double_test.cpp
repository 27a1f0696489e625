// The gh double refuses what gh refuses, so a command line gh would reject fails in tests too.

#include "world.hpp"

namespace korvel::testing {
namespace {

class Double : public HostWorld {
 protected:
  void SetUp() override {
    HostWorld::SetUp();
    add_pull(R"({"number": 7, "state": "OPEN", "head": "f", "base": "main", "head_oid": "abc"})");
  }
};

// Each command line has one word gh does not know, and the double must refuse it with exit 1 and
// gh's wording. The -5 case shows that a negative number is parsed as a flag, not as a pull
// number.
TEST_F(Double, UnknownFlagsAndFieldsFailWithGhsOwnTexts) {
  struct Case {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"pr", "view", "7", "--repo", "octo/demo", "--jsn", "state"}, "unknown flag: --jsn"},
      {{"pr", "view", "-5", "--repo", "octo/demo"}, "unknown shorthand flag: '5' in -5"},
      {{"pr", "view", "7", "--repo", "octo/demo", "--json", "state,autoMergeAllowed"},
       "Unknown JSON field: \"autoMergeAllowed\""},
      {{"pr", "merge", "7", "--repo", "octo/demo", "--squash", "--armed"}, "unknown flag: --armed"},
      {{"pr", "checks", "7", "--repo", "octo/demo", "--json", "name,url"}, "Unknown JSON field: \"url\""},
      {{"api", "repos/octo/demo", "--paginat"}, "unknown flag: --paginat"},
      {{"repo", "view", "octo/demo", "--json", "autoMergeAllowed"}, "Unknown JSON field: \"autoMergeAllowed\""},
  };
  for (const auto& c : cases) {
    auto r = host::run_gh(c.words);
    // A refusal by gh is still a successful run_gh: the exit code and stderr are in the value, so
    // callers have to look at `code`.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->code, 1) << c.first_line;
    EXPECT_EQ(r->err.substr(0, r->err.find('\n')), c.first_line);
  }
  // The flag is accepted by the newer double and becomes unknown once old_gh is set.
  gh.set("old_gh", records::Value(true));
  auto old = host::run_gh({"api", "repos/octo/demo/actions/jobs/1/logs", "--allow-escape-sequences"});
  EXPECT_EQ(old->err.substr(0, old->err.find('\n')), "unknown flag: --allow-escape-sequences");
}

// The script matches by prefix, so the two words cover the longer command lines below. Its single
// use answers the first call with exit 2, and the identical second call falls through to the
// stored pull.
TEST_F(Double, ScriptsCanAnswerOnlySomeCalls) {
  gh.script({"pr", "view"}, 2, "", "once\n", 0, /*prefix=*/true);
  // The limit is written onto the script just added, which is the last in the list, and then
  // saved.
  gh.state().find("script")->as_array().back().set("times", records::Value(1));
  gh.save();
  EXPECT_EQ(host::run_gh({"pr", "view", "7", "--repo", "octo/demo", "--json", "state"})->code, 2);
  EXPECT_EQ(host::run_gh({"pr", "view", "7", "--repo", "octo/demo", "--json", "state"})->out,
            "{\"state\":\"OPEN\"}\n");
}

}  // namespace
}  // namespace korvel::testing
