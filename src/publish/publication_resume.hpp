#pragma once
// Whether a branch's earlier verified publication can be taken up at its checks: the record must
// be readable and match, the policy must still publish through change requests, the branch and
// its base must stand where they were verified, whatever verified it must be unchanged, and the
// change request must still be open on that very commit. A record that no longer holds is
// thrown away with one line saying why; every other doubt answers "not resumable" silently, so
// the ordinary road verifies from scratch and explains in its own words.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "policy/rules.hpp"
#include "publish/run_root_lease.hpp"
#include "records/config.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "trailers/trailers.hpp"
#include "verified/verified.hpp"

namespace korvel::publish {

// What a resumed publication carries on with; the lease on the location lives as long as it does.
struct ResumablePublication {
  registry::ResolvedRepository repository;
  policy::ResolvedPolicy policy;
  records::MergePolicy merge_policy = records::MergePolicy::ChangeOpen;  // never local-direct
  trailers::TrailerKeys trailer_keys;
  std::filesystem::path location;
  branch_locate::PublicationLease lease;
  verified::Boundary record;
  host::ChangeRequest change;
};

struct NotResumable {
  friend bool operator==(const NotResumable&, const NotResumable&) = default;
};

using Resumption = std::variant<NotResumable, ResumablePublication>;

// Opens the remote host of a repository slug "owner/name".
using HostOpener = std::function<Result<std::unique_ptr<host::RemoteHost>>(const std::string& slug)>;

// Only a failure to lease the branch's location is an error.
Result<Resumption> resume_verified_publication(const registry::Registry& registry,
                                               const std::filesystem::path& repository, const std::string& branch,
                                               const std::optional<records::MergePolicy>& requested,
                                               const HostOpener& open_host);

// Forgets the record and says on standard error why it is verified again.
NotResumable abandon_resumption(const std::string& identity, const std::string& branch, const std::string& reason);

}  // namespace korvel::publish
