#pragma once
// How a branch's change stands against its base: landed (with the evidence), landed in part,
// unlanded or undecided; and the commit whose subject records a change request's landing.

#include <functional>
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

// What the host reports of the change request's merge: the head commit it merged; none when it
// reports no merge. A failure: the host could not be asked.
using MergedHeadAsk = std::function<Result<std::optional<std::string>>()>;

struct LandingFacts {
  std::optional<std::string> recorded_landing;
  std::optional<change_url::ChangeUrl> change_url;
  // Asked only when the change request's number in the base is what speaks for the branch and its
  // commit does not hold the whole branch: a number names a change request, not what it merged.
  // Without it, or without an answer, only the part of the branch that commit holds speaks.
  MergedHeadAsk merged_head{};
};

// Whether the branch's tip, passing over trailing commits that change nothing, is contained in
// `head`; none when git cannot tell.
std::optional<bool> tip_contained_in(const git::RepoPair& place, const std::string& tip, const std::string& head);
// Whether a head the host merged is the branch's work: it carries the tip as above, or the
// branch went on from it (a landing in part). A head that is neither is other work; none when
// git cannot tell, a head this place does not hold among them. Every reader judges a reported
// merge by this one question.
std::optional<bool> merged_head_is_branch_work(const git::RepoPair& place, const std::string& tip,
                                               const std::string& head);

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
