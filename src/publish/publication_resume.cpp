#include "publish/publication_resume.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "branch_locate/branch_locate.hpp"
#include "branch_locate/read_out.hpp"
#include "git/refs.hpp"
#include "git/scans.hpp"
#include "git/runner.hpp"
#include "git/git_text.hpp"
#include "git/worktrees.hpp"
#include "publish/publication_utils.hpp"

namespace korvel::publish {

namespace fs = std::filesystem;

NotResumable abandon_resumption(const std::string& identity, const std::string& branch, const std::string& reason) {
  verified::forget_record(identity, branch);
  std::string line = fmt::format("korvel: the verified publication of {} cannot be resumed \u2014 {} \u2014 so it is "
                                 "verified again\n",
                                 branch, reason);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return NotResumable{};
}

namespace {

// The open change request from the branch into the record's base whose number and head are the
// ones verified; none on any failure of the host.
std::optional<host::ChangeRequest> verified_change(const std::string& identity, const std::string& branch,
                                                   const verified::Boundary& record, const HostOpener& open_host) {
  auto slug = publish::remote_host_for_identity(identity);
  if (!slug.ok() || !open_host) return std::nullopt;
  auto host = open_host(*slug);
  if (!host.ok() || !*host) return std::nullopt;
  auto open = (*host)->find_open_change(branch, record.base);
  if (!open.ok()) return std::nullopt;
  for (auto& change : *open) {
    if (change.number == record.change && change.head == record.tip) return std::move(change);
  }
  return std::nullopt;
}

}  // namespace

Result<Resumption> resume_verified_publication(const registry::Registry& registry, const fs::path& repository,
                                               const std::string& branch,
                                               const std::optional<records::MergePolicy>& requested,
                                               const HostOpener& open_host) {
  const std::string repository_text = repository.string();
  if (!git::is_valid_utf8(repository_text)) return NotResumable{};
  auto resolved = registry::resolve_repository(registry, repository_text);
  if (!resolved.ok()) return NotResumable{};
  if (!git::is_acceptable_branch_name(branch)) return NotResumable{};
  const std::string identity = resolved->identity;

  verified::ReadRecord read = verified::read_record(identity, branch);
  if (std::holds_alternative<verified::NoRecord>(read)) return NotResumable{};
  if (auto* bad = std::get_if<verified::Unreadable>(&read))
    return abandon_resumption(identity, branch, "it cannot be read: " + bad->reason);
  verified::Boundary record = std::get<verified::Boundary>(std::move(read));

  auto loaded = policy::load_rules(registry);
  if (!loaded.ok()) return NotResumable{};
  trailers::TrailerKeys keys = loaded->rules.trailer_prefix ? trailers::TrailerKeys::from_prefix(*loaded->rules.trailer_prefix)
                                                            : trailers::TrailerKeys::defaults();
  policy::ResolvedPolicy resolved_policy = policy::policy_for_identity(loaded->rules, loaded->path, *resolved);
  if (requested && branch_locate::policy_rank(*requested) < branch_locate::policy_rank(resolved_policy.publication))
    return NotResumable{};
  const records::MergePolicy effective = requested.value_or(resolved_policy.publication);
  if (effective == records::MergePolicy::LocalDirect)
    return abandon_resumption(identity, branch, "this identity now publishes local-direct");

  auto default_base = git::default_branch_of_origin(fs::path(resolved->checkout));
  if (!default_base.ok()) return NotResumable{};
  const std::string hint =
      fmt::format("land it with `{}`", branch_locate::publish_branch_or_recover_command(true, branch, repository));
  auto location = branch_locate::choose_branch_copy(registry, *resolved, branch, *default_base, hint);
  if (!location.ok()) return NotResumable{};

  KORVEL_TRY_ASSIGN(branch_locate::PublicationLease lease,
                    publish::claim_publication_run_root(identity, branch, *location, *location));

  if (git::resolve_commit(*location, "refs/heads/" + branch) != std::optional<std::string>(record.tip))
    return abandon_resumption(identity, branch, "the branch has moved since it was verified");

  auto on_origin = git::branch_exists_on_origin(*location, record.base);
  if (!on_origin.ok() || on_origin->kind != git::OriginBranchProbe::Kind::Present ||
      on_origin->id != record.base_commit)
    return abandon_resumption(identity, branch, fmt::format("its base {} is not where it was verified against", record.base));

  auto hooks = git::repository_hooks_dir(*location);
  auto inputs = hooks.ok() ? verified::inputs_digest(*hooks, record.base, keys) : Result<std::string>(hooks.error());
  if (!inputs.ok() || *inputs != record.inputs)
    return abandon_resumption(identity, branch,
                              "what verified it \u2014 its hooks, the environment they were handed, or the rules \u2014 "
                              "has changed");

  const std::string tip_ref = "refs/heads/" + branch;
  auto marked = git::incomplete_commits_in_range(*location, record.base_commit, tip_ref, keys);
  if (!marked.ok() || !marked->empty()) return NotResumable{};
  auto foreign = git::incomplete_trailer_prefixes(*location, record.base_commit, tip_ref, keys.prefix);
  if (!foreign.ok() || !foreign->empty()) return NotResumable{};

  auto change = verified_change(identity, branch, record, open_host);
  if (!change)
    return abandon_resumption(identity, branch,
                              fmt::format("{} is no longer open from {} into {} at the commit it verified",
                                          record.change_url, branch, record.base));

  ResumablePublication out;
  out.repository = std::move(*resolved);
  out.policy = std::move(resolved_policy);
  out.merge_policy = effective;
  out.trailer_keys = std::move(keys);
  out.location = std::move(*location);
  out.lease = std::move(lease);
  out.record = std::move(record);
  out.change = std::move(*change);
  return Resumption(std::move(out));
}

}  // namespace korvel::publish
