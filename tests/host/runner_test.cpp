// Running gh: failure texts, JSON answers, the escape-sequences rerun, ids, slugs, settings.

#include <chrono>

#include "host/gh.hpp"
#include "host/review/github/change_number.hpp"
#include "numtext/seconds.hpp"
#include "world.hpp"

namespace korvel::testing {
namespace {

using host::Words;

class Runner : public HostWorld {};

// The words are joined by spaces without quotes, so "repos/a b" looks like two words in the
// message. The chosen stream is trimmed, and one holding only whitespace counts as empty. With
// both empty, the text ends right after the colon and space.
TEST_F(Runner, FailureTextsPreferStandardErrorAndNameTheWordsUnquoted) {
  struct Case {
    const char* name;
    int exit;
    std::string out, err, want;
  } cases[] = {
      {"stderr wins", 1, "ignored\n", "  gh: Not Found (HTTP 404)\n", "gh api repos/a b failed: gh: Not Found (HTTP 404)"},
      {"stdout when stderr is blank", 1, "  printed only here \n", " \n", "gh api repos/a b failed: printed only here"},
      {"both empty", 3, "", "", "gh api repos/a b failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the script of the previous case, which is keyed by the same words.
    gh.clear_scripts();
    gh.script({"api", "repos/a b"}, c.exit, c.out, c.err);
    auto r = host::run_gh_checked({"api", "repos/a b"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The cause a caller tells a refusal by is read from gh's answer, never from the words it was asked.
TEST_F(Runner, RefusalCausesComeFromWhatGhAnswered) {
  // The second case puts the telltale phrase into the request body while gh answers something
  // else, so a search through the full failure message, which repeats the words, would name the
  // wrong cause. A 404 keeps the unspecified cause, unlike a 403.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string err;
    ErrorCause want;
  } cases[] = {
      {"thread parent missing", {"api", "repos/o/n/pulls/7/comments/42/replies"},
       "gh: Parent comment not found (HTTP 422)\n", ErrorCause::ReplyParentMissing},
      {"parent words in the body only", {"api", "repos/o/n/pulls/7/comments/42/replies", "-f",
       "body=Parent comment not found"}, "gh: Validation Failed (HTTP 422)\n", ErrorCause::Unspecified},
      {"forbidden", {"api", "repos/o/n"}, "gh: Resource not accessible by integration (HTTP 403)\n",
       ErrorCause::HostAccessRefused},
      {"not found", {"api", "repos/o/n"}, "gh: Not Found (HTTP 404)\n", ErrorCause::Unspecified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gh.clear_scripts();
    gh.script(c.words, 1, "", c.err);
    auto r = host::run_gh_checked(c.words);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cause(), c.want);
  }
}

TEST_F(Runner, RunGivesEveryExitAndDecodesBadUtf8) {
  // The literal is split because a hex escape takes as many digits as follow, and "\xffb" would
  // swallow the b. The lone 0xFF byte is not valid UTF-8 and is replaced by U+FFFD, the three
  // bytes expected below.
  gh.script({"x"}, 5, "a\xff" "b", "e");
  auto r = host::run_gh({"x"});
  ASSERT_TRUE(r.ok());
  // Exit code 5 is a result here and not an error; run_gh_checked is the one that turns it into a
  // failure.
  EXPECT_EQ(r->code, 5);
  EXPECT_EQ(r->out, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(r->err, "e");
}

TEST_F(Runner, AnotherProgramStillReadsAsGhAndAMissingOneCannotRun) {
  gh.script({"x"}, 1, "", "no\n");
  EXPECT_EQ(host::run_gh_checked({"x"}).error().message(), "gh x failed: no");
  // An empty directory as PATH makes sure that no gh installed on the machine is found.
  test_support::TempDir empty{"korvel-path"};
  test_support::ScopedEnv path("PATH", empty.path().string());
  // An empty setting behaves like an unset one: both fall back to looking for gh by that name.
  for (std::optional<std::string> configured : {std::optional<std::string>(""), std::optional<std::string>()}) {
    env.set("KORVEL_GH", configured);
    auto r = host::run_gh({"api", "user"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("cannot run gh: ", 0), 0u) << r.error().message();
  }
  // A configured path that cannot be started is named in full, so the message points at the
  // setting.
  env.set("KORVEL_GH", (empty.path() / "nothing-here").string());
  EXPECT_EQ(host::run_gh({"api"}).error().message().rfind("cannot run " + (empty.path() / "nothing-here").string() + ": ", 0),
            0u);
}

// Blank lines around the value are accepted, but further text after it is not, and empty output is
// no JSON either. The failure gives the parser's detail in brackets and then the quoted output.
TEST_F(Runner, JsonAnswers) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"\n\n{\"a\": 1}\n\n", true}, {"[1]", true}, {"{\"a\": 1}\nmore text", false}, {"", false},
               {"{\"a\": ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = host::gh_json(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message().rfind("gh returned output that is not JSON (", 0), 0u);
      EXPECT_NE(r.error().message().find("): " + text::quoted(c.text)), std::string::npos) << r.error().message();
    }
  }
  // The last four characters are the colon, the space and two quotes, so empty output is still
  // shown as such.
  EXPECT_EQ(host::gh_json("").error().message().substr(host::gh_json("").error().message().size() - 4),
            ": \"\"");
}

TEST_F(Runner, EscapeSequencesFlagIsDroppedOnceForAGhThatDoesNotKnowIt) {
  gh.set("old_gh", records::Value(true));
  repo().set("runs", json(R"([{"id": 1, "jobs": [{"id": 9, "log": "line\u001b[31m red\n"}]}])"));
  gh.save();
  // These are the plain words; the flag is added by the call under test, at the end.
  Words words = {"run", "view", "--repo", "octo/demo", "--log", "--job", "9"};
  auto log = host::run_gh_with_escapes(words);
  ASSERT_TRUE(log.ok()) << log.error().message();
  // The escape byte has to survive, since keeping it is the purpose of the flag.
  EXPECT_EQ(*log, "line\x1b[31m red\n");
  Words flagged = words;
  flagged.push_back("--allow-escape-sequences");
  // The flagged call comes first, and the plain rerun follows only after gh has rejected the flag.
  EXPECT_EQ(gh.calls(), (Calls{flagged, words}));

  // A current gh takes the flag: one call.
  gh.set("old_gh", records::Value(false));
  gh.clear_calls();
  ASSERT_TRUE(host::run_gh_with_escapes(words).ok());
  EXPECT_EQ(gh.calls(), (Calls{flagged}));

  // Any other failure names the flagged words; a failing rerun names the plain ones.
  gh.script(flagged, 1, "", "HTTP 502\n");
  EXPECT_EQ(host::run_gh_with_escapes(words).error().message(),
            "gh run view --repo octo/demo --log --job 9 --allow-escape-sequences failed: HTTP 502");
  // Removes the 502 script, which would otherwise compete with the new one for the same words.
  gh.clear_scripts();
  gh.script(flagged, 1, "", "unknown flag: --allow-escape-sequences\n\nUsage: ...\n");
  gh.script(words, 1, "", "still no\n");
  gh.clear_calls();
  EXPECT_EQ(host::run_gh_with_escapes(words).error().message(),
            "gh run view --repo octo/demo --log --job 9 failed: still no");
  // Exactly one rerun: when the plain call fails too, its error is final.
  EXPECT_EQ(gh.calls().size(), 2u);
}

// gh would take an id such as "-5" for an option, so it is refused before gh runs, as the empty
// call list shows.
TEST_F(Runner, PrViewRefusesIdsThatCannotAddressAChangeRequest) {
  for (std::string id : {"", "-5"}) {
    auto r = host::pr_view("octo/demo", id, "state");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "change request id " + text::quoted(id) +
                                       " cannot address anything on the host: it must be non-empty and must not "
                                       "begin with '-'");
  }
  EXPECT_TRUE(gh.calls().empty());
  add_pull(R"({"number": 7, "title": "t", "state": "OPEN"})");
  auto v = host::pr_view("octo/demo", "7", "title,state");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The number is stored but was not asked for, so it must not appear.
  EXPECT_EQ(records::to_compact(*v), R"({"title":"t","state":"OPEN"})");
  EXPECT_EQ(gh.calls(), (Calls{{"pr", "view", "7", "--repo", "octo/demo", "--json", "title,state"}}));
}

// Unset means no value, while an empty text is an error. "inf" and "NaN" do parse as numbers and
// so get the range message. "0x10" is refused as no number at all, although strtod would read it
// as 16.
TEST(SecondsSetting, ReadsNumbersWithinTheCeiling) {
  const std::string kName = "KORVEL_TEST_SECONDS";
  const std::string number_error = kName + " must be a number of seconds, not ";
  const std::string range_error = kName +
                                  " must be a finite number of seconds above zero and at most 1000000000, the ceiling "
                                  "chosen so a watch's deadline is always representable, not ";
  struct Case {
    std::optional<std::string> value;
    std::optional<double> want;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"  30 ", 30.0, ""},
      {"2.5", 2.5, ""},
      {"1e3", 1000.0, ""},
      {"+5", 5.0, ""},
      {"1000000000", 1e9, ""},
      {"0", std::nullopt, range_error + "\"0\""},
      {"-1", std::nullopt, range_error + "\"-1\""},
      {"inf", std::nullopt, range_error + "\"inf\""},
      {"NaN", std::nullopt, range_error + "\"NaN\""},
      {"1000000000.5", std::nullopt, range_error + "\"1000000000.5\""},
      {"soon", std::nullopt, number_error + "\"soon\""},
      {"0x10", std::nullopt, number_error + "\"0x10\""},
      {"", std::nullopt, number_error + "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    test_support::ScopedEnv env(kName, c.value);
    auto r = numtext::seconds_setting(kName);
    // An empty `error` marks a case that must succeed, with `want` possibly holding no value.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Unset, the grace period is 120 seconds; the second check shows that the setting is read again
  // at each call.
  test_support::ScopedEnv grace("KORVEL_DRAFT_CHECKS_GRACE_SECONDS", std::nullopt);
  EXPECT_EQ(*host::draft_checks_grace(), 120.0);
  grace.set("KORVEL_DRAFT_CHECKS_GRACE_SECONDS", "7");
  EXPECT_EQ(*host::draft_checks_grace(), 7.0);
}

// 18446744073709551615 is the largest 64-bit value, and one more is refused instead of wrapping to
// 0. Leading zeros are fine, but a sign or a space is not, unlike in the seconds setting, which
// accepts both.
TEST(ChangeNumber, DigitsThatFitIn64Bits) {
  EXPECT_EQ(*host::review::github::parse_change_number("007"), 7u);
  EXPECT_EQ(*host::review::github::parse_change_number("0"), 0u);
  EXPECT_EQ(*host::review::github::parse_change_number("18446744073709551615"), 18446744073709551615u);
  for (std::string bad : {"", "+7", "-7", " 7", "7a", "18446744073709551616"})
    EXPECT_EQ(host::review::github::parse_change_number(bad).error().message(),
              text::quoted(bad) + " is not a pull request number")
        << bad;
}

}  // namespace
}  // namespace korvel::testing
