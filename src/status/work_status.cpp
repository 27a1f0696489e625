#include "status/work_status.hpp"

#include <fmt/format.h>

#include "change_url/change_url.hpp"
#include "git/history.hpp"
#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/verbs.hpp"
#include "registry/store.hpp"
#include "workspace/session_base.hpp"
#include "workspace/session_store.hpp"

namespace korvel::status {

namespace fs = std::filesystem;
namespace cd = change_describe;

namespace {

bool same(const fs::path& a, const fs::path& b) { return registry::same_path(a.string(), b.string()); }

int rank(const cd::LandingStanding& standing) {
  if (std::holds_alternative<cd::Unlanded>(standing)) return 0;
  if (std::holds_alternative<cd::Undecided>(standing)) return 1;
  if (std::holds_alternative<cd::LandedInPart>(standing)) return 2;
  return 3;
}

// A remote-tracking branch under "origin/", else a local one.
bool has_branch_named(const fs::path& dir, const std::string& name) {
  return git::ref_exists(dir, "refs/remotes/origin/" + name) || git::ref_exists(dir, "refs/heads/" + name);
}

// A landing read against the publication checkout's view of the base holds only while the origin's
// base still carries it: after the origin's base was moved back past it (and before anything
// fetched that), what the origin holds decides.
void judge_landing_against_origin(WorkFacts& f, const fs::path& pub) {
  if (!f.decided_landing || !f.decided_landing->evidence) return;
  const auto state = f.decided_landing->state;
  if (state != records::LandingState::Yes && state != records::LandingState::InPart) return;
  if (!git::has_origin(pub)) return;
  const auto seen = git::resolve_commit(pub, git::remote_tracking_ref(pub, f.base));
  auto probe = git::branch_exists_on_origin(pub, f.base, {});
  if (!seen || !probe.ok() || probe->kind != git::OriginBranchProbe::Kind::Present || probe->id == *seen) return;
  const std::string& landing = f.decided_landing->evidence->commit;
  const git::RepoPair repo(pub);
  if (!git::object_exists(repo, probe->id)) {
    f.origin_notes.push_back(fmt::format(
        "the origin's {} is at {} now, not at {} as the publication checkout last fetched it, and this host does not "
        "hold that commit, so the landing is judged against what was fetched; `git -C {} fetch origin` brings it",
        f.base, probe->id, *seen, pub.string()));
    return;
  }
  auto carried = git::object_exists_and_ancestor(repo, landing, probe->id);
  if (!carried.ok() || *carried) return;
  f.origin_notes.push_back(fmt::format(
      "the origin's {} is at {} now, not at {} as the publication checkout last fetched it, and it no longer carries "
      "the landing {}: the work is judged against what the origin holds",
      f.base, probe->id, *seen, landing));
  LandingStatus not_landed;
  not_landed.state = records::LandingState::No;
  f.decided_landing = not_landed;
}

// A copy left behind at a commit that a landed copy's history holds (the copy a conflict stopped
// at, resolved and landed from another place) carries nothing the landing lacks: it is landed too.
void carry_landings_to_ancestors(std::vector<CopyComparison>& out, const CompareContext& context) {
  const fs::path& pub = context.publication_checkout;
  const std::string ref = git::branch_ref(context.work.branch);
  auto pair_of = [&](const fs::path& path) {
    return git::RepoPair(path, same(path, pub) ? std::nullopt : context.objects);
  };
  std::vector<std::optional<std::string>> tips;
  for (const auto& c : out) tips.push_back(git::resolve_commit(c.path, ref));
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (std::holds_alternative<cd::Landed>(out[i].description) || !tips[i]) continue;
    for (std::size_t j = 0; j < out.size(); ++j) {
      if (!std::holds_alternative<cd::Landed>(out[j].description) || !tips[j]) continue;
      auto held = git::object_exists_and_ancestor(pair_of(out[j].path), *tips[i], *tips[j]);
      if (!held.ok() || !*held) continue;
      out[i].description = out[j].description;
      break;
    }
  }
}

}  // namespace

SessionsOfBranch sessions_of_branch(const WorkCandidate& work, const std::vector<workspace::Record>& records) {
  SessionsOfBranch out;
  std::vector<workspace::Record> ends;
  for (const auto& r : records) {
    if (r.identity != work.identity || r.branch != work.branch) continue;
    if (r.retried_by) out.retried.insert(r.token);
    auto chain = workspace::retry_chain(r);
    if (!chain.ok) {
      if (!out.retry_failure) out.retry_failure = chain.message;
      continue;
    }
    ends.push_back(std::move(chain.newest));
  }
  for (auto& end : ends) {
    const bool open = end.state == workspace::SessionState::Open;
    if (!out.newest || open || out.newest->state != workspace::SessionState::Open) out.newest = end;
  }
  return out;
}

Result<SessionsOfBranch> sessions_of_branch(const WorkCandidate& work) {
  KORVEL_TRY_ASSIGN(auto records, workspace::list_session_records());
  return sessions_of_branch(work, records);
}

std::vector<BranchCopy> entries_outside_set(const std::vector<BranchCopy>& copies, const std::set<std::string>& tokens) {
  std::vector<BranchCopy> out;
  for (const auto& c : copies)
    if (!c.session || !tokens.count(*c.session)) out.push_back(c);
  return out;
}

std::string measured_base(const fs::path& publication_checkout, const std::string& default_base,
                          const workspace::Record* session, const std::vector<BranchCopy>& copies) {
  if (!session) return default_base;
  const std::string base = workspace::session_base(*session);
  if (base.empty() || base == default_base) return default_base;
  if (git::resolve_commit(publication_checkout, git::remote_tracking_ref(publication_checkout, base))) return base;
  if (copies.empty()) return default_base;
  for (const auto& c : copies)
    if (!has_branch_named(c.path, base)) return default_base;
  return base;
}

std::vector<CopyComparison> compare_branch_copies(const std::vector<BranchCopy>& copies, const CompareContext& context,
                                                  std::vector<std::string>& notes) {
  const fs::path& pub = context.publication_checkout;
  const auto base_commit = git::resolve_commit(pub, git::remote_tracking_ref(pub, context.base));
  std::vector<CopyComparison> out;
  for (const auto& copy : copies) {
    git::RepoPair pair(copy.path, same(copy.path, pub) ? std::nullopt : context.objects);
    std::string compared_with;
    if (base_commit && git::object_exists(pair, *base_commit))
      compared_with = *base_commit;
    else
      compared_with = git::remote_tracking_ref(copy.path, context.base);
    // A copy that saw the base move on (its own push landed there, and nothing fetched it into
    // the publication checkout since) is judged against the base it saw.
    if (base_commit && compared_with == *base_commit && !same(copy.path, pub)) {
      const auto seen = git::resolve_commit(copy.path, git::remote_tracking_ref(copy.path, context.base));
      if (seen && *seen != *base_commit) {
        auto ahead = git::object_exists_and_ancestor(pair, *base_commit, *seen);
        if (ahead.ok() && *ahead) compared_with = *seen;
      }
    }
    auto described =
        cd::describe_change(pair, compared_with, base_commit, context.work.branch, context.facts, context.keys);
    if (!described.ok()) {
      notes.push_back(unreadable_copy_note(copy.path, described.error().message(), context.sessions));
      continue;
    }
    out.push_back(CopyComparison{copy.path, compared_with, std::move(described).value()});
  }
  carry_landings_to_ancestors(out, context);
  return out;
}

std::optional<std::size_t> chosen_copy(const std::vector<CopyComparison>& comparisons) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < comparisons.size(); ++i)
    if (!chosen || rank(comparisons[i].description) < rank(comparisons[*chosen].description)) chosen = i;
  return chosen;
}

namespace {

// What the facts gathered so far say of the work: the base it is measured against (the name the
// host gave it, when it renamed it), each copy against that base, and whether the work landed.
void settle_work_facts(WorkFacts& f, const host::HostFactory* hosts) {
  const WorkCandidate& work = f.reference.work;
  const fs::path pub = f.identity.checkout;
  std::optional<std::string> token;
  if (f.of_branch.newest) token = f.of_branch.newest->token;
  // The base renamed on the host: the work is measured against the name it has now.
  if (f.recorded_other.renamed && f.records.opened && f.records.opened->base == f.base) {
    f.renamed_base = f.base;
    f.base = f.recorded_other.name;
    const std::string renamed_to = "refs/remotes/origin/" + f.base;
    if (!git::resolve_commit(pub, renamed_to) && git::has_origin(pub)) (void)git::fetch_origin_locked(pub);
    // The origin's default branch as this checkout names it goes with the rename, so that what
    // publishes from here reads the base under its new name.
    if (*f.renamed_base == f.default_base && git::resolve_commit(pub, renamed_to)) {
      auto moved = git::refresh_origin_head_locked(pub);
      if (moved.ok() && *moved) f.default_base = f.base;
    }
    f.origin_notes.push_back(fmt::format(
        "the origin no longer has {0}, and {1} is {2} {3}, which took its place there: the work is measured against {3}",
        *f.renamed_base, f.records.change_url.value_or("the recorded change request"),
        f.recorded_other.merged ? "merged into" : "open into", f.base));
  }
  CompareContext context;
  context.publication_checkout = pub;
  context.base = f.base;
  context.work = work;
  context.objects = f.objects;
  context.keys = f.keys;
  context.sessions = f.sessions;
  if (f.records.merged) context.facts.recorded_landing = f.records.merged->commit.text;
  // Its number in the base speaks for the branch as far as what the host merged is the branch's
  // work: what the host answered above, else asked once should a copy need it.
  if (f.records.change_url)
    if (auto parsed = change_url::parse(*f.records.change_url); parsed.ok()) {
      context.facts.change_url = *parsed;
      context.facts.merged_head = [&f, hosts]() -> Result<std::optional<std::string>> {
        if (f.reported_head) return *f.reported_head;
        if (f.recorded_word == RecordedChangeWord::Unanswered) return Error::InvalidInput(f.unanswered_because);
        if (!hosts) return Error::NotImplemented("no host is asked here");
        if (!f.merged_head_failure) {
          auto head = reported_merged_head(f.reference.work.identity, *f.records.change_url, *hosts);
          if (head.ok()) {
            f.reported_head = *head;
            return *head;
          }
          f.merged_head_failure = head.error();
        }
        return *f.merged_head_failure;
      };
    }
  f.comparisons = compare_branch_copies(f.kept, context, f.copy_notes);
  f.chosen = chosen_copy(f.comparisons);
  f.retired = recorded_retirement(f.listing.summaries, work.identity, work.branch, f.copies.size());
  if (f.retired) f.retirement_landing = landing_by_retirement(work, pub, f.base, f.listing.summaries, token, *f.retired);
  if (f.of_branch.retry_failure)
    f.decided_landing = LandingStatus{};  // unknown
  else if (f.chosen)
    f.decided_landing = landing_of_chosen_copy(f.comparisons[*f.chosen].description);
  else if (f.retirement_landing)
    f.decided_landing = f.retirement_landing;
  else if (f.records.merged && merge_in_base(pub, f.base, *f.records.merged)) {
    // Nothing here holds the branch any more, and its recorded landing is on the base.
    LandingStatus landed;
    landed.state = records::LandingState::Yes;
    records::LandingEvidence evidence;
    evidence.tier = records::EvidenceTier::RecordedLanding;
    evidence.commit = f.records.merged->commit.text;
    landed.evidence = std::move(evidence);
    f.decided_landing = std::move(landed);
  }
  judge_landing_against_origin(f, pub);
}

// A branch on the origin may have been merged there by hand since the publication checkout last
// fetched its base: work not landed on the base as fetched is judged again on the base as the
// origin holds it, fetched. True when it was fetched.
bool fetch_base_moved_on(WorkFacts& f) {
  if (!f.decided_landing || f.decided_landing->state == records::LandingState::Yes) return false;
  const fs::path pub = f.identity.checkout;
  if (!f.records.preserved && !git::resolve_commit(pub, "refs/remotes/origin/" + f.reference.work.branch))
    return false;
  if (!git::has_origin(pub)) return false;
  const auto seen = git::resolve_commit(pub, git::remote_tracking_ref(pub, f.base));
  auto probe = git::branch_exists_on_origin(pub, f.base, {});
  if (!seen || !probe.ok() || probe->kind != git::OriginBranchProbe::Kind::Present || probe->id == *seen) return false;
  const git::RepoPair repo(pub);
  if (git::object_exists(repo, probe->id)) {
    auto behind = git::object_exists_and_ancestor(repo, probe->id, *seen);
    if (!behind.ok() || *behind) return false;  // moved back: judged in judge_landing_against_origin
  }
  return git::fetch_origin_locked(pub).ok();
}

}  // namespace

Result<WorkFacts> gather_work_facts(registry::Registry registry, std::string_view reference,
                                    const std::optional<std::string>& repository, const host::HostFactory* hosts,
                                    stream::EventStream* release_context, bool ask_recorded_change) {
  WorkFacts f;
  f.registry = std::move(registry);
  KORVEL_TRY_ASSIGN(f.listing, read_event_streams(f.stream_notes));
  KORVEL_TRY_ASSIGN(f.reference,
                    resolve_reference(f.registry, reference, f.listing.summaries, repository, f.reference_notes));
  const WorkCandidate& work = f.reference.work;
  KORVEL_TRY_ASSIGN(f.identity, registry::resolve_repository(f.registry, work.identity));
  KORVEL_TRY_ASSIGN(f.rules, policy::load_rules(f.registry));
  if (f.rules.rules.trailer_prefix) f.keys = trailers::TrailerKeys::from_prefix(*f.rules.rules.trailer_prefix);
  const fs::path pub = f.identity.checkout;
  KORVEL_TRY_ASSIGN(f.default_base, git::default_branch_of_origin(pub));
  KORVEL_TRY_ASSIGN(f.sessions, workspace::list_session_records());
  KORVEL_TRY_ASSIGN(f.copies, branch_copies(f.registry, f.identity, work.branch, f.sessions));
  if (auto objects = git::objects_dir(pub); objects.ok()) f.objects = *objects;
  f.of_branch = sessions_of_branch(work, f.sessions);
  std::optional<std::string> token;
  if (f.of_branch.newest) token = f.of_branch.newest->token;
  f.records = latest_publication_for_branch(f.listing.summaries, work.identity, work.branch, token);
  f.kept = entries_outside_set(f.copies, f.of_branch.retried);
  f.base = measured_base(pub, f.default_base, f.of_branch.newest ? &*f.of_branch.newest : nullptr, f.kept);
  confirm_recorded_copy(f.records, pub, f.base);
  // A recorded merge the base does not carry even as the origin holds it now was made into
  // another base, or into this one under a name the host gave it since: the host is asked.
  bool merged_elsewhere = false;
  if (hosts && f.records.merged && !merge_in_base(pub, f.base, *f.records.merged))
    merged_elsewhere = !bring_recorded_merge_home(work, f.records, pub, f.base, *hosts);
  if (hosts) {
    const bool before = f.records.merged.has_value();
    std::vector<fs::path> places;
    for (const auto& c : f.kept) places.push_back(c.path);
    f.recorded_word = host_change_state(f.registry, work, f.records, places, *hosts, release_context,
                                        &f.unanswered_because, &f.reported_head);
    if (ask_recorded_change && f.recorded_word == RecordedChangeWord::NotAsked)
      f.recorded_word =
          recorded_change_state(f.registry, work, f.records, places, *hosts, release_context, &f.unanswered_because,
                                &f.recorded_other, merged_elsewhere, &f.reported_head);
    f.merge_learnt_from_host = !before && f.records.merged.has_value();
  }
  settle_work_facts(f, hosts);
  if (fetch_base_moved_on(f)) {
    f.copy_notes.clear();
    f.origin_notes.clear();
    f.decided_landing.reset();
    f.retirement_landing.reset();
    settle_work_facts(f, hosts);
  }
  return f;
}

bool follow_queued_change(WorkFacts& f, const host::HostFactory& hosts) {
  if (f.recorded_word != RecordedChangeWord::NotMerged || !f.records.merge_queued || f.records.merged) return false;
  std::vector<fs::path> places;
  for (const auto& c : f.kept) places.push_back(c.path);
  f.recorded_word = recorded_change_state(f.registry, f.reference.work, f.records, places, hosts, nullptr,
                                          &f.unanswered_because, &f.recorded_other, false, &f.reported_head, true);
  if (!f.recorded_other.renamed && !f.records.merged) return false;
  f.copy_notes.clear();
  f.origin_notes.clear();
  f.decided_landing.reset();
  f.retirement_landing.reset();
  settle_work_facts(f, &hosts);
  return true;
}

Result<WorkStatus> assemble_work_status(const registry::Registry& registry, std::string_view reference,
                                        const std::optional<std::string>& repository, const host::HostFactory* hosts,
                                        stream::EventStream* release_context, bool ask_recorded_change) {
  std::optional<std::string> named;
  if (repository) {
    KORVEL_TRY_ASSIGN(auto resolved, registry::resolve_repository(registry, *repository));
    named = resolved.identity;
  }
  git::ReadScope scope;
  KORVEL_TRY_ASSIGN(WorkFacts f, gather_work_facts(registry, reference, named, hosts, release_context, ask_recorded_change));
  WorkStatus out;
  out.reference = std::string(reference);
  out.identity = f.reference.work.identity;
  out.branch = f.reference.work.branch;
  out.notes = std::move(f.reference_notes);
  out.notes.insert(out.notes.end(), f.copy_notes.begin(), f.copy_notes.end());
  out.origin_notes = f.origin_notes;
  if (f.chosen) {
    out.checkout = f.comparisons[*f.chosen].path;
    out.measured_base = git::runnable_ref_name(*out.checkout, git::remote_tracking_ref(*out.checkout, f.base));
  } else if (f.retirement_landing)
    out.checkout = fs::path(f.identity.checkout);
  out.objects = f.objects;
  out.opened_in = f.records.opened_in;
  out.landed = f.decided_landing.value_or(LandingStatus{});
  if (f.merge_learnt_from_host && out.landed.state == records::LandingState::Yes && out.landed.evidence &&
      out.landed.evidence->tier == records::EvidenceTier::RecordedLanding)
    out.late_change_url = f.records.change_url;
  if (f.recorded_word == RecordedChangeWord::Unanswered)
    out.host_unanswered = fmt::format("the host could not be asked what became of {}: {}",
                                      f.records.change_url.value_or("the recorded change request"),
                                      f.unanswered_because.empty() ? std::string("it gave no answer")
                                                                   : f.unanswered_because);
  return out;
}

}  // namespace korvel::status
