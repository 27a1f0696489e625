#pragma once
// What reading a branch out asks of publishing, the sweep and the run-root release. Each is one
// replaceable function, so the read-out can be tested against failing services; the program
// fills them in from above (app::read_out_services).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "branch_locate/publication_lease.hpp"
#include "error/error.hpp"
#include "workspace/run_root_release.hpp"

namespace korvel::branch_locate {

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
  // What the run clone holds that no origin has, asked when the run root is released.
  workspace::RunCloneExaminer examine_run_clone;
};

}  // namespace korvel::branch_locate
