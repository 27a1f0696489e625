/*
 * Finds out who currently holds a branch of a repository identity, if anyone. find_branch_holder()
 * asks the session records first and the publication records on disk last, returning the first
 * hold it meets. For publications the path runs from publication_dir() through the listing and the
 * parser to a lock test, so a record on disk counts as a hold only while its lock is held. A
 * record that cannot be read or makes no sense is reported as an error, not taken as a free
 * branch.
 */
#include "vcs/branch_holders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "git/runner.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "locks/locks.hpp"
#include "records/json.hpp"
#include "platform/read_file.hpp"
#include "workspace/liveness.hpp"

namespace korvel::vcs {

namespace fs = std::filesystem;

std::string_view hold_kind_word(HoldKind kind) {
  switch (kind) {
    case HoldKind::OwnerRunning: return "owner-running";
    case HoldKind::RunRootOccupied: return "run-root-occupied";
    case HoldKind::PublicationRunning: return "publication-running";
  }
  return "owner-running";
}

// Requires the four string fields exactly once each; other members are ignored. The arrays below
// run in parallel, so a new field needs an entry in each one and a larger bound in both loops.
Result<PublicationRecord> parse_publication_record(std::string_view text) {
  records::ParseOptions options;
  // The duplicate check below can only fire if repeated members reach the loop instead of being
  // merged by the parser.
  options.keep_duplicates = true;
  auto parsed = records::parse_json(text, options);
  if (!parsed) return records::json_error_text(parsed.error());
  const records::Value& doc = *parsed;
  if (!doc.is_object()) return Error::InvalidInput("invalid type: expected a publication record object");
  PublicationRecord record;
  std::string* fields[] = {&record.identity, &record.branch, &record.run_root, &record.worktree};
  const char* names[] = {"identity", "branch", "run_root", "worktree"};
  bool seen[4] = {false, false, false, false};
  for (const auto& member : doc.as_object()) {
    for (int i = 0; i < 4; ++i) {
      if (member.key != names[i]) continue;
      if (seen[i]) return Error::InvalidInput(fmt::format("duplicate field `{}`", names[i]));
      if (!member.value.is_string())
        return Error::InvalidInput(fmt::format("invalid type for `{}`: expected a string", names[i]));
      seen[i] = true;
      *fields[i] = std::string(member.value.as_string());
    }
  }
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) return Error::InvalidInput(fmt::format("missing field `{}`", names[i]));
  return record;
}

// Only computes the path and creates nothing. Hashing gives one fixed-length name whatever
// characters the branch holds, such as "/". The line break keeps the parts apart: "ab" with "c"
// and "a" with "bc" would otherwise share a key.
Result<fs::path> publication_dir(std::string_view identity, std::string_view branch) {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  std::string key;
  key.append(identity).append("\n").append(branch);
  return home / "publishing" / ids::sha256_hex(key);
}

Result<std::vector<fs::path>> list_publication_records(const fs::path& directory) {
  std::vector<fs::path> kept;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // A directory that does not exist means no publications, so this comes before the general error
  // test.
  if (ec == std::errc::no_such_file_or_directory) return kept;
  auto refuse = [&](const std::error_code& e) {
    return Error::InvalidInput(
        fmt::format("cannot list the publications in {}: {}", git::path_text(directory), e.message()));
  };
  if (ec) return refuse(ec);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return refuse(ec);
    fs::path name = it->path().filename();
    std::string text = name.string();
    if (text.empty() || text.front() == '.') continue;
    if (name.extension() != ".json" || name.stem().empty()) continue;
    kept.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so without
  // this test a partial listing would pass as complete.
  if (ec) return refuse(ec);
  // Directory order is unspecified; sorting makes the first hold or error found the same from run
  // to run.
  std::sort(kept.begin(), kept.end());
  return kept;
}

namespace {

// Component-wise prefix: the workspace sits inside the run root (the run root itself counts).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto a = inner.lexically_normal();
  auto b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  return true;
}

Result<std::optional<BranchHold>> publication_holder(std::string_view identity, std::string_view branch) {
  KORVEL_TRY_ASSIGN(fs::path dir, publication_dir(identity, branch));
  KORVEL_TRY_ASSIGN(auto paths, list_publication_records(dir));
  for (const auto& path : paths) {
    platform::FileRead text = platform::read_file(path, platform::file_kinds::kStateRecord);
    if (!text.ok()) {
      if (text.absent()) continue;  // removed after the listing
      return Error::InvalidInput(
          fmt::format("cannot read the publication record at {}: {}", git::path_text(path), text.reason()));
    }
    auto record = parse_publication_record(text.text);
    if (!record.ok())
      return Error::InvalidInput(
          fmt::format("cannot read the publication record at {}: {}", git::path_text(path), record.error().message()));
    // The directory name is only a hash of the pair, so the record's own fields decide whether it
    // concerns this branch.
    if (record->identity != identity || record->branch != branch) continue;
    fs::path run_root(record->run_root), worktree(record->worktree);
    const char* reason = nullptr;
    // Both paths must be absolute before the containment test, which compares them from the root
    // on.
    if (!run_root.is_absolute()) reason = "its run root is not an absolute path";
    else if (!worktree.is_absolute()) reason = "its workspace is not an absolute path";
    else if (!lies_inside(worktree, run_root)) reason = "its workspace is not inside its run root";
    if (reason)
      return Error::InvalidInput(fmt::format(
          "the publication record at {} is not one korvel wrote: {} (run root {}, workspace {}). Remove it; a "
          "publication that is running rewrites nothing there, and one that is not is what it would have reported",
          git::path_text(path), reason, record->run_root, record->worktree));
    // The lock name uses the run root exactly as recorded, without normalising it. A record whose
    // lock is free holds nothing, and the search goes on to the next one.
    KORVEL_TRY_ASSIGN(bool held, locks::is_held("publication:" + record->run_root));
    if (held) return std::optional<BranchHold>(BranchHold{HoldKind::PublicationRunning, std::nullopt, worktree});
  }
  return std::optional<BranchHold>{};
}

}  // namespace

// Expects records to be the sessions to consider; those that are not open or belong to another
// identity or branch are passed over. The result is empty when neither a session nor a publication
// holds the branch.
Result<std::optional<BranchHold>> find_branch_holder(std::string_view identity, std::string_view branch,
                                                     const std::vector<workspace::Record>& records) {
  for (const auto& r : records) {
    if (r.state != workspace::SessionState::Open || r.identity != identity || r.branch != branch) continue;
    // An absent or zero start time cannot identify the owner, so such a record is judged by its
    // lock alone.
    if (r.owner_started && *r.owner_started != 0) {
      auto started = workspace::process_start_time(r.owner_pid);
      // Process ids are reused, so a live process with this id counts as the owner only if its
      // start time matches the recorded one.
      if (started && *started == *r.owner_started)
        return std::optional<BranchHold>(BranchHold{HoldKind::OwnerRunning, r.token, r.worktree});
    }
    // Also asked when the owner is gone, because the run root can still be occupied after that.
    KORVEL_TRY_ASSIGN(bool occupied, locks::is_held("run:" + r.run_root.string()));
    if (occupied) return std::optional<BranchHold>(BranchHold{HoldKind::RunRootOccupied, r.token, r.worktree});
  }
  return publication_holder(identity, branch);
}

}  // namespace korvel::vcs
