#pragma once
// Whether a branch's base should be merged into it before publication, and why.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace korvel::merge_path {

enum class BaseMerge { Always, OnConflict };
enum class HostUpToDate { NotRequired, Required, NoHost };

// Asks the remote host of an identity whether `base_branch` requires up-to-date branches.
// NoHost when the identity names no remote host; an error when the host cannot be asked.
using HostQuestion = std::function<Result<HostUpToDate>(const std::string& identity, const std::string& base_branch)>;

struct BaseMergeRequest {
  std::filesystem::path checkout;
  std::string base;
  std::string base_branch;
  std::string branch;
  std::string identity;
  HostQuestion hosts;
};

struct BaseMergeDecision {
  enum class Decision { Merged, Skipped } decision = Decision::Skipped;
  std::string because;
};

Result<BaseMergeDecision> decide_base_merge(BaseMerge policy, const BaseMergeRequest& request);
Result<HostUpToDate> host_requires_up_to_date(const BaseMergeRequest& request);
std::vector<std::pair<std::string, std::string>> comparison_env(const std::string& base);

}  // namespace korvel::merge_path
