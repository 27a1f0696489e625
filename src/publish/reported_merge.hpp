#pragma once
// A merge the host reports, made without this program (a button pressed on the host, or an
// armed merge that landed after the publication ended): checked against the local history and,
// when it holds, recorded as a landing the publication saw itself would be.

#include <filesystem>
#include <optional>
#include <string>

#include "publish/publication_utils.hpp"
#include "records/fold/recorded.hpp"
#include "registry/store.hpp"
#include "release/core.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// The work whose change request the host reports merged.
struct ReportedWork {
  std::string identity;    // the identity key
  std::string branch;
  std::string change_url;  // as the host gave it
  std::string tip;         // the branch's tip in `checkout`
  std::filesystem::path checkout;  // the first checkout that has the branch
  std::optional<release::JournalRequest> journal;  // where the landing event goes
  // The base the merge must reach; the origin's default branch when none is given.
  std::optional<std::string> base{};
};

// What the host says it merged.
struct ReportedMerge {
  std::string commit;  // the merge commit
  std::string head;    // the change request's head commit
};

// The landing when the change request belongs to the work's repository, the branch's newest
// commit that changed anything is contained in the merged head, and both commits are full ids;
// it is then handed to the late-landing reconcile. Never fails: nothing answers otherwise, with a
// warning when the release targets or stream cannot be had.
std::optional<records::fold::RecordedLanding> record_reported_merge(const ReportedWork& work,
                                                                    const registry::Registry& registry,
                                                                    const ReportedMerge& merge,
                                                                    const std::optional<Moment>& merged_at,
                                                                    const stream::EventStream* release_context = nullptr);

// Whether a merged `head` is other work than the branch's: it does not carry the tip, and the tip
// has not gone on from it either (the branch gaining commits after its merge is a landing in
// part). False when git cannot tell.
bool head_is_other_work(const std::filesystem::path& checkout, const std::string& tip, const std::string& head);

// Whether the branch's tip, passing over trailing commits that change nothing, is contained in
// `head`; none when git cannot tell.
std::optional<bool> tip_contained_in(const std::filesystem::path& checkout, const std::string& tip,
                                     const std::string& head);

}  // namespace korvel::publish
