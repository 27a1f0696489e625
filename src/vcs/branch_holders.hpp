#pragma once
// What still holds a branch on this host: a live session, a command in the session's run root,
// or a running publication that left a record beside the lease of its run root. Publication
// records are written by publishing; this side only reads them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "workspace/session_record.hpp"

namespace korvel::vcs {

struct PublicationRecord {
  std::string identity;
  std::string branch;
  std::string run_root;
  std::string worktree;
  friend bool operator==(const PublicationRecord&, const PublicationRecord&) = default;
};

// The record's JSON text; refuses a missing or repeated member and anything after the document.
Result<PublicationRecord> parse_publication_record(std::string_view text);

enum class HoldKind { OwnerRunning, RunRootOccupied, PublicationRunning };
std::string_view hold_kind_word(HoldKind kind);
// Why a hold of this kind holds the branch, as the report words it.
std::string_view hold_reason(HoldKind kind);

struct BranchHold {
  HoldKind kind = HoldKind::OwnerRunning;
  std::optional<std::string> session;
  std::filesystem::path worktree;
  friend bool operator==(const BranchHold&, const BranchHold&) = default;
};

// {home}/publishing/{sha256 of "{identity}\n{branch}"}.
Result<std::filesystem::path> publication_dir(std::string_view identity, std::string_view branch);
// The ".json" files of the directory (names beginning with "." left out), in path order; an
// absent directory lists nothing.
Result<std::vector<std::filesystem::path>> list_publication_records(const std::filesystem::path& directory);
// Open sessions first (in list order), then the publication records; the first hold found wins.
Result<std::optional<BranchHold>> find_branch_holder(std::string_view identity, std::string_view branch,
                                                     const std::vector<workspace::Record>& records);

}  // namespace korvel::vcs
