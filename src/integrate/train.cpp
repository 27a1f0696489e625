#include <fmt/format.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>

#include "boundary/publication.hpp"
#include "gate_run/gate_run.hpp"
#include "git/bytes.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/hooks.hpp"
#include "git/merge.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/scans.hpp"
#include "git/verbs.hpp"
#include "git/worktrees.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "integrate/integrate.hpp"
#include "journal/bus.hpp"
#include "merge_path/merge_path.hpp"
#include "merge_path/merge_path_log.hpp"
#include "naming/naming.hpp"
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

// Paths as people read them: a byte that is not UTF-8 shown escaped.
std::vector<std::string> shown_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> shown;
  for (const auto& p : paths) shown.push_back(git::escaped_bytes(p));
  return shown;
}

void record(stream::EventStream& s, journal::EventKind kind, records::Phase phase, records::Value payload) {
  stream::record_operation_event(s, kind, phase, std::move(payload), {}, journal::EventOutcome::none());
}

// The provenance checks made before a candidate is built; a skip reason, or none.
Result<std::optional<std::string>> provenance_skip(const TrainRun& run, const std::string& branch) {
  const fs::path checkout(run.identity.checkout);
  const std::string base = git::branch_ref(run.base), tip = git::branch_ref(branch);
  KORVEL_TRY_ASSIGN(auto prefixes, git::incomplete_trailer_prefixes(checkout, base, tip, run.keys.prefix));
  if (!prefixes.empty())
    return std::optional<std::string>(fmt::format(
        "provenance under the trailer prefix {0}, which this host is not configured to read; set trailer_prefix to {0} "
        "in the rules file, then land it with `{1}`",
        prefixes.front(), recover_command(branch, checkout)));
  KORVEL_TRY_ASSIGN(auto incomplete, git::incomplete_commits_in_range(checkout, base, tip, run.keys));
  if (!incomplete.empty())
    return std::optional<std::string>(
        fmt::format("incomplete provenance ({} unattested commit(s)); this branch belongs to `{}`", incomplete.size(),
                    recover_command(branch, checkout)));
  return std::optional<std::string>();
}

Result<git::PushOutcome> push_base(const fs::path& from, const std::string& base, const std::string& built,
                                   const std::string& start) {
  KORVEL_TRY(git::refuse_option_word(base, "reference"));
  return git::push_built_onto_branch(from, base, built, start, merge_path::comparison_env(base));
}

}  // namespace

TrainMember text_pair(std::string branch, std::string reason) {
  return TrainMember{std::move(branch), TrainMemberOutcome{MemberKind::Skipped, std::move(reason)}};
}

// ---- publishing's part of a push, until publishing answers it --------------------------------

bool PushRecords::has_pre_push_hook(const fs::path& checkout) const { return gate_run::has_pre_push_hook(checkout); }

Result<void> PushRecords::keep_push_log(stream::EventStream& run, const std::string& ref,
                                        const git::PushOutcome& push) const {
  merge_path::preserve_merge_path_log(run, ref, push, std::nullopt, records::Phase::Integrate, std::nullopt);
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

namespace {

// Where the train stands. Landing locally, it is the base itself, moved with each landing; a
// train that pushes builds its landings on a commit of its own and moves the base to it only once
// the origin took it, so a train stopped before then leaves the base (and every branch) as it was.
struct TrainTip {
  std::string commit;
  bool moves_base = true;
};

// The commit the next candidate lands on top of.
Result<std::string> train_head(const fs::path& base_checkout, const TrainTip& train) {
  if (train.moves_base) return git::head_commit(base_checkout);
  return train.commit;
}

// The train advanced to a candidate's landing (the base checkout fast-forwarded to it, where the
// train moves the base), and the landing journaled.
Result<void> advance_base(const fs::path& base_checkout, const std::string& base, const std::string& candidate,
                          const std::string& commit, TrainTip& train, stream::EventStream& stream) {
  if (train.moves_base) KORVEL_TRY(git::merge_ff_only(base_checkout, commit));
  train.commit = commit;
  records::Value payload = records::Value::object();
  payload.set("branch", records::Value(candidate));
  payload.set("base", records::Value(base));
  payload.set("sha", records::Value(commit));
  record(stream, journal::EventKind::MergeCompleted, records::Phase::Integrate, std::move(payload));
  return ok();
}

// Lands `built` (a commit, or the candidate's branch) on the base as one squashed commit.
Result<bool> land_commit(const fs::path& base_checkout, const std::string& base, const std::string& candidate,
                         const std::string& built, const std::string& message, const fs::path& run_dir,
                         TrainTip& train, stream::EventStream& stream) {
  const fs::path dir = run_dir / ("publish-" + ids::unique_suffix());
  KORVEL_TRY(make_dir(dir));
  const fs::path worktree = dir / "worktree";
  KORVEL_TRY_ASSIGN(std::string onto, train_head(base_checkout, train));
  KORVEL_TRY(git::add_worktree_detached(base_checkout, worktree, onto));
  Result<bool> landed = [&]() -> Result<bool> {
    KORVEL_TRY_ASSIGN(std::optional<std::string> commit, git::squash_merge_commit(worktree, built, message));
    if (!commit) return false;
    KORVEL_TRY(advance_base(base_checkout, base, candidate, *commit, train, stream));
    return true;
  }();
  auto removed = git::remove_worktree(base_checkout, worktree);
  remove_quietly(dir);
  if (!landed.ok()) return landed;
  if (!removed.ok()) return removed.error();
  return landed;
}

// The same landing made in the object store: no worktree of the base is checked out.
Result<bool> land_in_store(const fs::path& base_checkout, const std::string& base, const std::string& candidate,
                           const std::string& built, const std::string& message, TrainTip& train,
                           stream::EventStream& stream) {
  const std::string onto = train.moves_base ? git::branch_ref(base) : train.commit;
  KORVEL_TRY_ASSIGN(std::optional<std::string> commit, git::squash_in_store(base_checkout, onto, built, message));
  if (!commit) return false;
  KORVEL_TRY(advance_base(base_checkout, base, candidate, *commit, train, stream));
  return true;
}

// Whether the candidate, built up to `tip`, lands: the checks after its merges, then the
// squashed landing. `at` is where its range is read (its worktree, or the base checkout).
Result<TrainMember> finish_candidate(const fs::path& at, const std::string& tip, const std::string& candidate,
                                     const std::string& base, const fs::path& base_checkout,
                                     const trailers::TrailerKeys& keys, const TrainTip& at_train,
                                     const std::function<Result<bool>(const std::string&)>& land) {
  const std::string train = at_train.moves_base ? git::branch_ref(base) : at_train.commit;
  KORVEL_TRY_ASSIGN(std::string base_head, train_head(base_checkout, at_train));
  KORVEL_TRY_ASSIGN(bool ready, git::is_ancestor(base_checkout, base_head, tip));
  if (!ready) return text_pair(candidate, "not-ready: the base advanced while this candidate was being built");
  // Built up to the base itself: the base already holds every commit, so there is nothing to
  // squash (and no subject to look for in an empty range).
  if (tip == base_head) return TrainMember{candidate, TrainMemberOutcome{MemberKind::AlreadyMerged, {}}};
  KORVEL_TRY_ASSIGN(git::ChangeSubject subject, git::change_subject(at, train, keys, tip));
  if (!subject.ok)
    return text_pair(candidate, fmt::format("{}; publish it with `{} --title <T>`", subject.text,
                                            publication_command(candidate, base_checkout)));
  KORVEL_TRY_ASSIGN(auto lines, git::incomplete_commit_lines(at, train, tip, keys));
  std::string message = subject.text;
  if (!lines.empty()) message += "\n\n" + text::join(lines, "\n");
  KORVEL_TRY_ASSIGN(bool landed, land(message));
  return TrainMember{candidate, TrainMemberOutcome{landed ? MemberKind::Merged : MemberKind::AlreadyMerged, {}}};
}

// A candidate built in the object store: the two merges a worktree would make, made without
// checking anything out. The built commit is left in `built`.
Result<TrainMember> build_in_store(const fs::path& base_checkout, const std::string& before,
                                   const std::string& comparison_base, const std::string& candidate,
                                   const std::string& base, const trailers::TrailerKeys& keys, TrainTip& at_train,
                                   stream::EventStream& stream, std::string& built) {
  const std::string train = at_train.moves_base ? git::branch_ref(base) : at_train.commit;
  const std::string shown_base = git::shown_ref_name(comparison_base);
  KORVEL_TRY_ASSIGN(git::StoreMerge with_base,
                    git::merge_in_store(base_checkout, before, comparison_base, comparison_base,
                                        fmt::format("Merge {} into {}", shown_base, candidate)));
  if (!with_base.conflicts.empty())
    return text_pair(candidate,
                     "conflict with the current base in " + text::list_at_most_ten(shown_paths(with_base.conflicts)));
  KORVEL_TRY_ASSIGN(git::StoreMerge with_train,
                    git::merge_in_store(base_checkout, with_base.commit, train, train,
                                        fmt::format("Merge integration train {} into {}", base, candidate)));
  if (!with_train.conflicts.empty())
    return text_pair(candidate,
                     "conflict with an earlier candidate in " + text::list_at_most_ten(shown_paths(with_train.conflicts)));
  built = with_train.commit;
  return finish_candidate(base_checkout, built, candidate, base, base_checkout, keys, at_train,
                          [&](const std::string& message) {
                            return land_in_store(base_checkout, base, candidate, built, message, at_train, stream);
                          });
}

Result<TrainMember> build_on_train(const fs::path& worktree, const std::string& comparison_base,
                                   const std::string& candidate, const std::string& base,
                                   const fs::path& base_checkout, const trailers::TrailerKeys& keys,
                                   const fs::path& run_dir, TrainTip& at_train, stream::EventStream& stream) {
  // Every name goes to git in full: a tag or a branch called "origin/main" never stands in.
  const std::string train = at_train.moves_base ? git::branch_ref(base) : at_train.commit;
  KORVEL_TRY_ASSIGN(auto with_base,
                    git::merge_or_abort(worktree, comparison_base,
                                        fmt::format("Merge {} into {}", git::shown_ref_name(comparison_base), candidate)));
  if (with_base)
    return text_pair(candidate,
                     "conflict with the current base in " + text::list_at_most_ten(shown_paths(with_base->paths)));
  KORVEL_TRY_ASSIGN(auto with_train, git::merge_or_abort(worktree, train,
                                                          fmt::format("Merge integration train {} into {}", base, candidate)));
  if (with_train)
    return text_pair(candidate,
                     "conflict with an earlier candidate in " + text::list_at_most_ten(shown_paths(with_train->paths)));
  KORVEL_TRY_ASSIGN(std::string tip, git::head_commit(worktree));
  return finish_candidate(worktree, tip, candidate, base, base_checkout, keys, at_train,
                          [&](const std::string& message) {
                            return land_commit(base_checkout, base, candidate, tip, message, run_dir, at_train, stream);
                          });
}

}  // namespace

Result<bool> land_squashed(const fs::path& base_checkout, const std::string& base, const std::string& candidate,
                           const std::string& message, const fs::path& run_dir, stream::EventStream& stream) {
  TrainTip train;
  return land_commit(base_checkout, base, candidate, git::branch_ref(candidate), message, run_dir, train, stream);
}

Result<TrainMember> build_candidate(const fs::path& worktree, const std::string& comparison_base,
                                    const std::string& candidate, const std::string& base,
                                    const fs::path& base_checkout, const trailers::TrailerKeys& keys,
                                    const fs::path& run_dir, stream::EventStream& stream) {
  TrainTip train;
  return build_on_train(worktree, comparison_base, candidate, base, base_checkout, keys, run_dir, train, stream);
}

// ---- the run ------------------------------------------------------------------------------------

namespace {

bool pid_alive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The process id a run directory's name begins with ("{pid}-{ns}-{n}"), or 0.
long run_dir_pid(const std::string& name) {
  long pid = 0;
  for (char c : name) {
    if (c == '-') return pid;
    if (c < '0' || c > '9' || pid > 1000000000L) return 0;
    pid = pid * 10 + (c - '0');
  }
  return 0;
}

bool holds_worktree(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == ".git") return true;
  return false;
}

// What trains that died left behind: their worktrees of this repository (a killed train's
// worktree would otherwise keep its commits, and any branch it had checked out, to itself) and
// their run directories once nothing of another repository is left in them. Only this
// repository's queue ticket is held, so another repository's live train is left alone.
Result<void> clear_dead_runs(const fs::path& checkout, const fs::path& integrations, const fs::path& own_run) {
  std::error_code ec;
  if (!fs::is_directory(integrations, ec)) return ok();
  const fs::path root = fs::weakly_canonical(integrations, ec);
  const fs::path own = fs::weakly_canonical(own_run, ec);
  auto under = [](const fs::path& p, const fs::path& dir) {
    auto rel = p.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
  };
  KORVEL_TRY_ASSIGN(auto worktrees, git::list_worktrees(checkout));
  bool removed = false;
  for (const auto& w : worktrees) {
    const fs::path p = fs::weakly_canonical(w.path, ec);
    if (!under(p, root) || under(p, own)) continue;
    KORVEL_TRY(git::remove_worktree(checkout, p));
    removed = true;
  }
  if (removed) KORVEL_TRY(git::prune_worktrees(checkout));
  for (fs::directory_iterator it(integrations, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path() == own_run || pid_alive(run_dir_pid(name)) || holds_worktree(it->path())) continue;
    remove_quietly(it->path());
  }
  return ok();
}

// Brings the local base level with origin's when it can fast-forward: the candidates are built
// with origin's base merged in, so they must be squashed onto that same base.
Result<void> level_base_with_origin(const TrainRun& run, const fs::path& checkout) {
  const std::string tracking = "refs/remotes/origin/" + run.base;
  if (!git::ref_exists(checkout, tracking)) return ok();
  auto origin = git::resolve_commit(checkout, tracking);
  KORVEL_TRY_ASSIGN(std::string local, git::head_commit(checkout));
  if (!origin || *origin == local) return ok();
  KORVEL_TRY_ASSIGN(bool behind, git::is_ancestor(checkout, local, *origin));
  if (behind) return git::merge_ff_only(checkout, tracking);
  KORVEL_TRY_ASSIGN(bool ahead, git::is_ancestor(checkout, *origin, local));
  if (ahead) return ok();
  return Error::InvalidInput(fmt::format(
      "{0} in {1} and origin/{0} have diverged: each holds commits the other lacks, so a train built on origin/{0} "
      "cannot land on {0}. Nothing was landed and {0} was not moved; bring {0} level with origin/{0} first, then "
      "re-run `{2}`",
      run.base, checkout.string(), rerun_command(run.candidates, run.push)));
}

// Moves the candidate's branch to what was landed for it, unless it moved meanwhile or a
// worktree has it checked out.
void follow_landing(const fs::path& checkout, const std::string& branch, const std::string& before,
                    const std::string& built) {
  auto worktrees = git::list_worktrees(checkout);
  if (!worktrees.ok()) return;
  for (const auto& w : *worktrees)
    if (w.branch && (*w.branch == branch || *w.branch == git::branch_ref(branch))) return;
  (void)git::update_ref_logged(checkout, "integrate: landed", git::branch_ref(branch), built, before);
}

// What the local base holds that origin's lacks, said with how to send it.
std::optional<std::string> stranded_note(const fs::path& checkout, const std::string& base) {
  const std::string tracking = "refs/remotes/origin/" + base;
  if (!git::ref_exists(checkout, tracking)) return std::nullopt;
  auto out = git::count_commits_in_range(checkout, tracking + ".." + git::branch_ref(base));
  unsigned long long n = 0;
  if (!out.ok() || out->code != 0 || !git::parse_u64(git::trimmed_text(out->out), n) || n == 0) return std::nullopt;
  return fmt::format("Not on origin: {0} holds {1} commit(s) that origin/{0} lacks; push them with `{2}`", base, n,
                     shell_words::command_line({"git", "-C", checkout.string(), "push", "origin",
                                                git::branch_ref(base) + ":" + git::branch_ref(base)}));
}

// A branch moved to where its work landed: (branch, where it stood, where it was moved).
struct Followed {
  std::string branch, before, built;
  std::string landing;  // the base commit that landed it
};

// Each branch the pushed train landed, recorded as its landing beside the branch's other records
// (a stream of its own, labelled with the identity and naming the branch), where status, retiring
// and the recoverable report read landings: the train is what knows it landed them.
void record_pushed_landings(const TrainRun& run, const std::vector<Followed>& followed) {
  const auto now = std::chrono::system_clock::now();
  for (const auto& f : followed) {
    if (f.landing.empty()) continue;
    auto s = stream::open("integrate-" + naming::path_safe_name(run.identity.identity) + "-" +
                          naming::path_safe_name(f.branch));
    if (!s.ok()) {
      std::fputs(fmt::format("korvel: warning: the landing of {} at {} is not recorded: {}\n", f.branch, f.landing,
                             s.error().fmt())
                     .c_str(),
                 stderr);
      continue;
    }
    stream::with_label(*s, "identity", run.identity.identity);
    records::Value payload = records::Value::object();
    payload.set("branch", records::Value(f.branch));
    payload.set("base", records::Value(run.base));
    payload.set("sha", records::Value(f.landing));
    record(*s, journal::EventKind::MergeCompleted, records::Phase::Integrate,
           gate_run::landing_payload(std::move(payload), now, f.landing));
    stream::record_base_arrived(*s, run.base, f.landing, {f.branch});
  }
}

// A train whose push the check before it refused lands nothing: what it built never reached the
// base, which a plain git push would otherwise send and every later integrate --push be refused for.
Error take_back_landing(const fs::path& checkout, const std::string& base, TrainResult& result, const Error& refused) {
  std::vector<std::string> landed;
  for (const auto& m : result.members)
    if (m.outcome.kind == MemberKind::Merged) landed.push_back(m.branch);
  result.members.clear();  // said here, not again as landed
  // A boundary refusal names no branch and no path, and ends with where its evidence is.
  if (refused.cause() == ErrorCause::BoundaryRefused)
    return Error(refused.kind(), boundary::saying_before_ending(refused.message(),
                                                                "what the train built was taken back, so its base "
                                                                "stands where it stood before"))
        .with_cause(refused.cause());
  return Error(refused.kind(),
               fmt::format("{}; what the train built for {} ({}) was taken back before it reached {} in {}, which is "
                           "where it stood before",
                           refused.message(), base, text::join(landed, ", "), base, checkout.string()))
      .with_cause(refused.cause());
}

Result<TrainResult> run_train_body(const TrainRun& run, stream::EventStream& stream, const TrainServices& services,
                                   TrainResult& result) {
  std::vector<Followed> followed;
  const fs::path checkout(run.identity.checkout);
  const PushRecords& records = services.records ? *services.records : program_push_records();
  const bool has_origin = git::has_origin(checkout);
  if (has_origin) {
    KORVEL_TRY(git::fetch_origin_locked(checkout));
    records::Value payload = records::Value::object();
    payload.set("remote", records::Value("origin"));
    payload.set("checkout", records::Value(checkout.string()));
    record(stream, journal::EventKind::Fetch, records::Phase::Development, std::move(payload));
    KORVEL_TRY(level_base_with_origin(run, checkout));
  }
  const std::string comparison_base = git::remote_tracking_ref(checkout, run.base);
  KORVEL_TRY_ASSIGN(std::string start, git::head_commit(checkout));
  TrainTip train{start, !run.push};
  // The branches are judged by the gates the base carries before the train, not by what they made of them.
  const git::HooksAsCarriedBy gates(start);
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  const fs::path integrations = home / "workspaces" / "integrations";
  const fs::path run_dir = integrations / ids::unique_suffix();
  KORVEL_TRY(make_dir(run_dir));
  KORVEL_TRY(clear_dead_runs(checkout, integrations, run_dir));
  // Where no hook would run and no setting changes what git merge and git commit make, the merges
  // are made in the object store: a checkout of every file per merge is what a large tree pays for.
  std::vector<std::string> revisions{git::branch_ref(run.base)};
  for (const auto& branch : run.candidates) revisions.push_back(git::branch_ref(branch));
  KORVEL_TRY_ASSIGN(const bool in_store, git::merges_in_store_allowed(checkout, revisions));

  for (const auto& branch : run.candidates) {
    KORVEL_TRY_ASSIGN(std::optional<std::string> skip, provenance_skip(run, branch));
    if (skip) {
      result.members.push_back(text_pair(branch, std::move(*skip)));
      continue;
    }
    // Built detached: the branch itself moves only once its work has landed, so a train that
    // stops anywhere (or is killed) leaves it where it was and held by no worktree.
    auto before = git::resolve_commit(checkout, git::branch_ref(branch));
    if (!before)
      return Error::InvalidInput(fmt::format("{} has no local branch {}", checkout.string(), branch));
    if (in_store) {
      std::string built_tip;
      KORVEL_TRY_ASSIGN(TrainMember built, build_in_store(checkout, *before, comparison_base, branch, run.base,
                                                          run.keys, train, stream, built_tip));
      if (built.outcome.kind == MemberKind::Merged) {
        if (train.moves_base) follow_landing(checkout, branch, *before, built_tip);
        followed.push_back({branch, *before, built_tip, train.commit});
      }
      result.members.push_back(std::move(built));
      continue;
    }
    const fs::path dir = run_dir / naming::path_safe_name(branch);
    KORVEL_TRY(make_dir(dir));
    const fs::path worktree = dir / "worktree";
    KORVEL_TRY(git::add_worktree_detached(checkout, worktree, *before));
    Result<TrainMember> built =
        build_on_train(worktree, comparison_base, branch, run.base, checkout, run.keys, run_dir, train, stream);
    std::optional<std::string> built_tip;
    if (built.ok() && built->outcome.kind == MemberKind::Merged) {
      auto head = git::head_commit(worktree);
      if (head.ok()) built_tip = *head;
    }
    KORVEL_TRY(git::remove_worktree(checkout, worktree));
    remove_quietly(dir);
    if (!built.ok()) return built.error();
    if (built_tip) {
      if (train.moves_base) follow_landing(checkout, branch, *before, *built_tip);
      followed.push_back({branch, *before, *built_tip, train.commit});
    }
    result.members.push_back(std::move(*built));
  }

  KORVEL_TRY_ASSIGN(const std::string end, train_head(checkout, train));
  const bool changed = end != start;
  if (run.push && changed) {
    if (!has_origin)
      return Error::InvalidInput(fmt::format(
          "{} has no origin to push to, so {} was not moved; re-run `korvel integrate` without --push to land the "
          "train locally, or give the checkout an origin",
          checkout.string(), run.base));
    boundary::PublicationInput publication;
    publication.repository = checkout;
    publication.revision = end;
    publication.base = "refs/remotes/origin/" + run.base;
    publication.branch = run.base;
    if (auto judged = boundary::check_publication(services.hosts, run.identity.identity, publication, run.term_scope);
        !judged.ok())
      return take_back_landing(checkout, run.base, result, judged.error());
    // A gate judges the work tree it runs in: pushed from one that holds what is pushed.
    const bool hook = records.has_pre_push_hook(checkout);
    const fs::path from = run_dir / "push";
    if (hook) KORVEL_TRY(git::add_worktree_detached(checkout, from, end));
    const auto started = std::chrono::system_clock::now();
    Result<git::PushOutcome> pushing = push_base(hook ? from : checkout, run.base, end, start);
    const auto ended = std::chrono::system_clock::now();
    if (hook) (void)git::remove_worktree(checkout, from);
    KORVEL_TRY_ASSIGN(git::PushOutcome pushed, std::move(pushing));
    if (std::holds_alternative<git::PushAccepted>(pushed)) {
      // Only now that origin holds the train do the base and the landed branches move to it.
      // A base moved meanwhile by someone else stays as they left it: the train landed all the same.
      const bool unmoved = git::resolve_commit(checkout, git::branch_ref(run.base)) == std::optional<std::string>(start);
      if (!unmoved || !git::merge_ff_only(checkout, end).ok())
        result.left_behind = fmt::format(
            "Not brought along: {0} in {1} moved while the train was pushed, so it was left where it is and does not "
            "hold what landed on origin's {0}; bring the two together with `{2}`",
            run.base, checkout.string(),
            shell_words::command_line({"git", "-C", checkout.string(), "pull", "--no-rebase", "origin", run.base}));
      else
        for (const Followed& f : followed) follow_landing(checkout, f.branch, f.before, f.built);
      result.landing = TrainLanding::Pushed;
      record_pushed_landings(run, followed);
    }
    KORVEL_TRY(records.keep_push_log(stream, run.base, pushed));
    records.record_pre_push_gate(stream, hook, started, ended, pushed);
    if (std::holds_alternative<git::PushRejected>(pushed))
      return records.push_failure("the push of " + run.base, pushed);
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
    record(stream, journal::EventKind::BaseArrived, records::Phase::Integrate, std::move(payload));
  }
  if (run.push && result.landing != TrainLanding::Pushed && has_origin) result.stranded = stranded_note(checkout, run.base);
  return result;
}

}  // namespace

Result<TrainResult> run_train(const TrainRun& run, stream::EventStream& stream, const TrainServices& services) {
  TrainResult result{run.base, {}, TrainLanding::Unchanged};
  auto done = run_train_body(run, stream, services, result);
  if (done.ok()) return done;
  // A stopped train still says what it landed before it stopped: those commits stay on the base.
  std::vector<std::string> landed;
  for (const auto& m : result.members)
    if (m.outcome.kind == MemberKind::Merged) landed.push_back(m.branch);
  if (landed.empty() || result.landing == TrainLanding::Pushed) return done;
  // A train that pushes moves the base only once origin took it: stopped before, it landed nothing.
  if (run.push)
    return Error(done.error().kind(),
                 fmt::format("{}; what the train built ({}) did not reach {} in {}, which is where it stood, and "
                             "nothing of it was pushed: re-run `{}`",
                             done.error().message(), text::join(landed, ", "), run.base, run.identity.checkout,
                             rerun_command(run.candidates, true)));
  return Error(done.error().kind(),
               fmt::format("{}; before the train stopped, {} landed on {} in {} (not pushed)", done.error().message(),
                           text::join(landed, ", "), run.base, run.identity.checkout));
}

}  // namespace korvel::integrate
