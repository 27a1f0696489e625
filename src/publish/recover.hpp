#pragma once
// recover: the one way to publish a branch whose commits say a step stopped before it finished.
// It verifies the branch as any publication would; once the branch has passed its own
// preconditions and is up to date with its base, an empty attestation commit names every marked
// commit as recovered, a recovery-attested event is journaled, and the branch goes through the
// same publication drive as every other.

#include <filesystem>
#include <optional>
#include <string>

#include "boundary/derive/terms.hpp"
#include "branch_locate/read_out_services.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "publish/branch_run.hpp"
#include "publish/change_opening.hpp"
#include "publish/outcome.hpp"
#include "subject/subject.hpp"
#include "trailers/trailers.hpp"

namespace korvel::publish {

struct RecoverRequest {
  std::filesystem::path repository;  // --repo as given
  std::string branch;
  std::optional<subject::Subject> title;
  std::optional<std::string> body;
  boundary::TermScope term_scope;
};

struct RecoverServices {
  Drive drive = default_drive();
  // Judges the subject before anything is written; the repository's own commit-msg hook.
  std::function<publish::SubjectJudge(const BranchRun&)> judge;
  // What reading the branch out asks of the layers above; the program fills it in.
  branch_locate::ReadOutServices read_out;
};

RecoverServices default_recover_services();

Result<publish::PublicationOutcome> recover_branch(const host::HostFactory& hosts, const RecoverRequest& request,
                                                   const RecoverServices& services);

// The empty commit "chore: attest verified recovery of preserved work" naming every marked commit
// of base_ref..HEAD not yet attested, sorted; none (and no commit) when there is none.
Result<std::optional<std::string>> attest_recovery(const std::filesystem::path& worktree, const std::string& base_ref,
                                                   const trailers::TrailerKeys& keys);

}  // namespace korvel::publish
