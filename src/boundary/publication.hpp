#pragma once
// Checking a publication before it is pushed: every commit the destination lacks, with its
// messages, paths, added and removed lines, and the branch, title and body that go with it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "boundary/check.hpp"
#include "boundary/derive/terms.hpp"
#include "boundary/verdict.hpp"
#include "error/error.hpp"
#include "registry/visibility.hpp"

namespace korvel::boundary {

struct PublicationInput {
  std::filesystem::path repository;   // the repository to open
  std::string revision;               // what is published, e.g. "refs/heads/{branch}"
  std::optional<std::string> base;    // the destination's base; commits it reaches are not read
  std::optional<std::string> branch;  // surface branch
  std::optional<std::string> title;   // surface title
  std::optional<std::string> body;    // surface body
};

struct ScanResult {
  Findings findings;
  BoundaryVerdict verdict;
  BoundaryStats stats;
};

// Reads the repository in-process and never starts git. Never fails as a call: a failure is an
// unavailable verdict inside the result.
ScanResult scan_publication(const PublicationInput& publication, const TermScope& scope);

// Looks the destination up; only a public one is scanned. Pass, a refusal (gate failed) or an
// undecided check (invalid input), or the lookup's own error.
Result<void> check_publication(const registry::HostOpener& host, std::string_view destination,
                               const PublicationInput& publication, const TermScope& scope,
                               const registry::DeclaredVisibility& declared = rules_declared_visibility());

}  // namespace korvel::boundary
