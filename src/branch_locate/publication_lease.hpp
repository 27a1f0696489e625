#pragma once
// The lease a publication holds on the run root it works in outside any session: the shared
// lock that marks the run root in use, and the lease file that tells later readers which run
// root and worktree the publication used. Publishing takes it; the read-out holds it.

#include <filesystem>
#include <optional>

#include "locks/locks.hpp"

namespace korvel::branch_locate {

struct PublicationLease {
  std::filesystem::path file;         // {publication directory}/{sha256 of the lock name}.json
  std::optional<locks::LockGuard> lock;  // released when the lease is dropped; the file stays
};

}  // namespace korvel::branch_locate
