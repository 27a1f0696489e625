#pragma once
// Reading a branch out for publish-branch and recover: settle the policy, find the one copy of
// the branch that carries the work, cut a run root of its own, clone the chosen checkout into it,
// bring the branch over, learn what the host holds and which base the branch is replayed onto.

#include <filesystem>
#include <optional>
#include <string>

#include "branch_locate/publication_checkouts.hpp"
#include "branch_locate/read_out_services.hpp"
#include "error/error.hpp"
#include "locks/locks.hpp"
#include "policy/rules.hpp"
#include "records/config.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "trailers/trailers.hpp"
#include "workspace/run_root_release.hpp"

namespace korvel::branch_locate {

// The hold on a read-out's run root: the run-root guard (its shared lock "run:{run root}", which
// releases the run root's build output when it ends) and the publication lease. Ending it
// (destruction, or release()) ends the guard first and then gives the lease up, on every path.
class RunRootHold {
 public:
  RunRootHold() = default;
  RunRootHold(locks::LockGuard lock, std::filesystem::path run_root, std::filesystem::path checkout,
              PublicationLease lease, bool publishing, workspace::RunCloneExaminer examine);
  ~RunRootHold();
  RunRootHold(RunRootHold&& other) noexcept = default;
  RunRootHold& operator=(RunRootHold&& other) noexcept;
  RunRootHold(const RunRootHold&) = delete;
  RunRootHold& operator=(const RunRootHold&) = delete;

  const std::filesystem::path& run_root() const { return run_root_; }
  const std::filesystem::path& checkout() const { return checkout_; }
  const PublicationLease& lease() const { return lease_; }
  bool publishing() const { return publishing_; }
  bool held() const { return guard_ && guard_->armed(); }
  void release();

 private:
  std::optional<workspace::RunRootGuard> guard_;
  std::filesystem::path run_root_;
  std::filesystem::path checkout_;
  PublicationLease lease_;
  bool publishing_ = true;
};

struct BranchReadOut {
  RunRootHold hold;
  policy::ResolvedPolicy policy;
  registry::ResolvedRepository repository;
  std::filesystem::path repository_path;
  std::filesystem::path rules_path;
  trailers::TrailerKeys trailer_keys;
  // The run clone and its worktree; the chosen copy is both where the branch goes back to and the
  // holding checkout; the resolved repository's checkout is the publication checkout.
  PublicationCheckouts checkouts;
  std::filesystem::path run_root;
  std::string branch;
  std::string base;
  std::string base_ref;
  std::optional<std::string> seen_tip;
  std::optional<std::string> stack_tip;
  bool publishing = true;
  records::MergePolicy run_policy = records::MergePolicy::ChangeOpen;
};

// Widest to narrowest: local-direct 0, change-direct 1, change-auto 2, change-open 3.
int policy_rank(records::MergePolicy policy);

// `korvel publish-branch <branch> --repo <path>` or `korvel recover <branch> --repo <path>`.
std::string publish_branch_or_recover_command(bool publishing, const std::string& branch,
                                              const std::filesystem::path& repository);

Result<BranchReadOut> read_branch_out(const registry::Registry& registry, bool publishing,
                                      const std::filesystem::path& repository, const std::string& branch,
                                      const std::optional<records::MergePolicy>& policy,
                                      const ReadOutServices& services);

}  // namespace korvel::branch_locate
