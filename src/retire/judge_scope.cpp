/*
 * Turns a census and a branch's copies into holder names, the repository that has a tip, and keep
 * verdicts. Nothing is kept between calls, and a place index is checked against the census before
 * use.
 */
#include "retire/judge_scope.hpp"

#include "git/history.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;

records::BranchHolder holder_of(const JudgeCensus& census, const JudgeCopy& copy) {
  // An index past the end counts as no place: with two places, index 2 yields the origin.
  if (!copy.place || *copy.place >= census.places.size()) return {records::HolderKind::Origin, census.origin_url};
  const JudgePlace& p = census.places[*copy.place];
  return {p.kind, git::path_text(p.path)};
}

std::vector<records::BranchHolder> holders_of(const JudgeCensus& census, const std::vector<JudgeCopy>& copies) {
  std::vector<records::BranchHolder> out;
  // Order and duplicates are kept, so holder i belongs to copy i.
  for (const JudgeCopy& c : copies) out.push_back(holder_of(census, c));
  return out;
}

std::optional<fs::path> repository_holding_copy(const JudgeCensus& census, const JudgeCopy& copy,
                                                const JudgeOptions& options) {
  // The caller's finder replaces the default entirely; even its empty answer is final.
  if (options.find_repository) return options.find_repository(census, copy);
  const fs::path where =
      copy.place && *copy.place < census.places.size() ? census.places[*copy.place].path : census.checkout;
  // The empty path is ruled out before git is asked about the tip.
  if (where.empty() || !git::object_exists(git::RepoPair(where), copy.tip)) return std::nullopt;
  return where;
}

EvidenceScope evidence_scope(const JudgeCensus& census) {
  return {census.checkout, census.objects_dir, census.landed_trailer};
}

AnyRetirement kept_verdict(const JudgeCensus& census, const std::string& branch, const std::vector<JudgeCopy>& copies,
                           records::KeepReason reason, std::optional<records::UnknownCause> cause) {
  AnyRetirement r;
  r.klass = records::RetirementClass::Keep;
  r.reason = reason;
  r.cause = std::move(cause);
  r.identity = census.identity;
  r.branch = branch;
  // Copies may differ in tip; the first one's stands for the verdict, and without copies it stays
  // empty.
  r.tip = copies.empty() ? std::string() : copies.front().tip;
  r.base = census.base.value_or("");
  r.holders = holders_of(census, copies);
  return r;
}

}  // namespace korvel::retire
