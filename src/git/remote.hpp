#pragma once
// Fetching (under the repository's fetch lock where the fetch is shared work), object retention,
// and pushing with git's porcelain answer read in one place.

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "git/runner.hpp"

namespace korvel::git {

Result<void> fetch_origin_locked(const std::filesystem::path& dir);
// Points refs/remotes/origin/HEAD where the origin's HEAD points now (the host renamed its
// default branch), under the fetch lock; true when git did.
Result<bool> refresh_origin_head_locked(const std::filesystem::path& dir);
// Every remote of the repository whose git directory is `git_dir` (a bare one, or one whose
// working tree is elsewhere), fetched with pruning: what they hold now.
Result<void> fetch_all_remotes_of(const std::filesystem::path& git_dir);
// The remotes of the repository whose git directory is `git_dir`, each with the URL it fetches
// from as git reads it (url.*.insteadOf applied), in git's order.
Result<std::vector<std::pair<std::string, std::string>>> remote_fetch_urls(const std::filesystem::path& git_dir);
Result<bool> fetch_branch_locked(const std::filesystem::path& dir, const std::string& branch);
Result<bool> fetch_into_locked(const std::filesystem::path& dir, const std::string& object);
// What origin's HEAD names now, asked of origin itself: the commit (empty when it names none, as
// an empty repository's does) and the branch, when it names one. A commit dir lacks is fetched
// into dir's objects under the fetch lock, with no reference moved and no FETCH_HEAD written.
// An origin that cannot be asked, or a commit that cannot be fetched, is an error.
struct OriginHeadNow {
  std::string commit;
  std::optional<std::string> branch;
};
Result<OriginHeadNow> origin_head_now(const std::filesystem::path& dir);
// Moves a remote-tracking reference from `expected` to `value` as a fetch would, under the same
// lock: a fetch running meanwhile would otherwise find the reference moved under it and fail.
Result<GitOutput> update_tracking_ref_locked(const std::filesystem::path& dir, const std::string& message,
                                             const std::string& reference, const std::string& value,
                                             const std::string& expected);
Result<bool> fetch_branch_from_path(const std::filesystem::path& dir, const std::filesystem::path& source,
                                    const std::string& branch);
// Copies into the object directory of dir's repository each loose object of the repository at
// `source` that it does not hold, when `source` borrows dir's objects. Such a clone's loose objects
// are what it made itself (a landing commit, its trees): with them in place, a fetch in dir of what
// was pushed from the clone finds it all present and transfers nothing, where the origin, which
// cannot know what dir holds, would send the landing's whole content again. True when dir then
// holds every object source has: each copy went through, and source keeps no pack of its own
// (what it fetched in bulk); false for a source that does not borrow dir's objects.
Result<bool> copy_missing_loose_objects(const std::filesystem::path& dir, const std::filesystem::path& source);
Result<bool> fetch_branch_into(const std::filesystem::path& dir, const std::filesystem::path& source,
                               const std::string& branch);
Result<bool> fetch_refspec(const std::filesystem::path& dir, const std::string& source, const std::string& branch,
                           const std::string& destination);
Result<void> pin_object_retention(const std::filesystem::path& dir);

struct PushAccepted {
  std::string text;
};
struct PushRejected {
  std::string text;
  std::vector<std::string> rejected_refs;
  std::vector<std::string> read_problems;
  std::optional<std::int32_t> exit_code{};  // how git push ended, when it is known
};
using PushOutcome = std::variant<PushAccepted, PushRejected>;

Result<PushOutcome> push_porcelain(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                   const EnvPairs& env = {});
// `env` reaches the merge path's gates (the pre-push hook).
Result<PushOutcome> push_with_lease(const std::filesystem::path& dir, const std::string& reference,
                                    const std::optional<std::string>& expected = {}, const EnvPairs& env = {});
// Every push after a check sends the commit that was checked, never whatever the branch holds
// by the time git reads it. Refused, naming the branch, when `dir`'s refs/heads/<branch> no
// longer points at `checked`: what it holds now was never checked.
Result<void> refuse_moved_since_checked(const std::filesystem::path& dir, const std::string& branch,
                                        const std::string& checked);
// `checked` onto origin's refs/heads/<branch>, without the pre-push hook; never forced.
Result<PushOutcome> push_branch_no_verify(const std::filesystem::path& dir, const std::string& branch,
                                          const std::string& checked);
// `checked` onto origin's refs/heads/<branch> through the merge path's gates; never forced.
Result<PushOutcome> push_checked_branch(const std::filesystem::path& dir, const std::string& branch,
                                        const std::string& checked, const EnvPairs& env = {});
// `commit` onto origin's refs/heads/<branch> through the merge path's gates, while dir's own
// refs/heads/<branch> still stands at `local` (what the commit was built on); never forced.
Result<PushOutcome> push_built_onto_branch(const std::filesystem::path& dir, const std::string& branch,
                                           const std::string& commit, const std::string& local,
                                           const EnvPairs& env = {});
Result<PushOutcome> push_delete_with_lease(const std::filesystem::path& dir, const std::string& branch,
                                           const std::string& expected);
Result<PushOutcome> push_with_lease_no_verify(const std::filesystem::path& dir, const std::string& branch,
                                              const std::string& commit);
// The reason of the first refused reference ("[rejected] (non-fast-forward)"), or none.
std::optional<std::string> push_rejection_reason(const PushOutcome& outcome);

}  // namespace korvel::git
