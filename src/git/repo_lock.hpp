#pragma once
// An exclusive whole-file lock on a file in a repository's common directory, waited for at most
// KORVEL_LOCK_TIMEOUT_SECONDS (default 900). Released (unlock, then close) by the guard.

#include <filesystem>

#include "error/error.hpp"

namespace korvel::git {

class RepoLock {
 public:
  static Result<RepoLock> acquire(const std::filesystem::path& file);
  RepoLock(RepoLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RepoLock& operator=(RepoLock&&) = delete;
  RepoLock(const RepoLock&) = delete;
  ~RepoLock();

 private:
  explicit RepoLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvel::git
