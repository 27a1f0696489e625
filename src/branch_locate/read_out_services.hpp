#pragma once
// What reading a branch out asks of publishing, the sweep and the run-root release. Each is one
// replaceable function, so the read-out works (and is tested) before those layers answer it
// themselves; the stand-ins here give the behaviour the read-out relies on.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "locks/locks.hpp"

namespace korvel::branch_locate {

// The lease a publication holds on its run root while it runs.
struct PublicationLease {
  std::string identity;
  std::string branch;
  std::filesystem::path run_root;
  std::filesystem::path worktree;
  // The lock "publication:{run root}", held for as long as the lease lives.
  std::optional<locks::LockGuard> lock;
};

struct ReadOutServices {
  // Reclaims the finished run roots of the publication (true) or recovery (false) family.
  std::function<Result<void>(bool publishing)> reclaim_before_run;
  // Takes the lease of a run root this command just cut.
  std::function<Result<PublicationLease>(const std::string& identity, const std::string& branch,
                                         const std::filesystem::path& run_root,
                                         const std::filesystem::path& worktree)>
      claim_publication_run_root;
  // Whether `base` exists in `dir` (remote-tracking first, else local) and `commit` is an
  // ancestor of `revision`; false when the base does not exist.
  std::function<Result<bool>(const std::filesystem::path& dir, const std::string& revision, const std::string& base,
                             const std::string& commit)>
      base_contains_commit;
};

// The services this build has: no sweep to reclaim with yet (nothing is reclaimed), the lease
// as its lock alone, and the base test as publishing defines it.
ReadOutServices default_read_out_services();

Result<PublicationLease> claim_run_root_lease(const std::string& identity, const std::string& branch,
                                              const std::filesystem::path& run_root,
                                              const std::filesystem::path& worktree);
Result<bool> base_contains_commit(const std::filesystem::path& dir, const std::string& revision,
                                  const std::string& base, const std::string& commit);

}  // namespace korvel::branch_locate
