// Turning the facts gathered about one candidate branch into its recoverable entry.

#include <fmt/format.h>

#include <filesystem>
#include <limits>

#include "git/bytes.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/native.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/scans.hpp"
#include "git/verbs.hpp"
#include "vcs/recoverable.hpp"
#include "workspace/session_base.hpp"

namespace korvel::vcs {

namespace cd = change_describe;

std::string_view retirement_class_word(RetirementClass c) {
  switch (c) {
    case RetirementClass::Retirable: return "retirable";
    case RetirementClass::SupersededWithChanges: return "superseded-with-changes";
    case RetirementClass::Keep: return "keep";
  }
  return "keep";
}

const EvidenceSources& default_evidence_sources() {
  static const EvidenceSources sources;
  return sources;
}

std::string_view evidence_label(const cd::LandingEvidence& evidence) {
  struct V {
    std::string_view operator()(const cd::RecordedLanding&) const { return "a recorded landing"; }
    std::string_view operator()(const cd::ChangeRequestInBase&) const { return "the change request's number in the base"; }
    std::string_view operator()(const cd::LandingTrailer&) const { return "a landing trailer on the base"; }
  };
  return std::visit(V{}, evidence);
}

const std::string& evidence_commit(const cd::LandingEvidence& evidence) {
  return std::visit([](const auto& e) -> const std::string& { return e.commit; }, evidence);
}

namespace {

// An unsigned decimal count with an optional leading "+".
bool parse_count(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long long n = 0;
  if (!git::parse_u64(text, n)) return false;
  out = n;
  return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::string holder_phrase(const BranchHold& hold) {
  return hold.session ? "session " + *hold.session : std::string("a running publication");
}

}  // namespace

std::string_view hold_reason(HoldKind kind) {
  switch (kind) {
    case HoldKind::OwnerRunning: return "the process that opened it is still running";
    case HoldKind::RunRootOccupied: return "a command is working in its run root right now";
    case HoldKind::PublicationRunning: return "a publication is running on this branch right now";
  }
  return "";
}

Result<NetNegative> sum_numstat(std::string_view output, const std::string& merge_base, const std::string& branch) {
  NetNegative sums;
  // `--numstat -z` ends each record with a NUL (a path may hold a newline); plain output, lines.
  const bool nul = output.find('\0') != std::string_view::npos;
  for (std::string_view line : nul ? git::split_all(output, '\0') : git::split_lines(output)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto refuse = [&] {
      return Error::InvalidInput(fmt::format("git diff --numstat {} {} printed {}, which is not a count of lines and a path",
                                             merge_base, branch, git::escaped_bytes(line)));
    };
    auto first = line.find('\t');
    if (first == std::string_view::npos) return refuse();
    auto second = line.find('\t', first + 1);
    if (second == std::string_view::npos) return refuse();
    std::string_view added = line.substr(0, first);
    std::string_view removed = line.substr(first + 1, second - first - 1);
    if (added == "-" && removed == "-") continue;
    std::uint64_t a = 0, r = 0;
    if (!parse_count(added, a) || !parse_count(removed, r)) return refuse();
    sums.added = saturating_add(sums.added, a);
    sums.removed = saturating_add(sums.removed, r);
  }
  return sums;
}

namespace {

// The checkout's own base name can lag the commit the judgement read (a run clone's local base is
// never advanced), so a read command names the remote-tracking ref only where it is that commit.
std::string measured_base_name(const BranchExamination& ex) {
  if (ex.base_ref.starts_with("refs/")) return ex.base_ref;
  const std::string tracking = git::remote_tracking_ref(ex.checkout, ex.base);
  if (git::resolve_commit(ex.checkout, tracking) == ex.base_ref) return tracking;
  return ex.base_ref;
}

}  // namespace

Result<RecoverableEntry> judge_preserved_branch(const BranchExamination& ex, const std::vector<workspace::Record>& records,
                                                const trailers::TrailerKeys& keys, RecoverableDetail detail,
                                                const std::string& tip) {
  const bool full = detail == RecoverableDetail::Full;
  git::RepoPair place(ex.checkout, ex.alternate_objects);
  // Named to git in full, so that a tag of the same name never stands in for the branch.
  const std::string branch_ref = git::branch_ref(ex.branch);
  KORVEL_TRY_ASSIGN(auto foreign, git::incomplete_trailer_prefixes(place, ex.base_ref, branch_ref, keys.prefix));
  bool incomplete = !foreign.empty();
  if (!incomplete) {
    KORVEL_TRY_ASSIGN(incomplete, git::range_has_incomplete_step(place, ex.base_ref, branch_ref, keys.incomplete_step_line));
  }
  std::optional<std::vector<std::string>> summary;
  if (full) {
    KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(place, ex.base_ref, branch_ref));
    for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
      if (!git::is_marked_incomplete(it->message, keys)) continue;
      std::vector<std::string> lines;
      for (auto line : git::split_lines(it->message)) lines.emplace_back(line);
      summary = std::move(lines);
      break;
    }
  }
  KORVEL_TRY_ASSIGN(auto hold, find_branch_holder(ex.identity, ex.branch, records));

  const bool landed_yes = std::holds_alternative<cd::Landed>(ex.landed);
  std::string sentence;
  if (landed_yes) {
    const auto& e = std::get<cd::Landed>(ex.landed).evidence;
    sentence = fmt::format("nothing stopped: this branch's work reached {}, and {} ({}) says so", ex.base,
                           evidence_label(e), evidence_commit(e));
  } else {
    if (hold) {
      sentence = fmt::format("nothing has stopped: {} still holds this branch and {}. Its work is being made in {}",
                             holder_phrase(*hold), hold_reason(hold->kind), git::path_text(hold->worktree));
    } else {
      const workspace::Record* named = nullptr;
      for (const auto& r : records)
        if (r.branch == ex.branch) {
          named = &r;
          break;
        }
      if (!named) sentence = "no session record names this branch; it stopped before recording one";
      else if (named->state == workspace::SessionState::Open) sentence = "session " + named->token + " was left open";
      else sentence = "session " + named->token + " closed without publishing";
    }
    if (const auto* part = std::get_if<cd::LandedInPart>(&ex.landed)) {
      sentence += fmt::format(
          ". Part of this branch's work reached {}, and {} ({}) says so — the {} commit(s) it has gained since are "
          "what is left to publish",
          ex.base, evidence_label(part->evidence), evidence_commit(part->evidence), part->unlanded);
    }
    if (std::holds_alternative<cd::Undecided>(ex.landed)) {
      sentence += fmt::format(
          ". Whether it landed cannot be decided from history: nothing records that it reached {} — no landing, no "
          "change request's number in the base's history, and no landing trailer — and comparing content settles "
          "nothing here, so {} may already carry this work",
          ex.base, ex.base);
    }
  }
  if (!foreign.empty()) {
    sentence += fmt::format(
        ". Its provenance is written under the trailer prefix {}, which this host is not configured to read: set "
        "trailer_prefix in the rules file to {} before publishing it",
        foreign.front(), foreign.front());
  }
  if (!full) sentence.clear();

  const workspace::Record* picked = pick_session_record(records, ex.identity, ex.branch);
  std::vector<std::string> command;
  // An open session that still has its worktree lands as the session, as status says: publishing
  // it commits and lands what its worktree holds, which publishing the branch by name would not.
  std::error_code missing;
  // A branch a retry superseded holds old work: publishing it lands that a second time, and
  // reclaiming it is the step, as status says. A change request recorded open is placed by the
  // host alone (it may since be moved onto another base, or its base renamed or deleted), which
  // this report does not ask: publishing again may open a second one or fail, and status asks.
  const bool superseded = !landed_yes && ex.superseded_by.has_value();
  const bool host_places = !landed_yes && !superseded && ex.unmerged_change.has_value();
  if (superseded)
    command = {"korvel", "reclaim", ex.branch, "--repo", git::path_text(ex.identity_checkout)};
  else if (host_places)
    command = {"korvel", "status", *ex.unmerged_change};
  else if (!landed_yes && picked && picked->state == workspace::SessionState::Open &&
           std::filesystem::is_directory(picked->worktree, missing))
    command = {"korvel", "publish", picked->token};
  else if (!landed_yes)
    command = {"korvel", incomplete ? "recover" : "publish-branch", ex.branch, "--repo",
               git::path_text(ex.identity_checkout)};

  std::optional<EntrySession> session;
  if (picked) session = EntrySession{picked->token, picked->labels, picked->change_base};

  std::optional<std::uint64_t> tip_time;
  {
    auto resolved = git::native::resolve_revision(ex.checkout, branch_ref);
    std::string revision = resolved.kind == git::native::Revision::Kind::Id ? resolved.id : branch_ref;
    auto out = git::last_commit_time(ex.checkout, revision);
    std::uint64_t seconds = 0;
    if (out.ok() && out->code == 0 && parse_count(git::trimmed_text(out->out), seconds)) tip_time = seconds;
  }

  std::optional<std::string> change_url = ex.change_request;
  if (!change_url) change_url = git::latest_trailer_value(place, ex.base_ref, branch_ref, keys);

  std::optional<NetNegative> net_negative;
  if (full) {
    KORVEL_TRY_ASSIGN(auto fork, git::merge_base(place, ex.base_ref, branch_ref));
    // The listed tip by its id: the answer is then one the recovery cache keeps between reports.
    const std::string end = git::is_object_id(tip) ? tip : branch_ref;
    // Of each file git counts, removed minus added is the lines it lost, whichever files git takes
    // for binary and however it aligns them: where no path loses lines, nothing is net negative,
    // and git need not count.
    if (fork && git::native::some_path_loses_lines(place, *fork, end) != git::native::Tri::No) {
      // -z: a path is bytes, and a listing read as text would come back empty for one that is not UTF-8.
      KORVEL_TRY_ASSIGN(auto out, git::numstat_checked_in(place, *fork, end));
      KORVEL_TRY_ASSIGN(auto sums, sum_numstat(out.out, *fork, ex.branch));
      if (sums.removed > sums.added) net_negative = sums;
    }
  }

  RecoverableEntry entry;
  entry.identity = ex.identity;
  entry.branch = ex.branch;
  entry.base = ex.base;
  if (full && !landed_yes) entry.measured_base = measured_base_name(ex);
  entry.checkout = ex.checkout;
  entry.tip = tip;
  entry.tip_time = tip_time;
  entry.incomplete_step = incomplete;
  entry.incomplete_step_summary = std::move(summary);
  entry.change_url = std::move(change_url);
  entry.held_by = std::move(hold);
  entry.stopped_because = std::move(sentence);
  entry.recover_command = std::move(command);
  if (superseded) entry.superseded_by = ex.superseded_by;
  if (host_places) entry.unmerged_change = ex.unmerged_change;
  entry.session = std::move(session);
  entry.preserved = ex.preserved;
  entry.retirement = ex.retirement;
  entry.landed = ex.landed;
  entry.net_negative = net_negative;
  return entry;
}

}  // namespace korvel::vcs
