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

#include "boundary/boundary_check.hpp"
#include "boundary/derive/terms.hpp"
#include "boundary/verdict.hpp"
#include "error/error.hpp"
#include "native_objects/loose.hpp"
#include "registry/visibility.hpp"

namespace korvel::boundary {

struct RecordedPublic;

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

// A reading failure: the text recorded privately as the unavailable entry's detail.
struct ReadFailure {
  std::string text;
};

struct BlobFree {
  void operator()(git_blob* b) const noexcept { git_blob_free(b); }
};
using BlobPtr = std::unique_ptr<git_blob, BlobFree>;

// A blob's content: read straight from its file when it is loose (no compressed copy is held
// beside it), else the library's blob.
struct BlobContent {
  native_objects::LooseBlob loose;
  BlobPtr blob;
  std::string_view bytes() const;
};
// The blob, none when it is skipped (null id, missing), or a failure.
using BlobRead = std::variant<BlobContent, std::monostate, ReadFailure>;

// One side of a changed file: its blob, held rather than copied, and whether it is text.
struct ContentSide {
  std::optional<BlobContent> content;  // none when the side has no content to read
  std::string storage;                 // the text decoded from UTF-16 with a byte order mark
  std::optional<std::string> reading;  // how that text was read
  bool is_text = false;
  bool decoded = false;  // the text is the storage
  bool missing = false;  // it names a blob the object stores do not hold, which git may still send
  std::string_view bytes() const { return content ? content->bytes() : std::string_view(); }
  // The text as searched, when is_text.
  std::string_view text() const { return decoded ? std::string_view(storage) : bytes(); }
};

// One difference between a commit's tree and one parent's tree, with the content of its sides:
// what it adds and removes is searched from them rather than copied out.
struct ChangeRecord {
  git_delta_t status = GIT_DELTA_UNMODIFIED;
  std::optional<std::string> old_path;  // as text, every "\" turned into "/"
  std::optional<std::string> new_path;
  bool path_is_new = false;      // added, renamed or copied
  bool path_is_deleted = false;  // deleted
  // The old path as the tree stores it, for looking it up in the destination's base: on this
  // platform a "\" is an ordinary file-name character, so the display form cannot be used.
  std::optional<std::string> old_tree_path;
  ContentSide old_side, new_side;
};

// Reads the repository in-process and never starts git. Never fails as a call: a failure is an
// unavailable verdict inside the result.
// `recheck`: how the registry's recorded "public" is taken (as it stands when none).
ScanResult scan_publication(const PublicationInput& publication, const TermScope& scope,
                            const RecordedPublic* recheck = nullptr);

// The destination's base as the origin holds it now, in place of the reference a caller read it
// from (a remote-tracking reference may have been set by hand, or left behind by a fetch that no
// longer covers the branch): the branch `base` names (refs/remotes/origin/B, refs/heads/B or
// origin/B) is asked of the origin, and the commit it has there fetched when the repository lacks
// it. The answer is that commit, or none when the origin holds no such branch. A base that names
// no branch, or an origin that cannot be asked, is a failure: what the destination holds is then
// not known. A repository without an origin keeps its base: nothing leaves it.
std::variant<std::optional<std::string>, ReadFailure> base_as_origin_holds(const std::filesystem::path& repository,
                                                                          const std::string& base);
// scan_publication against the base as the origin holds it now; undecided ("history") when that
// cannot be had.
ScanResult scan_against_origin(const PublicationInput& publication, const TermScope& scope,
                               const RecordedPublic* recheck = nullptr);

// `objects`: the repository's object directories (native_objects::object_directories).
std::variant<ChangeRecord, ReadFailure> read_change(git_repository* repo, const std::vector<std::filesystem::path>& objects,
                                                    const git_diff_delta& delta);
BlobRead read_blob_text(git_repository* repo, const std::vector<std::filesystem::path>& objects, const git_oid& id);

// Lines of a text; a line ends at "\n".
struct LineIterator {
  std::string_view rest;
  bool done = false;
};
// The next line without its "\n" and without any trailing carriage returns; none at the end (a
// final "\n" is not followed by an empty line).
std::optional<std::string> next_trimmed_line(LineIterator& lines);

// The URLs git pushes a repository's origin to, as far as the check needs them.
struct PushTarget {
  bool local = true;  // every one is on this machine (and without an origin nothing is pushed)
};

// Refuses when any URL git would push the origin of `repository` to (every remote.origin.url or
// pushurl, after git's url.* rewriting) names another repository than `destination`: the
// destination is what the check judges, so it must be every place the push goes.
Result<PushTarget> refuse_push_elsewhere(const std::filesystem::path& repository,
                                         const registry::IdentityKey& destination);

// Looks the destination up; only a public one is scanned. Pass, a refusal (gate failed) or an
// undecided check (invalid input), or the lookup's own error.
Result<void> check_publication(const registry::HostOpener& host, std::string_view destination,
                               const PublicationInput& publication, const TermScope& scope,
                               const registry::DeclaredVisibility& declared = rules_declared_visibility());

}  // namespace korvel::boundary
