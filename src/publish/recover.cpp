#include "publish/recover.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/hooks.hpp"
#include "git/merge.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/scans.hpp"
#include "git/verbs.hpp"
#include "naming/naming.hpp"
#include "publish/commit_msg_hook.hpp"
#include "publish/publish_branch.hpp"
#include "publish/squash_landing.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAttestationSubject = "chore: attest verified recovery of preserved work";

Error nothing_ahead(const BranchRun& run) {
  return Error::InvalidInput(fmt::format(
      "branch {} has nothing ahead of {}; there is no preserved work to recover. `korvel recoverable` lists the "
      "branches that do carry unpublished work",
      text::quoted(run.branch), run.base));
}

Error all_complete(const BranchRun& run) {
  std::string command = run.run_policy == records::MergePolicy::LocalDirect
                            ? shell_words::command_line({"korvel", "integrate", run.branch})
                            : land_command(run, true);
  return Error::InvalidInput(fmt::format(
      "branch {} carries no unattested incomplete provenance: it has commits ahead of {}, and all of them are "
      "complete. `recover` publishes interrupted work; publish a completed branch with `{}`",
      text::quoted(run.branch), run.base, command));
}

Error nothing_judges(const BranchRun& run) {
  return Error::InvalidInput(fmt::format(
      "identity {} names no complete bar and nothing on its merge path verifies one, so a recovery attestation would "
      "attest nothing. Give it one of the two: put an executable pre-push hook in {}, which is what judges a "
      "publishing push, or resolve this identity to a change-request policy in the rules file so a host's required "
      "checks judge its change requests. Confirm what covers it with `{}`, then re-run `{}`",
      run.repository.identity, git::path_text(run.checkouts.holding),
      shell_words::command_line({"korvel", "repos", "--audit-gates"}), land_command(run, false)));
}

stream::Value text_array(const std::vector<std::string>& texts) {
  stream::Value list = stream::Value::array();
  for (const auto& t : texts) list.push(stream::Value(t));
  return list;
}

void record_attested(stream::EventStream& events, const std::string& branch, const std::vector<std::string>& markers,
                     const std::optional<std::string>& attestation) {
  auto payload = stream::Value::object();
  payload.set("branch", stream::Value(branch));
  payload.set("markers", text_array(markers));
  payload.set("attestation", attestation ? stream::Value(*attestation) : stream::Value());
  stream::record_operation_event(events, journal::EventKind::RecoveryAttested, records::Phase::Development,
                                 std::move(payload), {}, journal::EventOutcome::none());
}

// The first line of a commit message.
std::string_view subject_line(std::string_view message) { return message.substr(0, message.find('\n')); }

// A recovery killed after its push left its attestation on the origin's copy of the branch, and
// a new one would differ from it (its commit time does) and be refused as not a fast-forward.
// When the origin's copy is the branch plus attestation commits alone, the run goes on from it.
Result<void> take_up_pushed_attestation(const BranchRun& run) {
  const std::optional<std::string> pushed = git::resolve_commit(run.checkouts.work, "refs/remotes/origin/" + run.branch);
  const std::optional<std::string> head = git::resolve_commit(run.checkouts.worktree, "HEAD");
  if (!pushed || !head || *pushed == *head) return ok();
  KORVEL_TRY_ASSIGN(bool ahead, git::is_ancestor(git::RepoPair(run.checkouts.worktree), *head, *pushed));
  if (!ahead) return ok();
  KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(run.checkouts.worktree, *head, *pushed));
  for (const auto& c : commits)
    if (subject_line(c.message) != kAttestationSubject) return ok();
  KORVEL_TRY(git::fast_forward_checked(run.checkouts.worktree, *pushed));
  return ok();
}

// A local-direct recovery killed after its push left its landing on the origin's base, and the
// branch, squashed again onto that base, changes nothing. The landing is the base commit, not on
// the branch, that attests exactly the branch's interrupted steps and holds what squashing the
// branch onto its parent holds; the run takes it up instead of answering that nothing is left.
Result<std::optional<std::string>> pushed_recovery_landing(const BranchRun& run,
                                                           const std::vector<std::string>& markers) {
  // The read-out fetched the run clone from the origin moments ago: its base is what the origin holds.
  if (run.run_policy != records::MergePolicy::LocalDirect || markers.empty()) return std::optional<std::string>();
  const std::string tip_ref = "refs/heads/" + run.branch;
  KORVEL_TRY_ASSIGN(auto on_base, git::git_log_messages(git::RepoPair(run.checkouts.work), tip_ref, run.base_ref));
  const std::set<std::string> steps(markers.begin(), markers.end());
  for (const auto& c : on_base) {
    const auto attested = git::trailer_values(c.message, run.trailer_keys.recovered_incomplete_key);
    if (std::set<std::string>(attested.begin(), attested.end()) != steps) continue;
    auto squashed = git::merge_tree_write(run.checkouts.work, c.commit + "^1", tip_ref);
    auto landed = git::tree_of_commit(run.checkouts.work, c.commit);
    if (!squashed.ok() || squashed->code != 0 || !landed.ok() || landed->code != 0) continue;
    if (text::trim_white_space(squashed->out) == text::trim_white_space(landed->out))
      return std::optional<std::string>(c.commit);
  }
  return std::optional<std::string>();
}

// The moment git gives as the commit's committer time, when it can be read.
std::optional<std::chrono::system_clock::time_point> committed_at(const fs::path& repo, const std::string& commit) {
  auto shown = git::last_commit_time(repo, commit);
  if (!shown.ok() || shown->code != 0) return std::nullopt;
  const std::string_view digits = text::trim_white_space(shown->out);
  long long seconds = 0;
  const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (problem != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

RecoverServices default_recover_services() {
  RecoverServices services;
  services.judge = [](const BranchRun& run) -> publish::SubjectJudge {
    return [worktree = run.checkouts.worktree, branch = run.branch](const subject::Subject& s) {
      return publish::judge_subject_with_commit_msg_hook(worktree, branch, s.text());
    };
  };
  return services;
}

Result<std::optional<std::string>> attest_recovery(const fs::path& worktree, const std::string& base_ref,
                                                   const trailers::TrailerKeys& keys) {
  KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(worktree, base_ref, "HEAD"));
  std::set<std::string> attested;
  for (const auto& c : commits)
    for (auto& value : git::trailer_values(c.message, keys.recovered_incomplete_key)) attested.insert(std::move(value));
  std::vector<std::string> collected;
  for (const auto& c : commits) {
    if (!git::is_marked_incomplete(c.message, keys) || attested.count(c.commit)) continue;
    if (std::find(collected.begin(), collected.end(), c.commit) == collected.end()) collected.push_back(c.commit);
  }
  if (collected.empty()) return std::optional<std::string>();
  std::sort(collected.begin(), collected.end());
#pragma GCC diagnostic push  // g++ 12 takes the inlined append to a short string for an overflow
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  std::string message = std::string(kAttestationSubject) + "\n";
#pragma GCC diagnostic pop
  for (const auto& id : collected) message += fmt::format("\n{} {}", keys.recovered_incomplete_key, id);
  KORVEL_TRY_ASSIGN(std::string commit, git::commit_allow_empty(worktree, message));
  return std::optional<std::string>(std::move(commit));
}

Result<publish::PublicationOutcome> recover_branch(const host::HostFactory& hosts, const RecoverRequest& request,
                                                   const RecoverServices& services) {
  KORVEL_TRY(publish::refuse_stack_base(request.branch));
  KORVEL_TRY_ASSIGN(registry::Registry registry, registry::load());
  KORVEL_TRY_ASSIGN(locks::LockGuard publishing,
                    publish::hold_branch_publication(registry, request.repository, request.branch));
  KORVEL_TRY_ASSIGN(stream::EventStream events,
                    publish::open_stream_for_checkout(registry, request.repository,
                                                      "recover-" + naming::path_safe_name(request.branch)));
  KORVEL_TRY_ASSIGN(BranchRun run,
                    branch_locate::read_branch_out(registry, false, request.repository, request.branch, std::nullopt,
                                                    services.read_out));
  // Every hook from here on judges the work as the base carries it, whatever the branch made of it.
  const git::HooksAsCarriedBy gates(git::resolve_commit(run.checkouts.work, run.base_ref));
  const std::string tip_ref = "refs/heads/" + run.branch;
  KORVEL_TRY_ASSIGN(auto markers,
                    git::incomplete_commits_in_range(run.checkouts.work, run.base_ref, tip_ref, run.trailer_keys));
  if (markers.empty()) {
    KORVEL_TRY_ASSIGN(auto prefixes,
                      git::incomplete_trailer_prefixes(run.checkouts.work, run.base_ref, tip_ref, run.trailer_keys.prefix));
    if (!prefixes.empty()) return Error::InvalidInput(foreign_trailer_prefix_refusal(run, prefixes.front()));
    KORVEL_TRY_ASSIGN(auto ahead, git::git_log_messages(run.checkouts.work, run.base_ref, tip_ref));
    return ahead.empty() ? nothing_ahead(run) : all_complete(run);
  }
  if (run.repository.gate == "<no-op>") {
    const bool change_requests = run.run_policy != records::MergePolicy::LocalDirect;
    auto gate = registry::merge_path_gate(registry::identity_key_of(run.repository), run.checkouts.holding, change_requests);
    if (std::holds_alternative<registry::NoGate>(gate)) return nothing_judges(run);
  }
  // Work made only of interrupted steps has no commit that describes a change: its steps' own
  // subjects do, and the publication is titled with the one chosen here.
  std::optional<subject::Subject> title = request.title;
  if (!title) {
    KORVEL_TRY_ASSIGN(title, publish::subject_of_incomplete_steps(run.checkouts.work, run.base_ref, run.branch,
                                                                  run.trailer_keys));
  }
  std::optional<std::string> explicit_title;
  if (title) explicit_title = title->text();
  publish::SubjectJudge judge = services.judge ? services.judge(run) : publish::SubjectJudge{};
  KORVEL_TRY(
      publish::change_subject(run.checkouts.work, run.base_ref, run.branch, explicit_title, run.trailer_keys, judge));
  KORVEL_TRY_ASSIGN(std::optional<std::string> pushed, pushed_recovery_landing(run, markers));
  if (pushed) {
    const fs::path& publication_checkout = run.checkouts.publication;
    KORVEL_TRY_ASSIGN(fs::path common, git::git_common_dir(publication_checkout));
    KORVEL_TRY(publish::record_pushed_landing(events, "git:" + common.string(), run.repository.identity, run.branch,
                                              run.base, *pushed, publication_checkout,
                                              committed_at(run.checkouts.work, *pushed)));
    return publish::PublicationOutcome{publish::Landed{*pushed, std::nullopt}};
  }
  KORVEL_TRY(catch_up_with_base(run, events, hosts));
  KORVEL_TRY(take_up_pushed_attestation(run));
  KORVEL_TRY_ASSIGN(std::optional<std::string> attestation,
                    attest_recovery(run.checkouts.worktree, run.base_ref, run.trailer_keys));
  record_attested(events, run.branch, markers, attestation);
  return hand_off(run, title, request.body, request.term_scope, hosts, events, services.drive);
}

}  // namespace korvel::publish
