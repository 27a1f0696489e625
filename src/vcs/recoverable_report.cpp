// The recoverable report: load what every examination needs once, choose the identities, have
// them examined in parallel, and merge and order what comes back.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "git/native.hpp"
#include "git/read_cache.hpp"
#include "platform/pass_progress.hpp"
#include "policy/rules.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "vcs/recoverable.hpp"
#include "workspace/session_store.hpp"

namespace korvel::vcs {

void order_entries(std::vector<RecoverableEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const RecoverableEntry& a, const RecoverableEntry& b) {
    std::uint64_t ta = a.tip_time.value_or(0), tb = b.tip_time.value_or(0);
    if (ta != tb) return ta > tb;
    return a.branch < b.branch;
  });
}

namespace {

Result<std::vector<RecoverableEntry>> report_in_scope(const std::optional<std::string>& repository, bool all,
                                                      const RecoverableQuery& query, const EvidenceSources& sources) {
  ExaminationContext ctx;
  ctx.sources = &sources;
  ctx.all = all;
  ctx.detail = query.detail;
  KORVEL_TRY_ASSIGN(ctx.registry, registry::load());
  KORVEL_TRY_ASSIGN(policy::LoadedRules rules, policy::load_rules(ctx.registry));
  ctx.keys = rules.rules.trailer_prefix ? trailers::TrailerKeys::from_prefix(*rules.rules.trailer_prefix)
                                        : trailers::TrailerKeys::defaults();
  KORVEL_TRY_ASSIGN(ctx.records, workspace::list_session_records());
  for (const auto& token : query.sessions) {
    bool known = std::any_of(ctx.records.begin(), ctx.records.end(), [&](const auto& r) { return r.token == token; });
    if (!known)
      return Error::InvalidInput(fmt::format(
          "no session record on this host names {}; `korvel session holders REPO` lists the sessions of one repository",
          token));
  }
  if (!query.sessions.empty() || !query.labels.empty()) {
    SessionSelection selection;
    for (const auto& r : ctx.records) {
      bool named = query.sessions.empty() ||
                   std::find(query.sessions.begin(), query.sessions.end(), r.token) != query.sessions.end();
      if (!named || !labels::matches_all(r.labels, query.labels)) continue;
      selection.identities.insert(r.identity);
      selection.pairs.emplace(r.identity, r.branch);
      selection.checkouts.push_back(r.clone);
    }
    ctx.selection = std::move(selection);
  }
  ctx.streams = sources.read_event_streams();
  std::optional<std::string> only;
  if (repository) {
    KORVEL_TRY_ASSIGN(auto resolved, registry::resolve_repository(ctx.registry, *repository));
    only = resolved.identity;
  }
  std::vector<std::string> keys, passed_over;
  if (only) keys.push_back(*only);
  else keys = registry::identities_with_checkouts(ctx.registry, passed_over);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (ctx.selection)
    std::erase_if(keys, [&](const std::string& k) { return !ctx.selection->identities.count(k); });

  std::vector<Result<Examination>> results;
  {
    // Ended before any warning below is written, so none lands on its line.
    platform::PassProgress progress("recoverable", "branches judged", 0);
    ctx.progress = &progress;
    results = examine_identities(keys, ctx);
    ctx.progress = nullptr;
  }
  std::vector<RecoverableEntry> answer;
  std::vector<RecoverableEntry> landed;
  std::set<std::pair<std::string, std::string>> examined;
  for (const auto& note : passed_over) std::fputs(("korvel: warning: " + note + "\n").c_str(), stderr);
  for (auto& result : results) {
    if (!result.ok()) return std::move(result).error();
    for (const auto& w : result->warnings) std::fputs(("korvel: warning: " + w + "\n").c_str(), stderr);
    for (auto& e : result->main) answer.push_back(std::move(e));
    for (auto& e : result->landed) landed.push_back(std::move(e));
    examined.insert(result->examined.begin(), result->examined.end());
  }
  std::set<std::pair<std::string, std::string>> taken;
  for (auto& e : landed) {
    std::pair<std::string, std::string> key{e.identity, e.branch};
    if (examined.count(key) || !taken.insert(key).second) continue;
    answer.push_back(std::move(e));
  }
  order_entries(answer);
  return answer;
}

}  // namespace

Result<std::vector<RecoverableEntry>> recoverable_report(const std::optional<std::string>& repository, bool all,
                                                         const RecoverableQuery& query, const EvidenceSources& sources) {
  Result<std::vector<RecoverableEntry>> result = std::vector<RecoverableEntry>{};
  {
    git::NativeScope scope;
    result = report_in_scope(repository, all, query, sources);
  }
  git::native::clear_thread_caches();
  return result;
}

}  // namespace korvel::vcs
