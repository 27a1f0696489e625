#pragma once
// What reading a branch out asks of publishing, the sweep and the run-root release. Each is one
// replaceable function, so the read-out can be tested against failing services; the defaults
// give the behaviour the read-out relies on.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "publish/run_root_lease.hpp"

namespace korvel::branch_locate {

// The lease a publication holds on its run root while it runs.
using PublicationLease = publish::PublicationLease;

struct ReadOutServices {
  // Reclaims the finished run roots of the publication (true) or recovery (false) family.
  std::function<Result<void>(bool publishing)> reclaim_before_run;
  // Takes the lease of a run root this command just cut.
  std::function<Result<PublicationLease>(const std::string& identity, const std::string& branch,
                                         const std::filesystem::path& run_root,
                                         const std::filesystem::path& worktree)>
      claim_publication_run_root;
  // Whether `base` already carries `commit`, the tip of the change `revision` was stacked on, in
  // its history or by content; false when the base does not exist.
  std::function<Result<bool>(const std::filesystem::path& dir, const std::string& revision, const std::string& base,
                             const std::string& commit)>
      base_contains_commit;
};

// The services this build has: the sweep's reclaim of the run's family, the publication lease
// of the run root, and the base test as publishing defines it.
ReadOutServices default_read_out_services();

}  // namespace korvel::branch_locate
