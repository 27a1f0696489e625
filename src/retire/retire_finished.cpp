#include "retire/retire_finished.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "home_files/home_files.hpp"
#include "platform/pass_progress.hpp"
#include "registry/repository_resolve.hpp"
#include "retire/census.hpp"
#include "retire/copies.hpp"
#include "retire/retire_branch.hpp"
#include "retire/retire_command.hpp"
#include "retire/retirement_context.hpp"
#include "retire/verdict_store.hpp"
#include "text/text.hpp"
#include "workspace/session_holds.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;

namespace {

using BranchSet = std::set<std::string>;  // ascending byte order, no repeats

Error unusable_exclusion(const Exclusion& exclusion, std::string_view why) {
  return Error::InvalidInput(fmt::format("{} of {} is not a branch a pass can leave alone: {}", exclusion.branch,
                                         exclusion.identity, why));
}

// Non-empty lines of git's output; a "\r" before a line's end is dropped.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The branches some session record or journal stream of this identity names.
BranchSet known_branches(const RetirementContext& context, const std::string& identity) {
  BranchSet known;
  for (const auto& record : context.session_records)
    if (record.identity == identity) known.insert(record.branch);
  for (const auto& summary : context.streams) {
    if (summary.identity != identity) continue;
    if (summary.branch) known.insert(*summary.branch);
    for (const auto& supersession : summary.superseded) known.insert(supersession.value.branch);
  }
  return known;
}

// The local branches of a place that no remote-tracking tip of origin there contains. Anything
// that cannot be read gives none.
BranchSet unmerged_branches(const fs::path& place) {
  auto tips = git::origin_tracking_ids_checked(place);
  if (!tips.ok()) return {};
  std::set<std::string> filters;
  for (const auto& line : output_lines(tips->out)) {
    if (!workspace::parse_object_id(line)) return {};
    filters.insert(line);
  }
  // Full names: `%(refname:short)` answers "heads/x" for a branch x that shares a tag's name.
  auto listed = git::branches_not_merged_into_checked(place, filters);
  if (!listed.ok()) return {};
  BranchSet names;
  for (const auto& line : output_lines(listed->out))
    if (line.rfind("refs/heads/", 0) == 0) names.insert(line.substr(11));
  return names;
}

// The branches of the census's places that the pass examines: known or unmerged there, never the base.
BranchSet candidates_of(const Census& census, const BranchSet& known) {
  BranchSet candidates;
  for (const auto& place : census.places) {
    if (!git::is_work_tree(place.path)) continue;
    auto local = git::local_branch_tips(place.path);
    if (!local.ok()) continue;
    bool has_unknown = std::any_of(local->begin(), local->end(), [&](const git::RefTip& tip) {
      return !known.contains(tip.name) && (!census.base || tip.name != *census.base);
    });
    BranchSet unmerged = has_unknown ? unmerged_branches(place.path) : BranchSet{};
    for (const auto& tip : *local)
      if (known.contains(tip.name) || unmerged.contains(tip.name)) candidates.insert(tip.name);
  }
  // A branch a record names is examined wherever it remains: a retirement stopped after the
  // local deletions leaves it on the origin alone, with its session and run root still there.
  if (census.origin_listing.kind == OriginListing::Kind::Listed)
    for (const auto& [name, tip] : census.origin_listing.heads)
      if (known.contains(name)) candidates.insert(name);
  if (census.base) candidates.erase(*census.base);
  return candidates;
}

}  // namespace

Result<FinishedBranchesReport> retire_finished_command(const host::HostFactory* host_factory,
                                                       const RetireFinishedRequest& request, RetirementTrigger trigger,
                                                       std::optional<std::vector<workspace::Record>> session_records) {
  for (const auto& exclusion : request.exclusions) {
    if (text::trim_white_space(exclusion.identity).empty() || !git::is_acceptable_branch_name(exclusion.branch))
      return unusable_exclusion(exclusion, "an exclusion names an identity and a valid branch name");
  }

  KORVEL_TRY_ASSIGN(RetirementContext context, open_context(std::move(session_records)));

  RetirementOptions options;
  options.host_factory = host_factory;
  for (const auto& exclusion : request.exclusions) {
    auto resolved = registry::resolve_repository(context.registry, exclusion.identity);
    if (!resolved.ok())
      return unusable_exclusion(exclusion, fmt::format("the exclusion names no registered identity ({}); `korvel "
                                                       "repos` lists them",
                                                       resolved.error().fmt()));
    options.exclusions.push_back(Exclusion{resolved->identity, exclusion.branch});
  }

  std::vector<std::string> scope;
  if (request.repo) {
    KORVEL_TRY_ASSIGN(registry::ResolvedRepository resolved, registry::resolve_repository(context.registry, *request.repo));
    scope.push_back(std::move(resolved.identity));
  } else {
    scope = registered_identity_keys(context);
  }

  KORVEL_TRY_ASSIGN(const fs::path home, home_files::home_dir());
  VerdictDirectory verdicts{home / "verdicts", {}};
  options.verdict_directory = &verdicts;
  options.may_fetch = true;
  options.record_reported_landing = !request.dry_run;
  options.ask_origin_before_deleting = true;
  options.discard_worktree_state = !request.dry_run;

  FinishedBranchesReport report;
  report.dry_run = request.dry_run;
  {
    // Held to the end of the pass, left on every path out of this block.
    git::NativeScope read_scope;
    const CensusInputs inputs{context.registry, context.session_records, context.streams, context.trailer_keys};
    const CensusReach reach = request.dry_run ? CensusReach::Ask : CensusReach::Fetch;
    platform::PassProgress progress("retire-finished", "branches judged", 0);
    for (const auto& identity : scope) {
      KORVEL_TRY_ASSIGN(Census census, take_census(inputs, identity, reach));
      census.streams_unlisted = context.streams_unlisted;
      const auto candidates = candidates_of(census, known_branches(context, identity));
      progress.add_to_total(candidates.size());
      for (const auto& branch : candidates) {
        progress.advance();
        BranchCopies copies = branch_copies(census, branch, /*ask_origin=*/true, /*afresh=*/false);
        if (copies.copies.empty() && copies.problems.empty()) {
          std::error_code ignored;
          fs::remove(retire::verdict_file(verdicts.path, census.identity(), branch), ignored);
          continue;
        }
        report.examined.push_back(
            retire_branch(census, branch, copies, RetirementMode::Automatic, trigger, request.dry_run, options));
      }
    }
  }

  retire::warn_unrecorded_verdicts(retire::VerdictStore{verdicts.path, verdicts.unrecorded});
  return report;
}

}  // namespace korvel::retire
