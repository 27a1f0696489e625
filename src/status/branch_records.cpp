/*
 * Answers questions about one branch by choosing the summaries that concern it and merging their
 * stamped records. A stream is chosen by its name or by the identity and branch of its summary,
 * and the chosen references then feed scans that keep the greatest stamp. Stamps are compared as
 * text, which orders them by time because the fold admits only fixed-width UTC stamps. SummaryRefs
 * borrows from the vector passed in, so that vector must outlive it. Opened records, landings,
 * retirements and supersessions are filtered again by their own content, since being in a chosen
 * stream does not prove that they concern this work.
 */
#include "status/branch_records.hpp"

#include <algorithm>

#include "change_url/repository.hpp"
#include "naming/naming.hpp"

namespace korvel::status {

namespace {

// Keeps the candidate when the kept one's stamp is not greater (so a later equal stamp wins).
template <class T>
void keep_newest(std::optional<fold::Stamped<T>>& kept, const std::optional<fold::Stamped<T>>& candidate) {
  // With a kept stamp ending 10:00:00.000Z, a candidate with the same stamp replaces it and one
  // ending 09:59:59.999Z does not, so ties depend on the order in which callers offer their
  // records.
  if (candidate && (!kept || !(candidate->at.text < kept->at.text))) kept = candidate;
}

// False for a missing address and for one that names no change request, so an unreadable address
// never matches.
bool repository_is(const std::optional<std::string>& address, std::string_view identity) {
  if (!address) return false;
  auto repository = change_url::change_url_repository(*address);
  return repository && change_url::equal_ignoring_ascii_case(*repository, identity);
}

// A labelled key must equal the identity byte for byte, while a key taken from a URL matches
// regardless of ASCII case. A key that is not a LabelledScope is taken to be a RepositoryScope,
// and std::get throws if it is neither.
bool key_names(const ChangeKey& key, std::string_view identity) {
  if (const auto* labelled = std::get_if<fold::LabelledScope>(&key)) return labelled->label == identity;
  return change_url::equal_ignoring_ascii_case(std::get<fold::RepositoryScope>(key).identity, identity);
}

}  // namespace

std::vector<std::string> stream_names_for_branch(std::string_view branch, const std::optional<std::string>& session) {
  const std::string safe = naming::path_safe_name(branch);
  std::vector<std::string> names;
  if (session) names.push_back(*session);
  names.push_back("publish-branch-" + safe);
  names.push_back("recover-" + safe);
  names.push_back("preserve-" + safe);
  return names;
}

SummaryRefs stream_names_for_branch(const std::vector<Recorded>& summaries, std::string_view /*identity*/,
                                    std::string_view branch, const std::optional<std::string>& session) {
  const auto names = stream_names_for_branch(branch, session);
  SummaryRefs out;
  for (const auto& s : summaries)
    if (std::find(names.begin(), names.end(), s.token) != names.end()) out.push_back(std::cref(s));
  return out;
}

SummaryRefs summaries_for_branch(const std::vector<Recorded>& summaries, std::string_view identity,
                                 std::string_view branch, const std::optional<std::string>& session) {
  const auto names = stream_names_for_branch(branch, session);
  SummaryRefs out;
  for (const auto& s : summaries) {
    const bool named = std::find(names.begin(), names.end(), s.token) != names.end();
    // A stream whose name says nothing of the branch still counts when its summary carries both
    // this identity and this branch. A summary lacking either can be chosen by name only.
    const bool labelled = s.identity && s.branch && *s.identity == identity && *s.branch == branch;
    // One push covers both tests, so a summary that passes both is still listed once.
    if (named || labelled) out.push_back(std::cref(s));
  }
  return out;
}

std::optional<fold::Stamped<fold::Opened>> newest_opened_record(const Recorded& summary, std::string_view identity) {
  std::optional<fold::Stamped<fold::Opened>> newest;
  for (const auto& [key, proofs] : summary.proofs) {
    if (!key_names(key, identity) || !proofs.opened) continue;
    // A key can come from a label alone, so the recorded URL need not be a change request's at
    // all; such a record is passed over here.
    if (!repository_is(proofs.opened->value.url, identity)) continue;
    keep_newest(newest, proofs.opened);
  }
  return newest;
}

std::optional<fold::Stamped<fold::RecordedLanding>> newest_merged_record(const Recorded& summary,
                                                                          std::string_view identity) {
  std::optional<fold::Stamped<fold::RecordedLanding>> newest;
  for (const auto& [key, proofs] : summary.proofs) {
    if (!key_names(key, identity) || !proofs.landing) continue;
    const auto& change = proofs.landing->value.change;
    // A landing may carry no change request, and then its key alone vouches for the repository.
    // When it carries one, that URL must belong to the repository too.
    if (change && !repository_is(change->text, identity)) continue;
    keep_newest(newest, proofs.landing);
  }
  return newest;
}

namespace {

// Pairs the newest opened record with the token of the stream that holds it, so that opened_in and
// change_url speak of the same stream.
struct Opening {
  std::optional<fold::Stamped<fold::Opened>> record;
  std::optional<std::string> in;
};

Opening newest_opening(const SummaryRefs& chosen, std::string_view identity) {
  Opening out;
  for (const Recorded& s : chosen) {
    auto candidate = newest_opened_record(s, identity);
    // The tie rule of keep_newest, written out because the token has to be replaced together with
    // the record.
    if (candidate && (!out.record || !(candidate->at.text < out.record->at.text))) {
      out.record = std::move(candidate);
      out.in = s.token;
    }
  }
  return out;
}

std::optional<fold::RecordedLanding> newest_merge(const SummaryRefs& chosen, std::string_view identity) {
  std::optional<fold::Stamped<fold::RecordedLanding>> newest;
  for (const Recorded& s : chosen) keep_newest(newest, newest_merged_record(s, identity));
  if (!newest) return std::nullopt;
  return newest->value;
}

// Text that does not parse gives none instead of a failure, so BranchRecords can hold a change_url
// and still lack a change_address.
std::optional<url::Url> parsed_address(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

std::optional<records::OnOrigin> newest_branch_record(const SummaryRefs& summaries, std::string_view branch) {
  std::optional<fold::Stamped<fold::PreservedRecord>> newest;
  // A summary keeps just the last preservation of its stream, and that may be of another branch,
  // so the branch is compared even for streams already chosen for it.
  for (const Recorded& s : summaries)
    if (s.on_origin && s.on_origin->value.branch == branch) keep_newest(newest, s.on_origin);
  if (!newest) return std::nullopt;
  return newest->value.on_origin;
}

std::optional<records::OnOrigin> newest_branch_record(const std::vector<Recorded>& summaries,
                                                      std::string_view branch) {
  SummaryRefs all(summaries.begin(), summaries.end());
  return newest_branch_record(all, branch);
}

BranchRecords latest_publication_for_branch(const std::vector<Recorded>& summaries, std::string_view identity,
                                            std::string_view branch, const std::optional<std::string>& session) {
  // The summaries are chosen once and merged field by field, so the fields of the answer may come
  // from different streams. Drafts, liftings, queuings and refusals are first reduced to the
  // newest of each, because whether one cancels another can be told only after all streams are
  // seen.
  const SummaryRefs chosen = summaries_for_branch(summaries, identity, branch, session);
  BranchRecords out;
  if (auto opening = newest_opening(chosen, identity); opening.record) {
    out.opened = opening.record->value;
    out.change_url = opening.record->value.url;
    out.change_address = parsed_address(opening.record->value.url);
    out.opened_in = opening.in;
  }
  std::optional<fold::Stamped<fold::DraftState>> draft;
  std::optional<fold::Stamp> lifted;
  std::optional<fold::Stamp> kept;
  std::optional<fold::Stamped<fold::DescribedReport>> described;
  std::optional<fold::Stamped<records::MergePathReport>> push;
  std::optional<fold::Stamped<fold::MergeRefusal>> refused;
  std::optional<fold::Stamp> queued;
  for (const Recorded& s : chosen) {
    keep_newest(refused, s.merge_refused);
    // The fold drops an earlier refusal when a queuing follows in the same stream. Queuing and
    // refusal can also lie in different streams, so the newest queuing stamp is kept to settle
    // that case below.
    if (s.queued_at && (!queued || !(s.queued_at->text < queued->text))) queued = s.queued_at;
    keep_newest(draft, s.draft);
    if (s.lifted && (!lifted || !(s.lifted->text < lifted->text))) lifted = s.lifted;
    if (s.kept_for_review && (!kept || !(s.kept_for_review->text < kept->text))) kept = s.kept_for_review;
    keep_newest(described, s.described);
    keep_newest(push, s.merge_path);
    // One stream that asked is enough, and a refusal does not clear this flag; merge_refused has
    // to be read beside it.
    out.merge_queued = out.merge_queued || s.asked_the_host_to_land;
  }
  // A lifting stamped at the draft's own moment lifts it.
  if (draft && (!lifted || lifted->text < draft->at.text)) {
    // A draft at 10:00 with its newest lifting at 09:00 was made after that lifting and is in
    // force; a lifting at 11:00 would leave out.draft empty.
    out.draft = draft->value;
    // For that draft at 10:00, a keeping at 10:05 or at 10:00 sets the flag, while one at 09:30
    // came before the draft and does not count.
    out.draft_kept_for_review = kept && !(kept->text < draft->at.text);
  }
  if (described) out.described = described->value;
  if (push) out.push = push->value;
  // A refusal stamped at its own queuing's moment is that queuing's answer.
  if (refused && (!queued || !(refused->at.text < queued->text))) out.merge_refused = refused->value;
  out.preserved = newest_branch_record(chosen, branch);
  out.merged = newest_merge(chosen, identity);
  return out;
}

MergeRecords latest_merge_record_for_branch(const std::vector<Recorded>& summaries, std::string_view identity,
                                            std::string_view branch, const std::optional<std::string>& session) {
  // The same choice and the same scans as latest_publication_for_branch, so both give the same
  // landing and address for the same arguments.
  const SummaryRefs chosen = summaries_for_branch(summaries, identity, branch, session);
  MergeRecords out;
  out.merged = newest_merge(chosen, identity);
  if (auto opening = newest_opening(chosen, identity); opening.record)
    out.change_address = parsed_address(opening.record->value.url);
  return out;
}

std::optional<fold::RetiredRecord> newest_branch_retirement(const std::vector<Recorded>& summaries,
                                                            std::string_view identity, std::string_view branch) {
  std::optional<fold::Stamped<fold::RetiredRecord>> newest;
  for (const Recorded& s : summaries_for_branch(summaries, identity, branch, std::nullopt)) {
    // A stream chosen by its name may hold a retirement of other work, so the payload itself must
    // name this identity and branch, both compared exactly.
    if (s.retired && s.retired->value.payload.identity == identity && s.retired->value.payload.branch == branch)
      keep_newest(newest, s.retired);
  }
  if (!newest) return std::nullopt;
  return newest->value;
}

std::optional<fold::RetiredRecord> branch_retirement_records(const std::vector<Recorded>& summaries,
                                                             std::string_view identity, std::string_view branch) {
  return newest_branch_retirement(summaries, identity, branch);
}

std::optional<RecordedRetirement> recorded_retirement(const std::vector<Recorded>& summaries, std::string_view identity,
                                                      std::string_view branch, std::size_t holding_places) {
  if (holding_places != 0) return std::nullopt;
  auto retired = newest_branch_retirement(summaries, identity, branch);
  // A retirement whose own stamp is not a valid envelope stamp is answered as none, so a caller
  // never receives one it cannot date.
  if (!retired || !parse_envelope_stamp(retired->at)) return std::nullopt;
  RecordedRetirement out;
  out.at = retired->at;
  out.tip = retired->payload.tip.text;
  out.proof = retired->payload.proof;
  out.klass = retired->payload.klass;
  out.mode = retired->payload.mode;
  out.trigger = retired->payload.trigger;
  return out;
}

std::vector<Supersession> branch_superseded_records(const std::vector<Recorded>& summaries, std::string_view identity,
                                                    std::string_view branch) {
  std::vector<fold::Stamped<fold::SupersessionRecord>> collected;
  for (const Recorded& s : summaries_for_branch(summaries, identity, branch, std::nullopt))
    for (const auto& entry : s.superseded)
      if (entry.value.identity == identity && entry.value.branch == branch) collected.push_back(entry);
  // The sort must be stable: entries with equal stamps then stay in stream order and, within one
  // stream, in the order they were recorded.
  std::stable_sort(collected.begin(), collected.end(),
                   [](const auto& a, const auto& b) { return a.at.text < b.at.text; });
  std::vector<Supersession> out;
  out.reserve(collected.size());
  // The collected entries are copies, so moving their strings out leaves the summaries intact.
  for (auto& c : collected)
    out.push_back(Supersession{std::move(c.value.identity), std::move(c.value.branch),
                               std::move(c.value.superseded_by), std::move(c.value.landing),
                               std::move(c.value.labels)});
  return out;
}

namespace {

// Lists the work whose stream has this branch as its last recorded retirement, in order of first
// appearance. Without an identity, the branch is matched in every repository.
std::vector<WorkCandidate> retiring_identities(const std::vector<Recorded>& summaries, std::string_view branch,
                                               const std::optional<std::string>& identity,
                                               const std::optional<std::string_view>& since) {
  std::vector<WorkCandidate> out;
  for (const auto& s : summaries) {
    if (!s.retired) continue;
    const auto& payload = s.retired->value.payload;
    if (payload.branch != branch || (identity && payload.identity != *identity)) continue;
    // A given since also restricts the class to Retirable. The bound is inclusive: a retirement
    // stamped exactly at since stays in the list.
    if (since && (payload.klass != records::RetirementClass::Retirable || s.retired->at.text < *since)) continue;
    WorkCandidate candidate{payload.identity, std::string(branch)};
    // Several streams can record a retirement of the same work; the search keeps one candidate for
    // it without disturbing the order.
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace

std::vector<WorkCandidate> identities_that_retired_branch(const std::vector<Recorded>& summaries,
                                                          std::string_view branch,
                                                          const std::optional<std::string>& identity) {
  return retiring_identities(summaries, branch, identity, std::nullopt);
}

std::vector<WorkCandidate> retirements_of_branch_since(const std::vector<Recorded>& summaries, std::string_view branch,
                                                       std::string_view since,
                                                       const std::optional<std::string>& address,
                                                       const std::optional<std::string>& identity) {
  auto found = retiring_identities(summaries, branch, identity, since);
  // With fewer than two candidates there is nothing to tell apart, so a single one is returned
  // even when the address names another repository.
  if (!address || found.size() < 2) return found;
  auto repository = change_url::change_url_repository(*address);
  if (!repository) return found;
  std::vector<WorkCandidate> narrowed;
  for (const auto& c : found)
    if (change_url::equal_ignoring_ascii_case(c.identity, *repository)) narrowed.push_back(c);
  // The address can narrow the list but never empty it: of two candidates, an address matching one
  // leaves that one, and an address matching neither leaves both.
  return narrowed.empty() ? found : narrowed;
}

}  // namespace korvel::status
