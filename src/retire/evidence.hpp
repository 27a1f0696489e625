#pragma once
// The evidence that decides whether the work at each copy of a branch has provably reached its
// base: what the journals recorded about the branch's landing, and for every copy whether its tip
// is already in the base, which proof holds (a merged change request, a recorded landing, content
// identical to the base), the commits at its tip that change nothing, and the paths that still
// differ. Nothing here judges or deletes; repositories are only read.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "git/history.hpp"
#include "git/runner.hpp"
#include "records/fold/recorded.hpp"
#include "records/types.hpp"
#include "url/url.hpp"
#include "workspace/session_record.hpp"

namespace korvel::retire {

// ---- recorded landing facts -------------------------------------------------------------------

// A change request the journal or the host says merged: its URL, the head it merged and the
// commit the merge made on the base (empty when nobody said).
struct MergedChangeFact {
  url::Url change_url;
  std::string head;
  std::string commit;
};

struct LandingFacts {
  std::optional<url::Url> recorded_change;
  std::optional<records::fold::RecordedLanding> newest_merge;
  std::optional<MergedChangeFact> merged_change;
  bool updated_by_host = false;
};

// The session record chosen for the identity and branch, then what the streams that can speak of
// the branch recorded about its change request and newest merge. Never fails.
LandingFacts recorded_landing_facts(const std::vector<records::fold::Recorded>& streams,
                                    const std::vector<workspace::Record>& sessions, std::string_view identity,
                                    std::string_view branch);

// ---- landing evidence -------------------------------------------------------------------------

// What the evidence needs of the identity's census.
struct EvidenceScope {
  std::filesystem::path checkout;                   // the census checkout
  std::optional<std::filesystem::path> objects_dir;  // its object directory, when known
  std::string landed_trailer;                        // "{prefix}Landed-Commit:"
};

struct EvidenceCopy {
  records::BranchHolder holder;  // where the copy lives, as a cause names it
  std::string tip;
};

// The repository on this host that holds a copy's tip, or none.
using RepositoryFinder = std::function<std::optional<std::filesystem::path>(const EvidenceCopy&)>;

struct CopyEvidence {
  std::size_t copy = 0;  // index into the copies given
  records::BranchHolder holder;
  std::string tip;
  std::vector<std::string> content_free_commits;  // tip first
  std::vector<std::string> differing_paths;
  std::optional<std::string> merge_base;
  std::optional<records::RetirementProof> proof;
  bool contained = false;
  friend bool operator==(const CopyEvidence&, const CopyEvidence&) = default;
};

using LandingEvidenceResult = std::variant<std::vector<CopyEvidence>, records::UnknownCause>;

// One record per copy, in copy order, or the one cause (operation "judge") that stopped the run.
LandingEvidenceResult landing_evidence(const EvidenceScope& scope, const std::string& base_tip,
                                       const std::vector<EvidenceCopy>& copies, const LandingFacts& facts,
                                       const RepositoryFinder& find_repository);

// The pair git runs in for a copy held at `repository`: with the census's object directory as an
// alternate when the repository is not the census checkout.
git::RepoPair evidence_repository(const EvidenceScope& scope, const std::filesystem::path& repository);

// The tip less its content-free commits, walking no further than `stop`. A merge commit never
// counts as content-free: what it brought in through its other parents would be lost.
Result<git::ContentFreeWalk> content_free_walk(const git::RepoPair& repo, const std::string& tip,
                                               const std::optional<std::string>& stop);

}  // namespace korvel::retire
