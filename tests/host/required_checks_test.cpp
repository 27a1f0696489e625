// Required checks of a base branch: rulesets (read page by page) and classic protection.

#include "world.hpp"

namespace korvel::testing {
namespace {

using records::Value;
using host::RequiredCheckSource;

// The helpers here edit the double's stored repository and save it, so tests describe a branch by
// its rules and its classic protection and then let the host ask for both.
class Required : public HostWorld {
 protected:
  void rules(const std::string& branch, const std::string& list) {
    // Reuses the map of branches when there is one, so rules for several branches can stand side
    // by side. Setting the same branch again replaces its list, which EveryPageOfRulesIsRead uses
    // to swap in a second list.
    Value& all = repo().find("rules") ? *repo().find("rules") : repo().set("rules", Value::object());
    all.set(branch, json(list));
    gh.save();
  }
  void protection(const std::string& branch, const std::string& answer) {
    // Works as in rules(): the map is created on first use, and a second call for one branch
    // replaces the first. UpToDate depends on that.
    Value& all = repo().find("protection") ? *repo().find("protection") : repo().set("protection", Value::object());
    all.set(branch, json(answer));
    gh.save();
  }
  // Builds one ruleset entry as JSON text. contexts must already be a JSON array, since it is
  // pasted in unquoted: status_rule("[]", true) gives an entry that requires no checks but does
  // require an up-to-date branch.
  static std::string status_rule(const std::string& contexts, bool strict = false) {
    return R"({"type":"required_status_checks","parameters":{"strict_required_status_checks_policy":)" +
           std::string(strict ? "true" : "false") + R"(,"required_status_checks":)" + contexts + "}}";
  }
};

// With nothing stored, the result equals a default declaration, with no names and nothing unread.
TEST_F(Required, NothingDeclaredIsNoneRequiredAndNotUpToDate) {
  auto d = host->required_checks("main");
  ASSERT_TRUE(d.ok()) << d.error().fmt();
  EXPECT_EQ(*d, (host::RequiredCheckDeclaration{}));
  EXPECT_FALSE(*host->requires_up_to_date("main"));
  EXPECT_EQ(gh.calls()[0], (std::vector<std::string>{"api", "repos/octo/demo/rules/branches/main?per_page=100&page=1"}));
  // The second call already goes to classic protection, so a rules page with fewer than 100
  // entries ends the paging.
  EXPECT_EQ(gh.calls()[1],
            (std::vector<std::string>{"api", "repos/octo/demo/branches/main/protection/required_status_checks"}));
}

TEST_F(Required, RulesetsAndClassicProtectionTogether) {
  // Only the status-check rule adds names. The deletion and pull request rules and the bare text
  // "odd" are passed over without failing the read.
  rules("release/1.0", "[" + status_rule(R"([{"context":"build"},{"context":"lint"}])") +
                           R"(,{"type":"deletion"},"odd",{"type":"pull_request","parameters":{}}])");
  protection("release/1.0", R"({"strict":false,"contexts":["build","deploy"]})");
  auto d = host->required_checks("release/1.0");
  ASSERT_TRUE(d.ok()) << d.error().fmt();
  // "build" is declared in both places and appears once, since the names are a set: {build, lint}
  // joined with {build, deploy} gives three.
  EXPECT_EQ(d->names, (std::set<std::string>{"build", "deploy", "lint"}));
  EXPECT_TRUE(d->unread.empty());
  // The slash in the branch name is sent as %2F; left bare, it would split the name into two path
  // segments.
  EXPECT_EQ(gh.calls()[0],
            (std::vector<std::string>{"api", "repos/octo/demo/rules/branches/release%2F1.0?per_page=100&page=1"}));
}

// The rules of a branch come in pages; a required check on a later page still counts.
TEST_F(Required, EveryPageOfRulesIsRead) {
  // 100 filler rules take up the whole first page, so the status rule is entry 101 and can only be
  // found on page 2.
  std::string list = "[";
  for (int i = 0; i < 100; ++i) list += R"({"type":"deletion"},)";
  list += status_rule(R"([{"context":"late"}])", true) + "]";
  rules("main", list);
  EXPECT_EQ(host->required_checks("main")->names, (std::set<std::string>{"late"}));
  EXPECT_EQ(gh.calls()[1], (std::vector<std::string>{"api", "repos/octo/demo/rules/branches/main?per_page=100&page=2"}));
  gh.clear_calls();
  // The strict rule also sits on page 2. Once it is found the answer is settled, so classic
  // protection has nothing to add.
  EXPECT_TRUE(*host->requires_up_to_date("main"));
  EXPECT_EQ(gh.calls().size(), 2u);  // two pages, classic protection not asked
  // Exactly 100 rules make a full first page, which cannot show whether more follow. Page 2 has to
  // be asked for even though it turns out empty.
  std::string exactly = "[";
  for (int i = 0; i < 100; ++i) exactly += std::string(i ? "," : "") + R"({"type":"deletion"})";
  rules("main", exactly + "]");
  gh.clear_calls();
  EXPECT_TRUE(host->required_checks("main")->names.empty());
  EXPECT_EQ(gh.calls()[1], (std::vector<std::string>{"api", "repos/octo/demo/rules/branches/main?per_page=100&page=2"}));
}

TEST_F(Required, UnreadableClassicProtectionIsReportedNotFailed) {
  // The rule leaves strict at false, so the rulesets alone do not settle the up-to-date question
  // and the host has to turn to classic protection, which is refused below.
  rules("main", "[" + status_rule(R"([{"context":"build"}])") + "]");
  repo().set("protection_forbidden", Value(true));
  gh.save();
  auto d = host->required_checks("main");
  ASSERT_TRUE(d.ok()) << d.error().fmt();
  EXPECT_EQ(d->names, (std::set<std::string>{"build"}));
  // The refusal is kept beside the names that could be read, with gh's text as the key and its
  // source as the value. A caller must look at unread before treating names as the full set.
  EXPECT_EQ(d->unread, (std::map<std::string, RequiredCheckSource>{
                           {"gh: Resource not accessible by integration (HTTP 403)",
                            RequiredCheckSource::ClassicBranchProtection}}));
  // A yes-or-no answer has no place to note a gap, so here the same refusal is an error.
  EXPECT_EQ(host->requires_up_to_date("main").error().message(),
            "whether octo/demo's \"main\" requires an up-to-date branch could not be read from classic branch "
            "protection: gh: Resource not accessible by integration (HTTP 403)");
}

TEST_F(Required, UpToDate) {
  // The ruleset says false and classic protection says true, and the result is true: one source
  // asking for it is enough. Without a strict value in the second answer, the read fails and does
  // not fall back to false.
  rules("main", "[" + status_rule("[]", false) + "]");
  protection("main", R"({"strict":true,"contexts":[]})");
  EXPECT_TRUE(*host->requires_up_to_date("main"));
  protection("main", R"({"contexts":[]})");
  EXPECT_EQ(host->requires_up_to_date("main").error().message(),
            "the classic branch protection on octo/demo's \"main\" came back without saying whether it requires an "
            "up-to-date branch: {\"contexts\":[]}");
}

TEST_F(Required, AnswersThatCannotBeRead) {
  // An empty protection means none is stored for the branch. An empty up_to_date_error means that
  // read must succeed: a bad context spoils the list of checks but not the strict flag beside it,
  // so the two reads can differ on one answer.
  struct Case {
    const char* name;
    std::string rules, protection;
    std::string checks_error, up_to_date_error;
  } cases[] = {
      {"rules not a list", R"({"message":"x"})", "",
       "the rules on octo/demo's base branch \"main\" came back as something that is not a list of them, so which of "
       "its checks block the merge cannot be read from it: {\"message\":\"x\"}",
       "the rules on octo/demo's base branch \"main\" came back as something that is not a list of them, so whether "
       "it requires an up-to-date branch cannot be read from it: {\"message\":\"x\"}"},
      {"status rule without parameters", R"([{"type":"required_status_checks"}])", "",
       "the repository's rulesets answered about octo/demo with {\"type\":\"required_status_checks\"}, so a check they "
       "reported does not say whether it blocks the merge",
       "a required-status-checks rule on octo/demo's base branch \"main\" does not say whether it requires an "
       "up-to-date branch: {\"type\":\"required_status_checks\"}"},
      {"empty context",
       R"([{"type":"required_status_checks","parameters":{"strict_required_status_checks_policy":false,"required_status_checks":[{"context":""}]}}])",
       R"({"strict":false,"contexts":[]})",
       "the repository's rulesets answered about octo/demo with {\"context\":\"\"}, so a check they reported does not "
       "say whether it blocks the merge",
       ""},
      {"classic without contexts", "[]", R"({"strict":false})",
       "the classic branch protection on octo/demo's \"main\" came back without its contexts, so which checks it "
       "requires cannot be read from it: {\"strict\":false}",
       ""},
      {"classic context not a text", "[]", R"({"strict":false,"contexts":[5]})",
       "the repository's rulesets answered about octo/demo with 5, so a check they reported does not say whether it "
       "blocks the merge",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both maps are emptied for each case. Without this, protection from an earlier row would
    // still answer in a row that stores none.
    repo().set("rules", Value::object());
    repo().set("protection", Value::object());
    rules("main", c.rules);
    if (!c.protection.empty()) protection("main", c.protection);
    EXPECT_EQ(host->required_checks("main").error().message(), c.checks_error);
    auto up = host->requires_up_to_date("main");
    if (c.up_to_date_error.empty()) EXPECT_TRUE(up.ok()) << up.error().fmt();
    else EXPECT_EQ(up.error().message(), c.up_to_date_error);
  }
}

TEST_F(Required, BranchNamesGitWouldRefuseAreNeverAsked) {
  // Git refuses a branch name that starts with a dash or contains two dots in a row. The free
  // function is tried as well as the two host methods, so each entry point has to make the check
  // itself.
  for (std::string bad : {"-x", "a..b"}) {
    std::string want = "the base branch " + text::quoted(bad) + " is a name git would not accept";
    EXPECT_EQ(host->required_checks(bad).error().message(), want);
    EXPECT_EQ(host->requires_up_to_date(bad).error().message(), want);
    EXPECT_EQ(host::rulesets_required_names("octo/demo", bad, "x").error().message(), want);
  }
  // Six attempts have been made by now and none reached gh, so the name is judged before any
  // command is built.
  EXPECT_TRUE(gh.calls().empty());
  // A plus sign and a slash are fine in a branch name, so this one is asked about, with both
  // characters percent-encoded.
  ASSERT_TRUE(host->required_checks("feature/x+y").ok());
  EXPECT_EQ(gh.calls()[0],
            (std::vector<std::string>{"api", "repos/octo/demo/rules/branches/feature%2Fx%2By?per_page=100&page=1"}));
}

}  // namespace
}  // namespace korvel::testing
