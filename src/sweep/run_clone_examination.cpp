#include "sweep/run_clone_examination.hpp"

#include <map>

#include "change_describe/change_describe.hpp"
#include "change_url/change_url.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/scans.hpp"
#include "git/verbs.hpp"
#include "native_refs/native_refs.hpp"
#include "policy/rules.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "status/branch_records.hpp"
#include "status/streams.hpp"

namespace fs = std::filesystem;

namespace korvel::sweep {

Result<SweepContext> open_context() {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(policy::LoadedRules rules, policy::load_rules(reg));
  auto keys = rules.rules.trailer_prefix ? trailers::TrailerKeys::from_prefix(*rules.rules.trailer_prefix)
                                         : trailers::TrailerKeys::defaults();
  std::vector<std::string> dropped;
  KORVEL_TRY_ASSIGN(status::StreamListing listing, status::read_event_streams(dropped));
  return SweepContext{std::move(reg), std::move(keys), std::move(listing.summaries)};
}

namespace {

// What the clone's branches are measured against: the registered checkout's view of the
// default branch when the clone can see that commit through the checkout's objects, else the
// clone's own.
struct Comparison {
  std::string identity;  // the resolved identity's key, empty when none resolved
  std::string base;
  std::optional<std::string> checkout_commit;
  std::optional<fs::path> objects;
};

Comparison comparison_of(const fs::path& clone, const std::string& default_branch, const SweepContext& context) {
  Comparison c{std::string(), git::remote_tracking_ref(clone, default_branch), std::nullopt, std::nullopt};
  auto url = git::origin_url(clone);
  if (!url) return c;
  auto resolved = registry::resolve_repository(context.registry, *url);
  if (!resolved) return c;
  c.identity = resolved->identity;
  fs::path checkout = resolved->checkout;
  auto commit = git::resolve_commit(checkout, git::remote_tracking_ref(checkout, default_branch));
  std::optional<fs::path> objects = native_refs::objects_dir(checkout);
  if (!objects) {
    if (auto p = git::git_path(checkout, "objects")) objects = *p;
  }
  c.objects = objects;
  if (commit && objects && git::object_exists(git::RepoPair(clone, *objects), *commit)) {
    c.base = *commit;
    c.checkout_commit = commit;
  }
  return c;
}

// Whether every path the branch changed since it left the base reads in the base as at its tip.
Result<bool> base_carries_branch(const git::RepoPair& place, const std::string& base, const std::string& branch) {
  KORVEL_TRY_ASSIGN(auto fork, git::merge_base(place, base, branch));
  if (!fork) return false;
  return git::carries_changes(place, base, *fork, branch);
}

// Whether every commit the clone's copies of the origin's branches name is still held there: the
// origin lists the branch at that commit, or at one the clone can see descends from it.
// The clone's copies of the origin's branches, name -> id, HEAD left out; read from its files
// where they can be.
std::optional<std::map<std::string, std::string>> origin_copies(const fs::path& clone) {
  if (auto refs = native_refs::origin_remote_refs(clone)) return refs;
  auto copied = git::origin_tracking_tips_checked(clone);
  if (!copied.ok()) return std::nullopt;
  std::map<std::string, std::string> copies;
  for (std::string_view line : git::split_lines(copied->out)) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(space + 1 + std::string_view("refs/remotes/origin/").size());
    if (name != "HEAD") copies.emplace(std::string(name), std::string(line.substr(0, space)));
  }
  return copies;
}

bool origin_copies_hold(const fs::path& clone) {
  auto copies = origin_copies(clone);
  if (!copies) return false;
  if (copies->empty()) return true;
  auto now = git::origin_heads(clone);
  if (!now.ok() || !*now) return false;
  for (const auto& [name, id] : *copies) {
    auto it = (*now)->find(name);
    if (it == (*now)->end()) return false;
    if (it->second == id) continue;
    auto held = git::is_ancestor(git::RepoPair(clone), id, it->second);
    if (!held.ok() || !*held) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> examine_run_clone(const fs::path& clone, const SweepContext& context,
                                                   bool ask_origin) {
  // A branch the origin deleted since the clone last fetched must not count as published: the
  // clone is judged against what the origin holds now, fetched only when it differs (a fetch
  // writes, and what the sweep writes is young again).
  if (ask_origin && !origin_copies_hold(clone)) {
    (void)git::fetch_origin_locked(clone);
    git::forget_thread_answers();
  }
  KORVEL_TRY_ASSIGN(std::string default_branch, git::default_branch_of_origin(clone));
  Comparison cmp = comparison_of(clone, default_branch, context);
  KORVEL_TRY_ASSIGN(auto tips, git::unpushed_branches(clone));
  git::RepoPair place(clone, cmp.objects);
  std::vector<std::string> counted;
  for (auto& t : tips) {
    // A merge the journal recorded speaks first; else the branch's own change-URL trailer.
    std::optional<std::string> change;
    auto recorded = status::latest_merge_record_for_branch(context.streams, cmp.identity, t.name, std::nullopt);
    if (recorded.merged && recorded.merged->change) change = recorded.merged->change->text;
    else if (recorded.change_address) change = recorded.change_address->href();
    else change = git::latest_trailer_value(place, cmp.base, git::branch_ref(t.name), context.trailer_keys);
    change_describe::LandingFacts facts;
    if (change) {
      if (auto url = change_url::parse(*change)) facts.change_url = *url;
    }
    KORVEL_TRY_ASSIGN(auto standing, change_describe::describe_change(place, cmp.base, cmp.checkout_commit, t.name,
                                                                      facts, context.trailer_keys));
    if (std::holds_alternative<change_describe::Landed>(standing)) continue;
    // Work the base carries, however it got there (a merge of the base on top of work that
    // landed as a squash), is nobody's only copy.
    KORVEL_TRY_ASSIGN(bool carried, base_carries_branch(place, cmp.base, git::branch_ref(t.name)));
    if (!carried) counted.push_back(std::move(t.name));
  }
  return counted;
}

Result<std::optional<std::vector<std::string>>> examine_released_run_clone(const fs::path& clone) {
  KORVEL_TRY_ASSIGN(SweepContext context, open_context());
  // The release keeps the clone: the origin need not be asked on every run's way out.
  auto unpublished = examine_run_clone(clone, context, false);
  if (!unpublished) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(*unpublished));
}

}  // namespace korvel::sweep
