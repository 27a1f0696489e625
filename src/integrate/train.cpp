#include <fmt/format.h>

#include <system_error>

#include "boundary/publication.hpp"
#include "gate_run/gate_run.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/scans.hpp"
#include "git/text.hpp"
#include "git/worktrees.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "integrate/integrate.hpp"
#include "journal/bus.hpp"
#include "merge_path/merge_path.hpp"
#include "naming/naming.hpp"
#include "publish/merge_path_log.hpp"
#include "shell_words/shell_words.hpp"
#include "stream/artifact.hpp"
#include "text/text.hpp"

namespace korvel::integrate {

namespace fs = std::filesystem;

namespace {

Result<void> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::InvalidInput(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  return ok();
}

void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string recover_command(const std::string& branch, const fs::path& checkout) {
  return shell_words::command_line({"korvel", "recover", branch, "--repo", checkout.string()});
}
std::string publication_command(const std::string& branch, const fs::path& checkout) {
  return shell_words::command_line({"korvel", "publish-branch", branch, "--repo", checkout.string()});
}

void record(stream::EventStream& s, journal::EventKind kind, journal::Phase phase, records::Value payload) {
  stream::record_operation_event(s, kind, phase, std::move(payload), {}, journal::EventOutcome::none());
}

// The provenance checks made before a candidate is built; a skip reason, or none.
Result<std::optional<std::string>> provenance_skip(const TrainRun& run, const std::string& branch) {
  const fs::path checkout(run.identity.checkout);
  KORVEL_TRY_ASSIGN(auto prefixes, git::incomplete_trailer_prefixes(checkout, run.base, branch, run.keys.prefix));
  if (!prefixes.empty())
    return std::optional<std::string>(fmt::format(
        "provenance under the trailer prefix {0}, which this host is not configured to read; set trailer_prefix to {0} "
        "in the rules file, then land it with `{1}`",
        prefixes.front(), recover_command(branch, checkout)));
  KORVEL_TRY_ASSIGN(auto incomplete, git::incomplete_commits_in_range(checkout, run.base, branch, run.keys));
  if (!incomplete.empty())
    return std::optional<std::string>(
        fmt::format("incomplete provenance ({} unattested commit(s)); this branch belongs to `{}`", incomplete.size(),
                    recover_command(branch, checkout)));
  return std::optional<std::string>();
}

Result<git::PushOutcome> push_base(const fs::path& checkout, const std::string& base) {
  KORVEL_TRY(git::refuse_option_word(base, "reference"));
  KORVEL_TRY_ASSIGN(git::GitOutput out,
                    git::run_git({"push", "--porcelain", "origin", base}, checkout, merge_path::comparison_env(base)));
  std::string text = out.out + out.err;
  if (out.code == 0) return git::PushOutcome(git::PushAccepted{std::move(text)});
  return git::PushOutcome(git::PushRejected{std::move(text), git::rejected_ref_names(out.out), out.read_problems});
}

}  // namespace

TrainMember text_pair(std::string branch, std::string reason) {
  return TrainMember{std::move(branch), TrainMemberOutcome{MemberKind::Skipped, std::move(reason)}};
}

// ---- publishing's part of a push, until publishing answers it --------------------------------

bool PushRecords::has_pre_push_hook(const fs::path& checkout) const { return gate_run::has_pre_push_hook(checkout); }

Result<void> PushRecords::keep_push_log(stream::EventStream& run, const std::string& ref,
                                        const git::PushOutcome& push) const {
  publish::preserve_merge_path_log(run, ref, push, std::nullopt, journal::Phase::Integrate, std::nullopt);
  return ok();
}

void PushRecords::record_pre_push_gate(stream::EventStream& run, bool hook, std::chrono::system_clock::time_point started,
                                       std::chrono::system_clock::time_point ended, const git::PushOutcome& push) const {
  gate_run::record_pre_push_gate(run, hook, started, ended, std::holds_alternative<git::PushAccepted>(push));
}

Error PushRecords::push_failure(const std::string& heading, const git::PushOutcome& push) const {
  std::string reason = git::push_rejection_reason(push).value_or("");
  const std::string& text = std::visit([](const auto& p) -> const std::string& { return p.text; }, push);
  std::string excerpt = git::trimmed_text(text);
  if (reason.empty()) return Error::PushRejected(fmt::format("{} was refused: {}", heading, excerpt));
  return Error::PushRejected(fmt::format("{} was refused ({}): {}", heading, reason, excerpt));
}

const PushRecords& program_push_records() {
  static const PushRecords records;
  return records;
}

// ---- landing ----------------------------------------------------------------------------------

Result<bool> land_squashed(const fs::path& base_checkout, const std::string& base, const std::string& candidate,
                           const std::string& message, const fs::path& run_dir, stream::EventStream& stream) {
  const fs::path dir = run_dir / ("publish-" + ids::unique_suffix());
  KORVEL_TRY(make_dir(dir));
  const fs::path worktree = dir / "worktree";
  KORVEL_TRY(git::add_worktree_detached(base_checkout, worktree, base));
  Result<bool> landed = [&]() -> Result<bool> {
    KORVEL_TRY_ASSIGN(std::optional<std::string> commit, git::squash_merge_commit(worktree, candidate, message));
    if (!commit) return false;
    KORVEL_TRY(git::merge_ff_only(base_checkout, *commit));
    records::Value payload = records::Value::object();
    payload.set("branch", records::Value(candidate));
    payload.set("base", records::Value(base));
    payload.set("sha", records::Value(*commit));
    record(stream, journal::EventKind::MergeCompleted, journal::Phase::Integrate, std::move(payload));
    return true;
  }();
  auto removed = git::remove_worktree(base_checkout, worktree);
  remove_quietly(dir);
  if (!landed.ok()) return landed;
  if (!removed.ok()) return removed.error();
  return landed;
}

Result<TrainMember> build_candidate(const fs::path& worktree, const std::string& comparison_base,
                                    const std::string& candidate, const std::string& base,
                                    const fs::path& base_checkout, const trailers::TrailerKeys& keys,
                                    const fs::path& run_dir, stream::EventStream& stream) {
  KORVEL_TRY_ASSIGN(auto with_base, git::merge_or_abort(worktree, comparison_base,
                                                         fmt::format("Merge {} into {}", comparison_base, candidate)));
  if (with_base)
    return text_pair(candidate,
                     "conflict with the current base in " + text::list_at_most_ten(with_base->paths));
  KORVEL_TRY_ASSIGN(auto with_train, git::merge_or_abort(worktree, base,
                                                          fmt::format("Merge integration train {} into {}", base, candidate)));
  if (with_train)
    return text_pair(candidate,
                     "conflict with an earlier candidate in " + text::list_at_most_ten(with_train->paths));
  KORVEL_TRY_ASSIGN(std::string base_head, git::head_commit(base_checkout));
  KORVEL_TRY_ASSIGN(std::string tip, git::head_commit(worktree));
  KORVEL_TRY_ASSIGN(bool ready, git::is_ancestor(base_checkout, base_head, tip));
  if (!ready) return text_pair(candidate, "not-ready: the base advanced while this candidate was being built");
  KORVEL_TRY_ASSIGN(git::ChangeSubject subject, git::change_subject(worktree, base, keys));
  if (!subject.ok)
    return text_pair(candidate, fmt::format("{}; publish it with `{} --title <T>`", subject.text,
                                            publication_command(candidate, base_checkout)));
  KORVEL_TRY_ASSIGN(auto lines, git::incomplete_commit_lines(worktree, base, "HEAD", keys));
  std::string message = subject.text;
  if (!lines.empty()) message += "\n\n" + text::join(lines, "\n");
  KORVEL_TRY_ASSIGN(bool landed, land_squashed(base_checkout, base, candidate, message, run_dir, stream));
  return TrainMember{candidate, TrainMemberOutcome{landed ? MemberKind::Merged : MemberKind::AlreadyMerged, {}}};
}

// ---- the run ------------------------------------------------------------------------------------

Result<TrainResult> run_train(const TrainRun& run, stream::EventStream& stream, const TrainServices& services) {
  const fs::path checkout(run.identity.checkout);
  const PushRecords& records = services.records ? *services.records : program_push_records();
  const bool has_origin = git::has_origin(checkout);
  if (has_origin) {
    KORVEL_TRY(git::fetch_origin_locked(checkout));
    records::Value payload = records::Value::object();
    payload.set("remote", records::Value("origin"));
    payload.set("checkout", records::Value(checkout.string()));
    record(stream, journal::EventKind::Fetch, journal::Phase::Development, std::move(payload));
  }
  const std::string comparison_base = git::prefer_remote_tracking(checkout, run.base);
  KORVEL_TRY_ASSIGN(std::string start, git::head_commit(checkout));
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  const fs::path run_dir = home / "workspaces" / "integrations" / ids::unique_suffix();
  KORVEL_TRY(make_dir(run_dir));

  TrainResult result{run.base, {}, TrainLanding::Unchanged};
  for (const auto& branch : run.candidates) {
    KORVEL_TRY_ASSIGN(std::optional<std::string> skip, provenance_skip(run, branch));
    if (skip) {
      result.members.push_back(text_pair(branch, std::move(*skip)));
      continue;
    }
    const fs::path dir = run_dir / naming::path_safe_name(branch);
    KORVEL_TRY(make_dir(dir));
    const fs::path worktree = dir / "worktree";
    KORVEL_TRY(git::add_worktree(checkout, worktree, branch));
    // The worktree is on the candidate's own branch: a candidate that does not land gets its
    // branch back as it was, without the base merges made to build it.
    auto before = git::head_commit(worktree);
    Result<TrainMember> built =
        before.ok() ? build_candidate(worktree, comparison_base, branch, run.base, checkout, run.keys, run_dir, stream)
                    : Result<TrainMember>(before.error());
    bool landed = built.ok() && built->outcome.kind != MemberKind::Skipped;
    Result<void> restored = ok();
    if (before.ok() && !landed) {
      (void)git::discard_merge_in_progress(worktree);
      restored = git::reset_hard(worktree, *before);
    }
    KORVEL_TRY(git::remove_worktree(checkout, worktree));
    remove_quietly(dir);
    if (!built.ok()) return built.error();
    if (!restored.ok()) return restored.error();
    result.members.push_back(std::move(*built));
  }

  KORVEL_TRY_ASSIGN(std::string end, git::head_commit(checkout));
  const bool changed = end != start;
  if (run.push && changed) {
    if (!has_origin)
      return Error::InvalidInput(fmt::format(
          "{} has no origin to push to; the base advanced locally, so re-run `korvel integrate` without --push, or "
          "give the checkout an origin",
          checkout.string()));
    boundary::PublicationInput publication;
    publication.repository = checkout;
    publication.revision = run.base;
    publication.base = git::resolve_commit(checkout, "origin/" + run.base);
    publication.branch = run.base;
    KORVEL_TRY(boundary::check_publication(services.hosts, run.identity.identity, publication, run.term_scope));
    const bool hook = records.has_pre_push_hook(checkout);
    const auto started = std::chrono::system_clock::now();
    KORVEL_TRY_ASSIGN(git::PushOutcome pushed, push_base(checkout, run.base));
    const auto ended = std::chrono::system_clock::now();
    KORVEL_TRY(records.keep_push_log(stream, run.base, pushed));
    records.record_pre_push_gate(stream, hook, started, ended, pushed);
    if (std::holds_alternative<git::PushRejected>(pushed))
      return records.push_failure("the push of " + run.base, pushed);
    result.landing = TrainLanding::Pushed;
  } else if (changed) {
    result.landing = TrainLanding::Advanced;
  }
  remove_quietly(run_dir);
  if (result.landing != TrainLanding::Unchanged) {
    records::Value payload = records::Value::object();
    payload.set("base", records::Value(run.base));
    payload.set("commit", records::Value(end));
    records::Value branches = records::Value::array();
    for (const auto& b : run.candidates) branches.push(records::Value(b));
    payload.set("branches", std::move(branches));
    record(stream, journal::EventKind::BaseArrived, journal::Phase::Integrate, std::move(payload));
  }
  return result;
}

}  // namespace korvel::integrate
