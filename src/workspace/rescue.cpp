#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "workspace/session_store.hpp"
#include "workspace/slot_return.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string detached_branch_name(const std::string& branch, const std::string& commit) {
  return fmt::format("{}-detached-{}", branch, commit.substr(0, 12));
}

std::string stash_branch_name(const std::string& branch, const std::string& commit) {
  return fmt::format("{}-stash-{}", branch, commit.substr(0, 12));
}

Result<std::optional<UniqueWork>> holds_unique_work(const Record& record, const std::string& revision) {
  KORVEL_TRY_ASSIGN(std::uint64_t count, git::count_unpushed(record.clone, revision, git::branch_ref(record.branch)));
  if (count == 0) return std::optional<UniqueWork>{};
  auto commit = git::resolve_commit(record.clone, revision);
  // What cannot be resolved or asked about counts as work the execution checkout lacks.
  bool needs = !commit || !git::is_covered_by_refs(record.execution_checkout, *commit);
  return std::optional<UniqueWork>(UniqueWork{count, needs});
}

Result<std::vector<RescuedBranch>> rescue_stray_branches(const Record& record) {
  std::vector<RescuedBranch> rescued;
  std::vector<std::string> listed;
  if (leads_to_directory(record.worktree)) {
    KORVEL_TRY_ASSIGN(std::string on, git::current_branch(record.worktree));
    if (on == "HEAD") {
      KORVEL_TRY_ASSIGN(std::string commit, git::head_commit(record.worktree));
      KORVEL_TRY_ASSIGN(auto work, holds_unique_work(record, commit));
      if (work && work->needs_carrying) {
        std::string name = detached_branch_name(record.branch, commit);
        KORVEL_TRY(git::update_ref(record.clone, "refs/heads/" + name, commit));
        rescued.push_back({name, work->commits, false});
        listed.push_back(name);
      }
    }
  }
  // Stashed work lives in the clone's refs/stash, which no branch listing shows and the next
  // session in the slot (or whoever clears the run clone) may drop.
  for (const std::string& commit : git::stash_entries(record.clone)) {
    std::string name = stash_branch_name(record.branch, commit);
    if (contains(listed, name)) continue;
    KORVEL_TRY_ASSIGN(auto work, holds_unique_work(record, commit));
    if (work && work->needs_carrying) {
      KORVEL_TRY(git::update_ref(record.clone, "refs/heads/" + name, commit));
      rescued.push_back({name, work->commits, false});
      listed.push_back(name);
    }
  }
  std::vector<std::string> others;
  if (record.slot) {
    KORVEL_TRY_ASSIGN(auto records, list_session_records());
    for (const auto& r : records) {
      if (r.identity == record.identity && r.token != record.token && r.state == SessionState::Closed) {
        others.push_back(r.branch);
      }
    }
  }
  KORVEL_TRY_ASSIGN(auto names, git::local_branch_names(record.clone));
  for (const auto& name : names) {
    if (name == record.branch || contains(listed, name) || contains(others, name)) continue;
    KORVEL_TRY_ASSIGN(auto work, holds_unique_work(record, "refs/heads/" + name));
    if (work && work->needs_carrying) {
      rescued.push_back({name, work->commits, false});
      listed.push_back(name);
    }
  }
  for (auto& entry : rescued) {
    auto fetched = git::fetch_branch_from_path(record.execution_checkout, record.clone, entry.branch);
    entry.carried = fetched.ok() && *fetched;
  }
  return rescued;
}

Error unreachable_work_refusal(const Record& record, const std::vector<RescuedBranch>& rescued) {
  std::uint64_t total = 0;
  std::vector<std::string> names, not_taken;
  for (const auto& r : rescued) {
    total += r.commits;
    names.push_back(r.branch);
    if (!r.carried) not_taken.push_back(r.branch);
  }
  std::string count = total == 1 ? std::string("1 commit") : fmt::format("{} commits", total);
  std::string exec = git::path_text(record.execution_checkout);
  std::string clone = git::path_text(record.clone);
  std::string text = fmt::format(
      "session {} was not closed: its worktree {} holds work its branch {} does not carry \u2014 {} on {} \u2014 and "
      "removing the worktree is what would have made it unreachable.",
      text::quoted(record.token), git::path_text(record.worktree), text::quoted(record.branch), count,
      text::list_at_most_ten(names));
  if (not_taken.empty()) {
    text += fmt::format(" All of it has been copied into {}.", exec);
  } else {
    const std::string& first = not_taken.front();
    // A name the import refuses (one that reads as an option) is fetched by its full ref instead.
    std::string import =
        git::is_acceptable_branch_name(first)
            ? shell_words::command_line({"korvel", "import", first, "--repo", exec, "--from", clone})
            : shell_words::command_line(
                  {"git", "-C", exec, "fetch", clone, "refs/heads/" + first + ":refs/heads/preserved/" + first});
    text += fmt::format(
        " {} would not take {}, which is still only in {}; put it there under a name that checkout will accept with "
        "`{}`.",
        exec, text::list_at_most_ten(not_taken), clone, import);
  }
  text += fmt::format(
      " See what is preserved and the verb that lands each branch with `{} {}`, then re-run `{}`, which releases the "
      "worktree once the work is reachable outside it",
      shell_words::quote("korvel"), shell_words::quote("recoverable"),
      shell_words::command_line({"korvel", "session", "close", record.token}));
  return Error::InvalidInput(std::move(text));
}

}  // namespace korvel::workspace
