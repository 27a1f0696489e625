/*
 * Checks how host check runs are reduced to one answer about a change. A run's status and
 * conclusion give an outcome, the runs sharing a required name are narrowed to one standing, and
 * the whole set is summed up as pending, failed, passed, passed with skips or none required. The
 * requirement decides which names count: it may be declared, unreadable or none. The functions are
 * called on values built in the tests, so no fixture or shared state is involved and the tests can
 * run in any order.
 */
#include "publish/checks_verdict.hpp"

#include <gtest/gtest.h>

namespace korvel::publish {
namespace {

// The last argument stands for the host's own mark that the run is required, which matters when
// the requirement could not be read.
CheckRun run(std::string name, std::string status, std::optional<std::string> conclusion, bool required = false) {
  CheckRun r;
  r.name = std::move(name);
  r.status = std::move(status);
  r.conclusion = std::move(conclusion);
  r.required = required;
  return r;
}

CheckRun done(std::string name, std::string conclusion, bool required = false) {
  return run(std::move(name), "completed", std::move(conclusion), required);
}

TEST(CheckOutcome, ClassifiesStatusAndConclusion) {
  struct Case {
    std::string status;
    std::optional<std::string> conclusion;
    CheckOutcome want;
  };
  // Letter case is ignored but white space is not, so "completed " is still pending. A conclusion
  // counts for nothing until the status is completed. After that, a missing, empty or unknown
  // conclusion fails: "cancelle" is Failed where "Cancelled" is NoVerdict.
  const Case cases[] = {
      {"COMPLETED", "SUCCESS", CheckOutcome::Passed},
      {"CoMpLeTeD", "success", CheckOutcome::Passed},
      {"completed ", "success", CheckOutcome::Pending},
      {"in_progress", "success", CheckOutcome::Pending},
      {"queued", std::nullopt, CheckOutcome::Pending},
      {"", "failure", CheckOutcome::Pending},
      {"completed", std::nullopt, CheckOutcome::Failed},
      {"completed", "", CheckOutcome::Failed},
      {"completed", "failure", CheckOutcome::Failed},
      {"completed", "timed_out", CheckOutcome::Failed},
      {"completed", "Cancelled", CheckOutcome::NoVerdict},
      {"completed", "stale", CheckOutcome::NoVerdict},
      {"completed", "cancelle", CheckOutcome::Failed},
      {"completed", "neutral", CheckOutcome::Passed},
      {"completed", "Skipped", CheckOutcome::Skipped},
  };
  // The "(none)" text keeps an absent conclusion apart from an empty one in a failure message.
  for (const auto& c : cases)
    EXPECT_EQ(check_outcome(run("ci", c.status, c.conclusion)), c.want)
        << c.status << " / " << c.conclusion.value_or("(none)");
}

TEST(RequiredCheckStandings, ChoosesTheMostTellingRunOfEachName) {
  struct Case {
    const char* what;
    std::vector<CheckRun> runs;
    CheckOutcome want;
    // The winner stands second in the first five cases, so simply taking the first run would fail
    // them. The last case reverses this to pin the tie: of two passed runs, the earlier is kept.
    std::size_t chosen;  // index into runs
  };
  const std::vector<Case> cases = {
      {"passed and failed", {done("ci", "success"), done("ci", "failure")}, CheckOutcome::Failed, 1},
      {"passed and cancelled", {done("ci", "cancelled"), done("ci", "success")}, CheckOutcome::Passed, 1},
      {"pending and passed", {done("ci", "success"), run("ci", "queued", std::nullopt)}, CheckOutcome::Pending, 1},
      {"skipped and no verdict", {done("ci", "skipped"), done("ci", "stale")}, CheckOutcome::NoVerdict, 1},
      {"skipped and pending", {done("ci", "skipped"), run("ci", "queued", std::nullopt)}, CheckOutcome::Pending, 1},
      {"two passed: the first", {done("ci", "success"), done("ci", "neutral")}, CheckOutcome::Passed, 0},
  };
  for (const auto& c : cases) {
    auto standings = required_check_standings(c.runs, RequiredChecks::declared({"ci"}));
    ASSERT_EQ(standings.size(), 1u) << c.what;
    EXPECT_EQ(standings[0].outcome, c.want) << c.what;
    // Compares the whole run and not just its outcome. In the tie, success and neutral both pass,
    // and only the conclusion shows which was chosen.
    EXPECT_EQ(standings[0].run, c.runs[c.chosen]) << c.what;
  }
}

TEST(RequiredCheckStandings, NamesComeFromTheRequirementInByteOrder) {
  // The two runs named "a" must collapse into one standing, and "lint" is unmarked so that it
  // drops out when the marks decide.
  const std::vector<CheckRun> runs = {done("b", "success", true), done("a", "success", true),
                                      done("B", "success", true), done("a", "failure", true),
                                      done("lint", "success", false)};
  auto names = [](const std::vector<CheckStanding>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.name);
    return out;
  };
  // With an unreadable requirement the names come from the marked runs. Capital B (0x42) sorts
  // before a (0x61), so the order is by byte and not alphabetical.
  EXPECT_EQ(names(required_check_standings(runs, RequiredChecks::unreadable("r"))),
            (std::vector<std::string>{"B", "a", "b"}));
  // Under none() the marked runs give no standings, although one of them failed.
  EXPECT_TRUE(required_check_standings(runs, RequiredChecks::none()).empty());

  // A declared set replaces the marks: a, b and B vanish, and the unmarked "lint" counts. "Deploy"
  // and "deploy" are two names, each kept without a run or an outcome.
  auto declared = required_check_standings(runs, RequiredChecks::declared({"lint", "Deploy", "deploy"}));
  ASSERT_EQ(names(declared), (std::vector<std::string>{"Deploy", "deploy", "lint"}));
  EXPECT_FALSE(declared[0].outcome.has_value());
  EXPECT_FALSE(declared[0].run.has_value());
  EXPECT_EQ(declared[2].outcome, CheckOutcome::Passed);
}

TEST(RequiredChecksOfChange, SummaryTable) {
  struct Case {
    const char* what;
    std::vector<CheckRun> runs;
    RequiredChecks declared;
    ChecksSummary want;
  };
  // Failure outranks waiting, and waiting outranks skips. With a to e declared, a stale, b queued
  // and c without a run are the ones waited for, while passed d and skipped e go unnamed. An
  // unreadable requirement is pending while there are no runs at all, but none-required once runs
  // exist and none is marked. An empty declared set stays pending, unlike none(). A marked run
  // that failed is reported even under none().
  const std::vector<Case> cases = {
      {"one of two declared reported", {done("a", "success")}, RequiredChecks::declared({"a", "b"}),
       records::ChecksPending{{"b"}}},
      {"unreadable, none marked", {done("a", "failure")}, RequiredChecks::unreadable("why"),
       records::ChecksNoneRequired{}},
      {"unreadable, no runs", {}, RequiredChecks::unreadable("why"), records::ChecksPending{}},
      {"unreadable, one marked", {done("a", "success", true), done("b", "failure")}, RequiredChecks::unreadable("w"),
       records::ChecksPassed{}},
      {"declared one skipped", {done("a", "skipped")}, RequiredChecks::declared({"a"}),
       records::ChecksPassedWithSkipped{{"a"}}},
      {"name differs in case", {done("CI", "success")}, RequiredChecks::declared({"ci"}), records::ChecksPending{{"ci"}}},
      {"failed beats pending", {done("b", "failure"), run("a", "queued", std::nullopt), done("c", "failure")},
       RequiredChecks::declared({"a", "b", "c"}), records::ChecksFailed{{"b", "c"}}},
      {"pending names no-run, pending and no-verdict",
       {done("a", "stale"), run("b", "queued", std::nullopt), done("d", "success"), done("e", "skipped")},
       RequiredChecks::declared({"a", "b", "c", "d", "e"}), records::ChecksPending{{"a", "b", "c"}}},
      {"nothing required", {done("a", "failure")}, RequiredChecks::none(), records::ChecksNoneRequired{}},
      {"nothing declared, the host marks a failed run required", {done("a", "failure", true), done("b", "failure")},
       RequiredChecks::none(), records::ChecksFailed{{"a"}}},
      {"empty declared set", {done("a", "success")}, RequiredChecks{RequiredChecks::State::Declared, {}, {}},
       records::ChecksPending{}},
      {"all passed", {done("a", "success"), done("b", "neutral")}, RequiredChecks::declared({"a", "b"}),
       records::ChecksPassed{}},
  };
  // Flattens a summary to text so that a mismatch prints readably. Names are joined by spaces, so
  // a name in the table must not contain one, or two different lists could look alike.
  auto text = [](const ChecksSummary& s) {
    return std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          std::string out;
          auto list = [&](const std::vector<std::string>& names) {
            for (const auto& n : names) out += " " + n;
          };
          // The comma operator sets the word first and then appends the names; the reverse order
          // would erase them. Since the lambda is generic, if constexpr compiles v.waiting just
          // for the type that has it.
          if constexpr (std::is_same_v<T, records::ChecksPending>) out = "pending", list(v.waiting);
          else if constexpr (std::is_same_v<T, records::ChecksPassed>) out = "passed";
          else if constexpr (std::is_same_v<T, records::ChecksPassedWithSkipped>) out = "passed-with-skipped", list(v.skipped);
          else if constexpr (std::is_same_v<T, records::ChecksFailed>) out = "failed", list(v.failed);
          else out = "none-required";
          return out;
        },
        s);
  };
  for (const auto& c : cases) EXPECT_EQ(text(required_checks_of_change(c.runs, c.declared)), text(c.want)) << c.what;
}

}  // namespace
}  // namespace korvel::publish
