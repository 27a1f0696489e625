// Examining one identity: every place it is checked out on this host, each place's local
// branches that may carry unpublished work, and the evidence gathered for each of them.

#include <fmt/format.h>

#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "git/bytes.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/native.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/scans.hpp"
#include "git/verbs.hpp"
#include "platform/pass_progress.hpp"
#include "registry/repository_resolve.hpp"
#include "stack_base/stack_base.hpp"
#include "vcs/recoverable.hpp"
#include "vcs/vcs.hpp"
#include "workspace/places.hpp"
#include "workspace/session_base.hpp"
#include "workspace/session_store.hpp"

namespace korvel::vcs {

namespace fs = std::filesystem;
namespace cd = change_describe;

namespace {

bool same(const fs::path& a, const fs::path& b) { return registry::same_path(a.string(), b.string()); }

bool among(const std::vector<fs::path>& paths, const fs::path& p) {
  for (const auto& q : paths)
    if (same(p, q)) return true;
  return false;
}

struct PlaceRefs {
  std::vector<std::pair<std::string, std::string>> local;  // (name, tip) in listing order
  std::set<std::string> origin_tips;
  std::map<std::string, std::string> tips;
};

// A branch's name is the bytes after "refs/heads/" of its full name: `%(refname:short)` would
// answer "heads/x" for a branch that shares a tag's name, and a name need not be UTF-8. Read from
// the repository's own files when its layout allows, the listing git gives otherwise.
Result<PlaceRefs> list_place_refs(const fs::path& place) {
  auto local = git::native::list_refs(place);
  auto origin = local ? git::native::branch_listing(place) : std::nullopt;
  if (local && origin) {
    PlaceRefs refs;
    refs.origin_tips = std::move(*origin);
    for (auto& [name, commit] : *local) {
      refs.tips[name] = commit;
      refs.local.emplace_back(std::move(name), std::move(commit));
    }
    return refs;
  }
  KORVEL_TRY_ASSIGN(auto out, git::branch_and_origin_tips_bytes_checked(place));
  if (!out.read_problems.empty())
    return Error::InvalidInput(fmt::format("the branches of {} could not be listed whole: {}", git::path_text(place),
                                           git::join(out.read_problems, "; ")));
  PlaceRefs refs;
  for (std::string_view line : git::split_lines(out.out)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = git::split_all(line, '\0');
    if (fields.size() < 2) continue;
    std::string_view full = fields[0];
    std::string commit(fields[1]);
    if (full.substr(0, 11) == "refs/heads/") {
      std::string name(full.substr(11));
      refs.local.emplace_back(name, commit);
      refs.tips[name] = commit;
    } else if (full.substr(0, 20) == "refs/remotes/origin/") {
      refs.origin_tips.insert(commit);
    }
  }
  return refs;
}

// What spans every place of one identity.
struct IdentityWalk {
  const ExaminationContext& ctx;
  std::string identity;
  fs::path resolved_checkout;
  std::optional<std::string> default_tip;
  std::optional<fs::path> store;
  std::set<std::string> stream_branches;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::map<std::string, std::optional<Retirement>> retirement_cache;
  Examination result;
};

struct Place {
  fs::path path;
  std::optional<fs::path> store;
  std::string default_branch;
  std::string base_ref;
};

Result<void> examine_branch(IdentityWalk& walk, const Place& place, const std::string& branch, const std::string& tip) {
  const ExaminationContext& ctx = walk.ctx;
  git::RepoPair pair(place.path, place.store);

  // The base the branch is measured against.
  std::string base = place.default_branch;
  std::optional<std::string> base_tip = walk.default_tip;
  std::string base_ref = place.base_ref;
  if (const auto* picked = pick_session_record(ctx.records, walk.identity, branch)) {
    std::string session = session_base(*picked);
    auto exists = branch_ref_exists(place.path, session);
    if (session != place.default_branch && exists.ok() && *exists) {
      base = session;
      base_tip = git::resolve_commit(walk.resolved_checkout, git::remote_tracking_ref(walk.resolved_checkout, session));
      if (base_tip && git::object_exists(pair, *base_tip)) base_ref = *base_tip;
      else base_ref = git::remote_tracking_ref(place.path, session);
    }
  }

  std::optional<std::string> token;
  for (const auto& r : ctx.records)
    if (r.identity == walk.identity && r.branch == branch) {
      token = r.token;
      break;
    }
  std::optional<std::string> change_request =
      ctx.sources->latest_merge_record_for_branch(walk.identity, branch, token);
  if (!change_request) change_request = git::latest_trailer_value(pair, base_ref, git::branch_ref(branch), ctx.keys);

  bool chains_whole = true;
  for (const auto& r : ctx.records) {
    if (r.identity != walk.identity || r.branch != branch) continue;
    if (!workspace::retry_chain(r).ok) {
      chains_whole = false;
      break;
    }
  }
  cd::LandingStanding landed = cd::Undecided{};
  if (chains_whole) {
    cd::LandingFacts facts;
    if (change_request) {
      auto url = change_url::parse(*change_request);
      if (url.ok()) {
        facts.change_url = *url;
        facts.merged_head = [&ctx, &walk, &change_request] {
          return ctx.sources->merged_head(walk.identity, *change_request);
        };
      }
    }
    facts.recorded_landing = ctx.sources->latest_landing_for_branch(walk.identity, branch, token);
    KORVEL_TRY_ASSIGN(landed, cd::describe_change(pair, base_ref, base_tip, branch, facts, ctx.keys));
  }
  const bool reached = std::holds_alternative<cd::Landed>(landed);
  if (!ctx.all && reached) return {};
  // A tip the base holds in its history is nothing beyond it, however stale the place's own view
  // of the origin is: such a branch is never listed, as one whose tip a remote holds is not.
  if (!reached) {
    auto carried = git::object_exists_and_ancestor(pair, tip, base_ref);
    if (carried.ok() && *carried) return {};
  }
  if (stack_base::is_stack_base_branch(branch)) return {};

  auto cached = walk.retirement_cache.find(branch);
  if (cached == walk.retirement_cache.end())
    cached = walk.retirement_cache.emplace(branch, ctx.sources->judge_branch(walk.identity, branch)).first;
  std::optional<Retirement> retirement = cached->second;
  if (!ctx.all && retirement && retirement->retirement_class == RetirementClass::Retirable) return {};

  if (!reached) walk.result.examined.emplace(walk.identity, branch);
  BranchExamination ex;
  ex.change_request = std::move(change_request);
  ex.unmerged_change = ctx.sources->unmerged_change_for_branch(walk.identity, branch, token);
  ex.superseded_by = ctx.sources->superseding_branch(walk.identity, branch);
  ex.preserved = ctx.sources->newest_branch_record(walk.identity, branch, token);
  ex.retirement = std::move(retirement);
  ex.landed = landed;
  ex.identity = walk.identity;
  ex.checkout = place.path;
  ex.alternate_objects = place.store;
  ex.identity_checkout = walk.resolved_checkout;
  ex.base = base;
  ex.base_ref = base_ref;
  ex.branch = branch;
  KORVEL_TRY_ASSIGN(auto entry, judge_preserved_branch(ex, ctx.records, ctx.keys, ctx.detail, tip));
  (reached ? walk.result.landed : walk.result.main).push_back(std::move(entry));
  return {};
}

Result<bool> is_candidate(IdentityWalk& walk, const Place& place, const PlaceRefs& refs, const std::string& branch,
                          const std::string& tip) {
  const ExaminationContext& ctx = walk.ctx;
  if (ctx.selection && !ctx.selection->pairs.count({walk.identity, branch})) return false;
  if (walk.stream_branches.count(branch)) return true;
  if (refs.origin_tips.count(tip)) return false;
  std::optional<std::string> exclude;
  if (const auto* picked = pick_session_record(ctx.records, walk.identity, branch)) {
    std::string base = session_base(*picked);
    auto local = refs.tips.find(base);
    if (local != refs.tips.end()) {
      if (local->second == tip) return false;
      exclude = local->second;
    }
  }
  KORVEL_TRY_ASSIGN(std::uint64_t ahead, git::count_unpushed(place.path, tip, exclude));
  // A tip the repository does not hold counts as nothing ahead; it is left out, but not unsaid.
  if (ahead == 0 && !git::object_exists(git::RepoPair(place.path, place.store), tip))
    walk.result.warnings.push_back(fmt::format(
        "branch {} in {} points at {}, which that repository does not hold, so what it carries cannot be read and it "
        "is not listed",
        git::debug_quoted(branch), git::path_text(place.path), tip));
  return ahead > 0;
}

Result<void> examine_place(IdentityWalk& walk, const fs::path& path) {
  const ExaminationContext& ctx = walk.ctx;
  if (ctx.selection && !among(ctx.selection->checkouts, path)) return {};
  if (!git::is_work_tree(path)) {
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    if (ctx.selection && (exists || ec)) {
      KORVEL_TRY_ASSIGN(auto out, git::inside_work_tree(path));
      return Error::InvalidInput(fmt::format(
          "selected checkout {} could not be read as a Git worktree: {}; restore its readability and retry recovery",
          git::path_text(path), git::failure_detail(out)));
    }
    return {};
  }
  auto default_branch = git::default_branch_of_origin(path);
  if (!default_branch.ok()) return {};
  Place place;
  place.path = path;
  place.default_branch = *default_branch;
  if (!same(path, walk.resolved_checkout)) place.store = walk.store;
  if (walk.default_tip && git::object_exists(git::RepoPair(path, place.store), *walk.default_tip))
    place.base_ref = *walk.default_tip;
  else
    place.base_ref = git::remote_tracking_ref(path, place.default_branch);
  KORVEL_TRY_ASSIGN(PlaceRefs refs, list_place_refs(path));
  if (ctx.progress) ctx.progress->add_to_total(refs.local.size());

  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& [branch, tip] : refs.local) {
    KORVEL_TRY_ASSIGN(bool candidate, is_candidate(walk, place, refs, branch, tip));
    if (candidate) candidates.emplace_back(branch, tip);
    else if (ctx.progress) ctx.progress->advance();
  }
  for (const auto& [branch, tip] : candidates) {
    if (ctx.progress) ctx.progress->advance();
    if (walk.result.examined.count({walk.identity, branch})) continue;
    bool replaced = false;
    for (const auto& r : ctx.records)
      if (r.identity == walk.identity && r.branch == branch && r.retried_by && same(r.clone, path)) replaced = true;
    if (replaced) continue;
    if (!walk.seen.emplace(walk.identity, branch, tip).second) continue;
    KORVEL_TRY(examine_branch(walk, place, branch, tip));
  }
  return {};
}

// The base as the checkout last fetched it speaks for the origin only while the origin agrees: after
// the origin's base was moved (back past a landing, say), what the origin holds is what landed.
void judge_against_origin(IdentityWalk& walk, const std::string& base) {
  if (!walk.default_tip) return;
  const auto held = walk.ctx.sources->origin_base_tip(walk.identity);
  if (!held || *held == *walk.default_tip) return;
  walk.result.warnings.push_back(
      fmt::format("the origin's {} of {} is at {} now, not at {} as {} last fetched it: its branches are judged "
                  "against what the origin holds",
                  base, walk.identity, *held, *walk.default_tip, git::path_text(walk.resolved_checkout)));
  walk.default_tip = *held;
}

}  // namespace

Result<Examination> examine_identity(const std::string& identity, const ExaminationContext& ctx) {
  KORVEL_TRY_ASSIGN(auto resolved, registry::resolve_repository(ctx.registry, identity));
  IdentityWalk walk{ctx, resolved.identity, fs::path(resolved.checkout), {}, {}, {}, {}, {}, {}};
  std::optional<std::string> default_branch;
  if (auto d = git::default_branch_of_origin(walk.resolved_checkout); d.ok()) {
    default_branch = *d;
    walk.default_tip = git::resolve_commit(walk.resolved_checkout, git::remote_tracking_ref(walk.resolved_checkout, *d));
  }
  if (auto native = git::native::objects_dir(walk.resolved_checkout)) walk.store = *native;
  else if (auto objects = git::git_path(walk.resolved_checkout, "objects"); objects.ok()) walk.store = *objects;
  for (const auto& s : ctx.streams)
    if (s.identity && *s.identity == walk.identity && s.branch) walk.stream_branches.insert(*s.branch);
  KORVEL_TRY(ctx.sources->take_census(walk.identity));
  if (default_branch) judge_against_origin(walk, *default_branch);
  for (const auto& place : workspace::checkout_places(ctx.registry, resolved, ctx.records))
    KORVEL_TRY(examine_place(walk, place));
  return std::move(walk.result);
}

}  // namespace korvel::vcs
