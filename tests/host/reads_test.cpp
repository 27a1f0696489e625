// Reads of one change request and of the repository, through the gh double.

#include "world.hpp"

namespace korvel::testing {
namespace {

using records::Value;

// Each test takes the double's stored records as its answer or scripts one exact gh command. The
// stored records show that the reader and the double agree on the command. The scripts produce
// answers the records are not used for here, such as wrong types, missing fields and odd casing.
class Reads : public HostWorld {
 protected:
  // Makes `pr view 7 --json {fields}` answer exactly this text.
  void view_answers(const std::string& fields, const std::string& answer) {
    // Earlier scripts are dropped first, so a loop over cases leaves one answer in force at a
    // time. Scripts a test set up by hand go with them, so call this before adding others.
    gh.clear_scripts();
    // The field list is one word of the scripted command, so a reader that asks for the same
    // fields in another order no longer matches. The added newline copies how gh ends its output;
    // error texts that quote an answer, as in StateAndHead, must come out without it.
    gh.script({"pr", "view", "7", "--repo", "octo/demo", "--json", fields}, 0, answer + "\n");
  }
};

// Covers the three outcomes of reading a login: a name, an answer with nothing in it, and text
// that cannot be a login. The last two have different messages, so a signed-out gh can be told
// from a garbled one.
TEST_F(Reads, AuthenticatedUser) {
  gh.set("user", Value("mona"));
  EXPECT_EQ(*host->authenticated_user(), "mona");
  EXPECT_EQ(gh.calls(), (Calls{{"api", "user", "--jq", ".login"}}));
  // Blank space alone counts as no user, so the text has to be trimmed before it is judged.
  gh.script({"api", "user", "--jq", ".login"}, 0, "  \n");
  EXPECT_EQ(host->authenticated_user().error().message(), "gh reported no authenticated user");
  // Inner hyphens, the bracketed bot suffix and a length of 39 must all pass. 39 is the longest
  // plain login accepted; the 40 in the next list is one too many.
  for (const std::string& login : std::vector<std::string>{"mona", "a-b-9", "github-actions[bot]", std::string(39, 'x')}) {
    gh.clear_scripts();
    gh.script({"api", "user", "--jq", ".login"}, 0, login + "\n");
    EXPECT_EQ(*host->authenticated_user(), login);
  }
  // The JSON text matters here: gh can print an error body where the login was expected, and that
  // must not be taken for a user name.
  for (const std::string& garbage : std::vector<std::string>{"[", "-mona", "two words", "{\"message\":\"Bad credentials\"}",
                                                            std::string(40, 'x'), "mona\x1b[2J"}) {
    gh.clear_scripts();
    gh.script({"api", "user", "--jq", ".login"}, 0, garbage + "\n");
    auto r = host->authenticated_user();
    ASSERT_FALSE(r.ok()) << garbage;
    EXPECT_NE(r.error().message().find("which is no GitHub login"), std::string::npos) << r.error().message();
    // The refused text is quoted in the message, but the raw escape byte must not survive there,
    // or printing the error would send a control sequence to the terminal.
    EXPECT_EQ(r.error().message().find('\x1b'), std::string::npos);
  }
}

// No value means "not merged" and is a success, for open and closed changes alike. An error is
// kept for answers that cannot settle the question.
TEST_F(Reads, MergeStateOfOpenClosedAndMergedChanges) {
  add_pull(R"({"number": 7, "state": "OPEN", "head": "f", "head_oid": "aaa"})");
  EXPECT_EQ(*host->change_state("7"), std::nullopt);
  EXPECT_EQ(*host->change_state_and_head("7"), std::nullopt);
  EXPECT_EQ(*host->merged_at("7"), std::nullopt);

  // An empty error marks a case that must succeed with the given merged value. When error is set,
  // merged is not compared. A merged state without a usable commit is an error and not an empty
  // result, because an empty result would read as unmerged.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> merged;
    std::string error;
  } cases[] = {
      {"merged", R"({"state":"MERGED","mergeCommit":{"oid":"abc"}})", "abc", ""},
      {"merged in lower case", R"({"state":"merged","mergeCommit":{"oid":"abc"}})", "abc", ""},
      {"closed", R"({"state":"CLOSED","mergeCommit":null})", std::nullopt, ""},
      {"merged without a commit", R"({"state":"MERGED","mergeCommit":null})", std::nullopt,
       "gh pr view reports 7 merged without naming the commit it merged as"},
      {"merged with an empty oid", R"({"state":"MERGED","mergeCommit":{"oid":""}})", std::nullopt,
       "gh pr view reports 7 merged without naming the commit it merged as"},
      {"no state", R"({"mergeCommit":null})", std::nullopt, "gh pr view returned no state for 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are asked for in one call, so the state and the commit describe the same moment.
    view_answers("state,mergeCommit", c.answer);
    auto r = host->change_state("7");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.merged);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The head is needed only once the change is merged. The open answer has no headRefOid and still
// reads as no record, while the merged answer without one fails.
TEST_F(Reads, StateAndHead) {
  view_answers("state,mergeCommit,headRefOid", R"({"state":"OPEN","mergeCommit":null})");
  EXPECT_EQ(*host->change_state_and_head("7"), std::nullopt);
  view_answers("state,mergeCommit,headRefOid", R"({"state":"MERGED","mergeCommit":{"oid":"m1"},"headRefOid":"h1"})");
  EXPECT_EQ(*host->change_state_and_head("7"), (host::MergeRecord{"m1", "h1"}));
  // The same merge as before but without its head. The commit m1 alone is not handed back; the
  // read fails and quotes the whole answer.
  view_answers("state,mergeCommit,headRefOid", R"({"state":"MERGED","mergeCommit":{"oid":"m1"}})");
  EXPECT_EQ(host->change_state_and_head("7").error().message(),
            R"(gh returned a change request with no head: {"state":"MERGED","mergeCommit":{"oid":"m1"}})");
}

// 0001-01-01T00:00:00Z is the zero value of Go's time type, which a Go program such as gh can
// print for a time that was never set. Taken literally it would claim a merge in the year 1.
TEST_F(Reads, MergedAtIgnoresTheZeroTime) {
  struct Case {
    std::string answer;
    std::optional<std::string> want;
  } cases[] = {{R"({"mergedAt":"2026-02-03T04:05:06Z"})", "2026-02-03T04:05:06Z"},
               {R"({"mergedAt":"0001-01-01T00:00:00Z"})", std::nullopt},
               {R"({"mergedAt":""})", std::nullopt},
               {R"({"mergedAt":null})", std::nullopt},
               {R"({})", std::nullopt},
               {R"([1])", std::nullopt}};
  for (const auto& c : cases) {
    view_answers("mergedAt", c.answer);
    auto r = host->merged_at("7");
    // Every row must succeed, even the answer that is a list. This reader treats anything without
    // a usable time as "not merged", unlike change_state, which refuses an answer without a state.
    ASSERT_TRUE(r.ok()) << c.answer;
    EXPECT_EQ(*r, c.want) << c.answer;
  }
}

// The state word is matched without regard to case, but the explanation of a conflict repeats gh's
// own spelling: "conflicting" stays lower case in the second field.
TEST_F(Reads, Mergeability) {
  using Kind = host::Mergeability::Kind;
  // The second member of want is the explanation, filled only for conflicts; a missing
  // mergeStateStatus shows there as "unreported". Unknown is a valid answer, while an unfamiliar
  // word such as BLOCKED is an error, so it cannot pass for either yes or no. Where error is set,
  // want is left at its default and not compared.
  struct Case {
    std::string answer;
    host::Mergeability want;
    std::string error;
  } cases[] = {
      {R"({"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN"})", {Kind::Mergeable, ""}, ""},
      {R"({"mergeable":"unknown"})", {Kind::Unknown, ""}, ""},
      {R"({"mergeable":"conflicting","mergeStateStatus":"DIRTY"})",
       {Kind::Conflicting, "mergeable: conflicting, mergeStateStatus: DIRTY"}, ""},
      {R"({"mergeable":"CONFLICTING"})", {Kind::Conflicting, "mergeable: CONFLICTING, mergeStateStatus: unreported"}, ""},
      {R"({"mergeable":"BLOCKED"})", {},
       "gh pr view reports 7 as mergeable \"BLOCKED\", which is none of MERGEABLE, CONFLICTING or UNKNOWN, so whether "
       "it can merge cannot be read"},
      {R"({"mergeable":null})", {}, R"(gh pr view answered about 7 without saying whether it can merge: {"mergeable":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    view_answers("mergeable,mergeStateStatus", c.answer);
    auto r = host->mergeability("7");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The double's stored record answers first, then scripts replace single answers with malformed
// ones.
TEST_F(Reads, DraftTitleAndBodyFromTheDouble) {
  add_pull(R"({"number": 7, "state": "OPEN", "title": "Add x", "body": "", "draft": true})");
  EXPECT_TRUE(*host->is_draft("7"));
  // An empty body is a real value and comes back as empty text. The null body further down is
  // refused, so the two must not be folded together.
  EXPECT_EQ(*host->title_and_body("7"), (host::TitleAndBody{"Add x", ""}));
  // Only a JSON boolean is accepted. The text "yes" is refused and not converted, since a wrong
  // guess would misstate whether the change is held.
  view_answers("isDraft", R"({"isDraft":"yes"})");
  EXPECT_EQ(host->is_draft("7").error().message(),
            "gh pr view answered about 7 without saying whether it is a draft, so whether the host is holding it "
            "cannot be read");
  view_answers("title,body", R"({"title":"t","body":null})");
  EXPECT_EQ(host->title_and_body("7").error().message(),
            "gh pr view answered about 7 without its body, so what the change request says cannot be read");
  view_answers("title,body", R"({"body":"b"})");
  EXPECT_EQ(host->title_and_body("7").error().message(),
            "gh pr view answered about 7 without its title, so what the change request says cannot be read");
}

TEST_F(Reads, AnUnknownChangeRequestFailsWithGhsText) {
  // The message carries the full command line followed by gh's own words, so it can be understood
  // without running the command again.
  EXPECT_EQ(host->is_draft("99").error().message(),
            "gh pr view 99 --repo octo/demo --json isDraft failed: GraphQL: Could not resolve to a PullRequest with "
            "the number of 99. (repository.pullRequest)");
  // The id starts with a dash, which a command line would take for an option. It gets a message of
  // its own and not the gh failure text above; only the start of it is compared.
  EXPECT_EQ(host->is_draft("-1").error().message().rfind("change request id \"-1\" cannot address", 0), 0u);
}

TEST_F(Reads, AutoMergeAllowedIsAskedOfGraphql) {
  EXPECT_TRUE(*host->auto_merge_allowed());
  // The stored setting is changed between two identical questions. The second answer must follow
  // it, which also shows that the host does not keep the first one.
  repo().set("auto_merge_allowed", Value(false));
  gh.save();
  EXPECT_FALSE(*host->auto_merge_allowed());
  ASSERT_EQ(gh.calls().size(), 2u);
  // The words are checked one at a time because the query file's path differs between calls, so
  // the whole list cannot be compared with a constant. Word 3 is therefore held only to its
  // "query=@" start.
  const std::vector<std::string> call = gh.calls()[0];
  ASSERT_EQ(call.size(), 8u);
  EXPECT_EQ(call[0], "api");
  EXPECT_EQ(call[1], "graphql");
  EXPECT_EQ(call[2], "-F");
  EXPECT_EQ(call[3].rfind("query=@", 0), 0u);
  EXPECT_EQ(call[5], "owner=octo");
  EXPECT_EQ(call[7], "name=demo");
  // `gh repo view --json autoMergeAllowed` is refused by every gh, the double too.
  auto refused = host::run_gh({"repo", "view", "octo/demo", "--json", "autoMergeAllowed"});
  EXPECT_EQ(refused->code, 1);
  EXPECT_EQ(refused->err.rfind("Unknown JSON field: \"autoMergeAllowed\"\n", 0), 0u);

  // The query file has a new name on every call.
  gh.script({"api", "graphql"}, 0, R"({"data":{"repository":{}}})", {}, 0, true);
  EXPECT_EQ(host->auto_merge_allowed().error().message(),
            R"(gh repo view answered about octo/demo without saying whether it allows auto-merge: {"data":{"repository":{}}})");
  // The script above answers any call that begins with "api graphql", so it has to go before the
  // unknown repository is asked about; otherwise that question would get the scripted answer too.
  gh.clear_scripts();
  auto other = host::open_host("octo/gone");
  auto missing = (*other)->auto_merge_allowed();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("failed: gh: Could not resolve to a Repository with the name 'octo/gone'."),
            std::string::npos)
      << missing.error().message();
}

// The rows show how the two fields combine. Public visibility gives false although the flag says
// true, internal counts as private although the flag says false, and without a visibility the flag
// decides. With neither field the read fails.
TEST_F(Reads, RepositoryVisibility) {
  struct Case {
    std::string answer;
    std::optional<bool> is_private;
  } cases[] = {{R"({"visibility":"public","private":true})", false},
               {R"({"visibility":"internal","private":false})", true},
               {R"({"visibility":"Private","private":false})", false},
               {R"({"private":true})", true},
               {R"({"name":"demo"})", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    gh.set_repo("octo/demo", json(c.answer));
    auto r = host->repository_visibility();
    // This tests whether a value is expected, not whether it is true: an expected false still
    // enters the branch, and only an empty optional leads to the error check.
    if (c.is_private) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.is_private);
    } else {
      EXPECT_EQ(r.error().message(), "gh api answered about octo/demo without its visibility");
    }
  }
}

// These helpers work on values that are already parsed, so no fixture and no gh double are needed.
TEST(FieldReaders, SharedReadersOfAnswers) {
  EXPECT_EQ(host::percent_encode("feature/x y"), "feature%2Fx%20y");
  EXPECT_EQ(host::percent_encode("a~b-c.d_e"), "a~b-c.d_e");
  // Encoding goes byte by byte: the letter is two bytes in UTF-8, C3 and A9, and each becomes its
  // own escape.
  EXPECT_EQ(host::percent_encode("é"), "%C3%A9");

  Value list = json(R"({"total_count": 101, "jobs": []})");
  // Fills the list with 100 entries against a reported total of 101, so it is one short and must
  // be refused. Lowering the total to 100 makes the same list complete.
  for (int i = 0; i < 100; ++i) list.find("jobs")->push(Value(i));
  EXPECT_EQ(host::complete_list(list, "jobs", "workflow run 5").error().message(),
            "the Actions API reports 101 jobs on workflow run 5 and returned 100, so this build has not been shown "
            "all of them");
  list.set("total_count", Value(100));
  EXPECT_TRUE(host::complete_list(list, "jobs", "workflow run 5").ok());
  // An empty list without a total is still refused: with no count there is no way to tell "none"
  // from "not all returned".
  EXPECT_EQ(host::complete_list(json(R"({"jobs": []})"), "jobs", "w").error().message(),
            R"(the Actions API did not say how many jobs there are on w: {"jobs":[]})");
  EXPECT_EQ(host::complete_list(json(R"({"total_count": 0})"), "jobs", "w").error().message(),
            R"(the Actions API answered about w with something that lists no jobs: {"total_count":0})");

  // An empty name counts as missing, and the label with the id takes its place. The third argument
  // is that label, and without an id it stands alone. The second is a path, so {"app", "name"}
  // looks for name inside app.
  EXPECT_EQ(host::name_or_label(json(R"({"name":"","id":12})"), {"name"}, "workflow run"), "workflow run 12");
  EXPECT_EQ(host::name_or_label(json(R"({"id":3})"), {"app", "name"}, "check suite"), "check suite 3");
  EXPECT_EQ(host::name_or_label(json(R"({"app":{"name":"ci"}})"), {"app", "name"}, "check suite"), "ci");
  EXPECT_EQ(host::name_or_label(json(R"({})"), {"name"}, "workflow run"), "workflow run");

  EXPECT_EQ(*host::commit_hash_field(json(R"({"head_sha":"AbC1"})"), "head_sha"), "AbC1");
  // An empty hash means no commit was named and is a success without a value. "HEAD" is text that
  // is not hexadecimal, so it is an error: a moving name cannot tell which commit a check belongs
  // to.
  EXPECT_EQ(*host::commit_hash_field(json(R"({"head_sha":""})"), "head_sha"), std::nullopt);
  EXPECT_EQ(host::commit_hash_field(json(R"({"head_sha":"HEAD"})"), "head_sha").error().message(),
            "gh reported \"HEAD\" as the head_sha of a check, and that is not a commit hash, so which commit the check "
            "is attached to cannot be decided");
  EXPECT_TRUE(host::is_completed(json(R"({"status":"Completed"})")));
  // A missing status counts as not completed, so a check without one is not taken for finished.
  EXPECT_FALSE(host::is_completed(json(R"({})")));
  EXPECT_FALSE(host::html_url(json(R"({"html_url":"not a url"})")));
  EXPECT_EQ(host::html_url(json(R"({"html_url":"https://x.test/a"})"))->href(), "https://x.test/a");
}

}  // namespace
}  // namespace korvel::testing
