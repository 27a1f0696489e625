#include "pool/listing.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "git/refs.hpp"
#include "platform/system.hpp"
#include "text/text.hpp"
#include "workspace/session_store.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/worktree_work.hpp"

namespace fs = std::filesystem;

namespace korvel::pool {

std::optional<std::uint32_t> slot_number_of(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

Result<PoolListing> list_slots(std::string_view identity, const fs::path& pool_dir) {
  PoolListing listing;
  listing.directory = pool_dir;
  KORVEL_TRY_ASSIGN(auto records, workspace::list_session_records());
  for (auto& record : records)
    if (record.identity == identity && record.state == workspace::SessionState::Open)
      listing.sessions.push_back(std::move(record));

  constexpr std::string_view kRead = "read the pool at";
  std::error_code ec;
  fs::directory_iterator it(pool_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return listing;
    return error::io_error(kRead, pool_dir.string(), ec);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (!records::valid_utf8(name)) continue;
    auto number = slot_number_of(name);
    if (!number) continue;
    // The entry's own type: a link to a directory is not a slot.
    auto type = platform::entry_type(entry);
    if (type.error != 0 || type.kind != platform::EntryKind::Directory) continue;
    listing.slots.push_back(ListedSlot{entry, *number, inspect_slot(entry, *number, identity, listing.sessions)});
  }
  if (ec) return error::io_error(kRead, pool_dir.string(), ec);
  std::stable_sort(listing.slots.begin(), listing.slots.end(),
                   [](const ListedSlot& a, const ListedSlot& b) { return a.number < b.number; });
  return listing;
}

namespace {

// A clone that exists but cannot be asked keeps the slot, beyond the branches a clone retains.
std::optional<std::string> unanswered_clone(const fs::path& clone) {
  auto type = platform::entry_type(clone);
  if (type.error == ENOENT) return std::nullopt;
  if (type.error != 0)
    return fmt::format("its clone at {} cannot be looked at ({}), and a clone nobody could ask may hold work",
                       clone.string(), error::os_error_text(type.error));
  if (git::is_work_tree(clone)) return std::nullopt;
  return fmt::format("its clone at {} is there but does not answer as a repository, and a clone nobody could ask may "
                     "hold work",
                     clone.string());
}

}  // namespace

std::string slot_work_text(const workspace::LeftoverWork& work, const fs::path& slot_dir, const fs::path& lender) {
  return workspace::place_work_text(
      work, {slot_dir / "clone", fmt::format("its lender {} would not take", lender.string()),
             ", and removing the slot is what would make {} unreachable"});
}

std::optional<std::string> slot_keep_reason(const ListedSlot& slot, const fs::path& default_lender) {
  const SlotCondition& condition = slot.inspection.condition;
  if (const auto* held = std::get_if<SlotInUse>(&condition))
    return fmt::format("session {} is working in it", held->token);
  if (const auto* claim = std::get_if<SlotMaintaining>(&condition))
    return fmt::format("a maintenance run (pid {}) has claimed it since {}", claim->pid, claim->since);

  const fs::path& lender = slot.inspection.record ? slot.inspection.record->execution_checkout : default_lender;
  const fs::path clone = slot.directory / "clone";
  // A missing clone holds nothing; one that is there but does not answer keeps the slot.
  if (platform::entry_type(clone).error == ENOENT) return std::nullopt;
  if (auto reason = unanswered_clone(clone)) return reason;

  auto branches = git::local_branch_names(clone);
  if (!branches)
    return "its clone could not be asked what it retains, and a count nobody got is not a count of none: " +
           branches.error().fmt();
  std::vector<std::string> retained;
  for (const std::string& branch : *branches) {
    auto commit = git::resolve_commit(clone, "refs/heads/" + branch);
    if (!commit || !git::is_covered_by_refs(lender, *commit)) retained.push_back(branch);
  }
  if (!retained.empty()) {
    const bool one = retained.size() == 1;
    return fmt::format(
        "its clone retains {} — {} its lender {} would not take, and removing the slot is what would make {} "
        "unreachable",
        text::list_at_most_ten(retained), one ? "a branch" : "branches", lender.string(), one ? "it" : "them");
  }
  // A worktree directory the clone cannot answer for may still hold a session's files.
  const fs::path worktree = slot.directory / "worktree";
  if (auto why = workspace::foreign_worktree(clone, worktree)) return *why + ", and what it holds goes with the slot";
  // A repository put beside the clone and the worktree (or anywhere below them the clone does not
  // answer for) goes with the slot.
  if (auto work = workspace::repositories_work(slot.directory, {clone, worktree}))
    return slot_work_text(*work, slot.directory, lender);
  if (!git::is_work_tree(worktree))
    if (auto reason = workspace::worktree_keep_reason(worktree, lender)) return reason;
  // Everything else the clone holds: its worktrees' edits and operations, its stash, and the
  // commits of every HEAD and ref (tags, notes, korvel's own refs) that neither the origin nor
  // the lender carries. Ignored files are the slot's warm build state and stay with it.
  workspace::CloneScope scope;
  scope.branches_judged_elsewhere = true;
  scope.lender_vouches = true;
  scope.ignored_files_count = false;
  if (auto work = workspace::clone_leftover_work(clone, scope)) return slot_work_text(*work, slot.directory, lender);
  return std::nullopt;
}

std::vector<ListedSlot> surplus_slots(const std::vector<ListedSlot>& slots, std::uint32_t pool_size,
                                      const fs::path& default_lender) {
  const std::uint64_t count = std::min<std::uint64_t>(slots.size(), std::numeric_limits<std::uint32_t>::max());
  std::uint64_t wanted = count > pool_size ? count - pool_size : 0;
  std::vector<ListedSlot> chosen;
  for (auto it = slots.rbegin(); it != slots.rend() && wanted > 0; ++it) {
    const SlotCondition& c = it->inspection.condition;
    if (!is_idle(c) && !is_broken(c)) continue;
    if (slot_keep_reason(*it, default_lender)) continue;
    chosen.push_back(*it);
    --wanted;
  }
  return chosen;
}

}  // namespace korvel::pool
