// `korvel repos` through the built program, and with --audit-gates the required checks the host
// declares for each identity's default branch (the gh double answering the rulesets and the
// classic branch protection).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/repos_handler.hpp"
#include "records/json.hpp"
#include "registry/store.hpp"
#include "support/command_world.hpp"

namespace korvel::app {
namespace {

using records::Value;
using test_support::CmdResult;

Value json(const char* text) {
  auto v = records::parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

class ReposCommand : public test_support::CommandWorld {
 protected:
  void SetUp() override { build_world({.hosted_origin = true}); }

  // The rulesets of main require `names`.
  void rulesets_require(const std::string& names_json) {
    gh.hosted("o/n").set(
        "rules", json(("{\"main\":[{\"type\":\"required_status_checks\",\"parameters\":{\"required_status_checks\":" +
                       names_json + "}}]}")
                          .c_str()));
    gh.save();
  }
  void protection_requires(const std::string& contexts_json) {
    gh.hosted("o/n").set("protection", json(("{\"main\":{\"strict\":false,\"contexts\":" + contexts_json + "}}").c_str()));
    gh.save();
  }
  // The "  required checks: " line of the audit, or "<none>".
  std::string required_line(const CmdResult& r) const {
    const std::string head = "  required checks: ";
    auto at = r.out.find(head);
    if (at == std::string::npos) return "<none>";
    return r.out.substr(at + head.size(), r.out.find('\n', at) - at - head.size());
  }
  CmdResult audit() const { return korvel({"repos", "--audit-gates"}); }
};

TEST_F(ReposCommand, ListingWithoutTheAuditAsksNoHost) {
  gh.clear_calls();
  CmdResult r = korvel({"repos"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "github.com/o/n\t<no-op>\n  n\t" + work.string() + "\n");
  EXPECT_TRUE(gh.calls().empty());
}

TEST_F(ReposCommand, BothSourcesNamesSortedAndJoined) {
  rulesets_require(R"([{"context":"lint"}])");
  protection_requires(R"(["build"])");
  CmdResult r = audit();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(required_line(r), "build, lint (required by the repository's rulesets and branch protection for main)");
  // The entry line, the audit, then the checkout with its settings and coverage.
  EXPECT_EQ(r.out.rfind("github.com/o/n\t<no-op>\n  required checks: build, lint", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n  n\t" + work.string() + "\n    publication: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n    approvals: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n    merge-path coverage: "), std::string::npos) << r.out;
}

TEST_F(ReposCommand, NothingRequiredWhenNeitherSourceNamesOne) {
  CmdResult r = audit();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(required_line(r),
            "none required: neither the repository's rulesets nor its branch protection names one for main");
}

TEST_F(ReposCommand, ProtectionNotReadableIsIncomplete) {
  gh.hosted("o/n").set("protection_forbidden", Value(true));
  rulesets_require(R"([{"context":"lint"}])");
  CmdResult r = audit();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(required_line(r),
            "lint (required by the repository's rulesets for main; incomplete — classic branch protection was not "
            "consulted: gh: Resource not accessible by integration (HTTP 403))");
}

TEST_F(ReposCommand, AnUnreadableAnswerIsReportedAndTheListingGoesOn) {
  gh.hosted("o/n").set("rules", json(R"({"main":{"message":"odd"}})"));
  gh.save();
  CmdResult r = audit();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(required_line(r).rfind("unreadable — invalid input: the rules on o/n's base branch \"main\" came back as "
                                   "something that is not a list of them",
                                   0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("    merge-path coverage: "), std::string::npos) << r.out;
}

TEST_F(ReposCommand, OtherHostsAndIdentitiesWithoutCheckouts) {
  ASSERT_TRUE(registry::update([&](registry::Registry& reg) -> Result<void> {
                reg.identities["example.com/acme/tool"] = registry::Identity{"https://example.com/acme/tool.git", "make"};
                reg.checkouts["tool"] = registry::Checkout{work.string(), "example.com/acme/tool"};
                reg.identities["github.com/o/lonely"] = registry::Identity{"https://github.com/o/lonely.git", "x"};
                return ok();
              }).ok());
  gh.clear_calls();
  CmdResult r = audit();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("example.com/acme/tool\tmake\n  required checks: none: example.com/acme/tool is not a "
                        "github.com repository, so no host answers for it\n  tool\t",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("github.com/o/lonely\tx\n  (no registered checkout: `korvel register . --origin "
                       "https://github.com/o/lonely.git` in a checkout of it gives it one)\ngithub.com/o/n\t"),
            std::string::npos)
      << r.out;
  for (const auto& call : gh.calls())
    for (const auto& word : call) EXPECT_EQ(word.find("acme/tool"), std::string::npos) << word;
}

TEST(ReposEmptyRegistry, SaysSoWithOrWithoutTheAudit) {
  test_support::TempDir home("korvel-home");
  for (std::vector<std::string> args : {std::vector<std::string>{KORVEL_BINARY, "repos"},
                                        std::vector<std::string>{KORVEL_BINARY, "repos", "--audit-gates"}}) {
    CmdResult r = test_support::run(args, {}, {{"KORVEL_HOME", home.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "no repositories registered\n");
  }
}

// The forms the host's answers can take, including a rulesets source left unread.
TEST(RequiredChecksText, EveryAnsweredForm) {
  using Source = host::RequiredCheckSource;
  struct Case {
    std::set<std::string> names;
    std::vector<std::pair<Source, std::string>> unread;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"b", "a"}, {}, "a, b (required by the repository's rulesets and branch protection for main)"},
      {{}, {}, "none required: neither the repository's rulesets nor its branch protection names one for main"},
      {{"a"},
       {{Source::Rulesets, "r down"}},
       "a (required by classic branch protection for main; incomplete — the repository's rulesets was not consulted: "
       "r down)"},
      {{},
       {{Source::ClassicBranchProtection, "p down"}},
       "unknown — the repository's rulesets name none for main, and classic branch protection was not consulted: p "
       "down"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(required_checks_text("github.com/o/n", AnsweredChecks{"main", c.names, c.unread}), c.want);
  EXPECT_EQ(required_checks_text("github.com/o/n", UnreadableChecks{"invalid input: x"}), "unreadable — invalid input: x");
}

}  // namespace
}  // namespace korvel::app
