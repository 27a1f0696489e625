#pragma once
// Checking a publication before it is pushed: every commit the destination lacks, with its
// messages, paths, added and removed lines, and the branch, title and body that go with it.

#include <git2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "boundary/check.hpp"
#include "boundary/derive/terms.hpp"
#include "boundary/verdict.hpp"
#include "error/error.hpp"
#include "registry/visibility.hpp"

namespace korvel::boundary {

struct PublicationInput {
  std::filesystem::path repository;   // the repository to open
  std::string revision;               // what is published, e.g. "refs/heads/{branch}"
  std::optional<std::string> base{};    // the destination's base; commits it reaches are not read
  std::optional<std::string> branch{};  // surface branch
  std::optional<std::string> title{};   // surface title
  std::optional<std::string> body{};    // surface body
};

struct ScanResult {
  Findings findings;
  BoundaryVerdict verdict;
  BoundaryStats stats;
};

// One difference between a commit's tree and one parent's tree.
struct ChangeRecord {
  std::string added, removed;           // the added and removed text, possibly empty
  std::optional<std::string> old_path;  // as text, every "\" turned into "/"
  std::optional<std::string> new_path;
  bool path_is_new = false;      // added, renamed or copied
  bool path_is_deleted = false;  // deleted
  // The old path as the tree stores it, for looking it up in the destination's base: on this
  // platform a "\" is an ordinary file-name character, so the display form cannot be used.
  std::optional<std::string> old_tree_path;
  // A side whose content is not text this scan can read: its terms cannot be ruled out, so the
  // record can only refuse (from what is legible of it) or leave the check undecided. The old
  // side keeps its blob id, since a base that carries that very blob shows nothing new.
  bool new_unchecked = false;
  std::optional<git_oid> old_unchecked;
};

// A reading failure: the text recorded privately as the unavailable entry's detail.
struct ReadFailure {
  std::string text;
};

struct BlobFree {
  void operator()(git_blob* b) const noexcept { git_blob_free(b); }
};
using BlobPtr = std::unique_ptr<git_blob, BlobFree>;
// The blob, none when it is skipped (null id, missing), or a failure.
using BlobRead = std::variant<BlobPtr, std::monostate, ReadFailure>;

// Reads the repository in-process and never starts git. Never fails as a call: a failure is an
// unavailable verdict inside the result.
ScanResult scan_publication(const PublicationInput& publication, const TermScope& scope);

std::variant<ChangeRecord, ReadFailure> read_change(git_repository* repo, const git_diff_delta& delta);
BlobRead read_blob_text(git_repository* repo, const git_oid& id);

// Content as searchable UTF-8: as it is when it is UTF-8 without a zero byte, decoded when it is
// UTF-16 with a byte order mark, otherwise what is legible of it (replacement characters for the
// rest) with `legible` false.
struct ContentText {
  std::string_view text;  // into the content or into the storage
  bool legible = true;
};
ContentText content_text(std::string_view bytes, std::string& storage);

// Lines of a text; a line ends at "\n".
struct LineIterator {
  std::string_view rest;
  bool done = false;
};
// The next line without its "\n" and without any trailing carriage returns; none at the end (a
// final "\n" is not followed by an empty line).
std::optional<std::string> next_trimmed_line(LineIterator& lines);

// Looks the destination up; only a public one is scanned. Pass, a refusal (gate failed) or an
// undecided check (invalid input), or the lookup's own error.
Result<void> check_publication(const registry::HostOpener& host, std::string_view destination,
                               const PublicationInput& publication, const TermScope& scope,
                               const registry::DeclaredVisibility& declared = rules_declared_visibility());

}  // namespace korvel::boundary
