// Fuzz targets: what gh answers, read by the GitHub host's own readers. gh_graphql hands the input
// to the standings and review reads as every answer of gh they ask for; gh_rest has a stand-in
// gh print the input to every question, so that the host's REST reads take it through the runner
// that reads real answers (two questions an input, chosen by it).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "scratch_home.hpp"

#include "host/gh.hpp"
#include "host/github_host.hpp"
#include "host/review/github/batched_read.hpp"
#include "host/review/github/review_read.hpp"
#include "host/standings/github/standings_read.hpp"

namespace {

// The input as gh's standard output: read as JSON the way the runner reads it, and handed out to
// at most a few questions (a later page asked for gets the same answer, then none).
korvel::host::review::github::GhJson answering(std::string_view input) {
  auto left = std::make_shared<int>(4);
  return [input, left](const std::vector<std::string>&) -> korvel::Result<korvel::records::Value> {
    if ((*left)-- <= 0) return korvel::Error::InvalidInput("gh is asked no more");
    return korvel::host::gh_json(input);
  };
}

}  // namespace

KORVEL_FUZZ_TARGET(gh_graphql) {
  using namespace korvel::host;
  (void)standings::github::read_standings(answering(input), "octo/demo", "main", {"7", "8", "9"});
  (void)review::github::read_review(answering(input), "octo/demo", "main", {{"7", std::nullopt}, {"8", std::nullopt}});
  (void)review::github::read_review_pages(answering(input), "octo/demo", "7", std::nullopt);
  if (auto value = gh_json(input); value.ok() && value->is_object()) {
    (void)merged_commit(*value, "7");
    (void)head_commit(*value);
    (void)commit_hash_field(*value, "headRefOid");
    (void)complete_list(*value, "workflow_runs", "a change request");
    (void)name_or_label(*value, {"app", "name"}, "check suite");
  }
}

KORVEL_FUZZ_TARGET(gh_rest) {
  using namespace korvel;
  using namespace korvel::host;
  static const std::filesystem::path answer = fuzz::scratch_home() / "gh-answer";
  static const bool stand_in = [] {
    ::setenv("KORVEL_GH", KORVEL_FUZZ_STAND_IN, 1);
    ::setenv("KORVEL_FUZZ_ANSWER", answer.c_str(), 1);
    return true;
  }();
  (void)stand_in;
  fuzz::lay_out("gh-answer", input);
  forget_kept_answers();
  GithubHost gh("octo/demo");
  const ChangeRequest change{"7", *url::parse("https://github.com/octo/demo/pull/7"), std::string(40, 'a'), "main"};
  const std::vector<std::function<void()>> questions = {
      [&] { (void)gh.change_checks(change); },
      [&] { (void)gh.change_state_and_head("7"); },
      [&] { (void)gh.mergeability("7"); },
      [&] { (void)gh.required_checks("main"); },
      [&] { (void)gh.actions_runs(change); },
      [&] { (void)gh.find_open_change("topic", "main"); },
      [&] { (void)gh.title_and_body("7"); },
      [&] { (void)gh.repository_visibility(); },
      [&] { (void)gh.merged_at("7"); },
      [&] { (void)gh.is_draft("7"); },
      [&] { (void)gh.auto_merge_allowed(); },
  };
  const std::uint64_t h = std::hash<std::string_view>{}(input);
  questions[h % questions.size()]();
  questions[(h / questions.size()) % questions.size()]();
}
