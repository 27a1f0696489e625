#pragma once
// How a branch's change stands against its base: landed (with the evidence), landed in part,
// unlanded or undecided; and the commit whose subject records a change request's landing.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "change_url/change_url.hpp"
#include "error/error.hpp"
#include "git/history.hpp"
#include "trailers/trailers.hpp"

namespace korvel::change_describe {

struct LandingMarkers {
  std::string repository;     // host/owner/name of the change request
  std::string squash_marker;  // "(#{n})"
  std::string merge_subject;  // "Merge pull request #{n} from {owner}/{branch}"
};
LandingMarkers markers_for(const change_url::ChangeUrl& url, const std::string& branch);

// The first record whose subject records the landing, or none.
std::optional<git::LoggedCommit> find_landing_commit(const std::vector<git::LoggedCommit>& records,
                                                     const LandingMarkers& markers);

struct RecordedLanding { std::string commit; };
struct ChangeRequestInBase { std::string commit; change_url::ChangeUrl url; };
struct LandingTrailer { std::string commit; };
using LandingEvidence = std::variant<RecordedLanding, ChangeRequestInBase, LandingTrailer>;

struct Landed { LandingEvidence evidence; };
struct LandedInPart { LandingEvidence evidence; std::uint64_t unlanded = 1; };
struct Unlanded {};
struct Undecided {};
using LandingStanding = std::variant<Landed, LandedInPart, Unlanded, Undecided>;

struct LandingFacts {
  std::optional<std::string> recorded_landing;
  std::optional<change_url::ChangeUrl> change_url;
};

Result<LandingStanding> describe_change(const git::RepoPair& place, const std::string& base,
                                        const std::optional<std::string>& reference_base, const std::string& branch,
                                        const LandingFacts& facts, const trailers::TrailerKeys& keys);
// Whether the base holds the work of `revision` (a commit or a ref): every path its commits
// since the fork changed reads there as at the revision, or a landing trailer in the base names
// one of its commits and the revision brings nothing onto that landing. No fork proves nothing.
Result<bool> base_holds_work_of(const git::RepoPair& place, const std::string& base, const std::string& revision,
                                const trailers::TrailerKeys& keys);
Result<LandingStanding> ancestry_if_present(const git::RepoPair& place, const std::string& base,
                                            const std::optional<std::string>& reference_base);
std::vector<std::string> trailer_commit_ids(std::string_view message, std::string_view key);
Result<std::uint64_t> landed_by_merge_tree(const git::RepoPair& place, const std::string& branch,
                                           const std::string& fork, const std::string& evidence);
std::optional<std::string> message_names_change(const std::vector<git::LoggedCommit>& messages,
                                                const change_url::ChangeUrl& url, const std::string& branch);
// What a message that message_names_change takes holds: the messages of a range worth reading.
git::MessageNeedles change_needles(const change_url::ChangeUrl& url, const std::string& branch);
// Whether fork..base holds a commit whose subject is the branch's best subject since the fork.
Result<bool> subject_in_base(const git::RepoPair& place, const std::string& fork, const std::string& branch,
                             const std::string& base, const trailers::TrailerKeys& keys);

}  // namespace korvel::change_describe
