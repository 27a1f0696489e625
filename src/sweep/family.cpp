#include "sweep/family.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/refs.hpp"
#include "git/unreachable.hpp"
#include "registry/repository_resolve.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/probes.hpp"
#include "workspaces/workspace_settings.hpp"

namespace fs = std::filesystem;

namespace korvel::sweep {

namespace {

bool is_hex_run(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

struct Candidate {
  fs::path path;
  std::vector<std::string> branches;
  fs::file_time_type written;
  locks::LockGuard lease;
};

// Where the clone came from: the registered checkout of its origin, when one resolves.
std::optional<fs::path> registered_checkout(const fs::path& clone, const SweepContext& context) {
  auto url = git::origin_url(clone);
  if (!url) return std::nullopt;
  auto resolved = registry::resolve_repository(context.registry, *url);
  if (!resolved) return std::nullopt;
  return fs::path(resolved->checkout);
}

// What the workspaces file of the clone's identity gives up in a worktree; nothing when it
// cannot be read, so that every ignored file counts.
std::vector<std::string> given_up_paths(const fs::path& clone, const SweepContext& context) {
  auto url = git::origin_url(clone);
  if (!url) return {};
  auto resolved = registry::resolve_repository(context.registry, *url);
  if (!resolved) return {};
  auto settings = workspaces::load_settings(*resolved);
  if (!settings) return {};
  return settings->delete_entries;
}

// The branches whose tip the checkout cannot reach; all of them when the tip cannot be read.
std::vector<std::string> branches_not_carried(const fs::path& clone, const fs::path& checkout,
                                              const std::vector<std::string>& branches) {
  std::vector<std::string> missing;
  for (const auto& b : branches) {
    auto tip = git::resolve_commit(clone, "refs/heads/" + b);
    if (tip && git::count_unreachable(checkout, *tip)) continue;
    missing.push_back(b);
  }
  return missing;
}

}  // namespace

namespace {

bool suffix_first(std::string_view rest) {
  for (int i = 0; i < 3; ++i) {
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || !is_hex_run(rest.substr(0, dash))) return false;
    rest.remove_prefix(dash + 1);
  }
  return !rest.empty();
}

bool suffix_last(std::string_view rest) {
  for (int i = 0; i < 3; ++i) {
    auto dash = rest.rfind('-');
    if (dash == std::string_view::npos || !is_hex_run(rest.substr(dash + 1))) return false;
    rest.remove_suffix(rest.size() - dash);
  }
  return !rest.empty();
}

}  // namespace

bool is_run_root_name(const fs::path& path) {
  std::string name = path.filename().string();
  return suffix_first(name) || suffix_last(name);
}

bool has_gate_log(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().string();
    if (n.size() != 13 || n.rfind("gate-", 0) != 0 || n.substr(9) != ".log") continue;
    std::string digits = n.substr(5, 4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits == "0000")
      continue;
    auto st = fs::symlink_status(it->path(), ec);
    if (!ec && fs::is_regular_file(st)) return true;
  }
  return false;
}

std::uint64_t tree_size(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return 0;
  if (fs::is_symlink(st)) return path.string().size();
  if (!fs::is_directory(st)) {
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }
  std::uint64_t sum = 0;
  fs::directory_iterator it(path, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    sum += tree_size(it->path());
  }
  return sum;
}

std::optional<std::string> clone_state_unsettled(const fs::path& clone, const std::vector<std::string>& given_up) {
  // No fetch: the examination of the same clone fetched the origin just before.
  if (auto why = workspace::clone_keep_reason(clone, workspace::CloneScope{{}, true, given_up, false})) return why;
  // Nor may a repository elsewhere in the run root hold commits no origin holds.
  if (auto work = workspace::repositories_work(clone.parent_path(), {clone}))
    return workspace::leftover_work_text(*work);
  return std::nullopt;
}

bool clone_state_settled(const fs::path& clone, const std::vector<std::string>& given_up) {
  return !clone_state_unsettled(clone, given_up);
}

// A released run root was judged when it was released; what was put there since (a repository
// beside the clone, a mount, edits or refs in the clone) is looked at before it goes.
std::optional<std::string> released_root_work(const fs::path& run_root) {
  const fs::path clone = run_root / "clone";
  // What the release took out of the run root to delete was judged then.
  std::vector<fs::path> skip{clone};
  std::error_code ec;
  for (fs::directory_iterator it(run_root, ec), end; !ec && it != end; it.increment(ec))
    if (workspace::is_removed_place(it->path())) skip.push_back(it->path());
  if (auto work = workspace::repositories_work(run_root, skip)) return workspace::leftover_work_text(*work);
  if (!git::is_work_tree(clone)) {
    if (auto stop = workspace::place_repositories(clone, {}, true).stop) return workspace::leftover_work_text(*stop);
    return std::nullopt;
  }
  workspace::CloneScope scope;
  scope.branches_judged_elsewhere = true;
  scope.fetch = false;
  scope.reflogs_count = false;
  scope.lender_vouches = true;
  scope.ignored_files_count = false;
  if (auto work = workspace::clone_leftover_work(clone, scope)) return workspace::leftover_work_text(*work);
  return std::nullopt;
}

// A run root is taken out of its family whole before it is deleted: one whose deletion was cut
// short (killed, or stopped part way) is never judged again as half a run root, and the next
// sweep finishes deleting it.
Result<void> remove_workspace(SweepReport& report, const fs::path& run_root, locks::LockGuard lease) {
  std::uint64_t bytes = tree_size(run_root);
  if (!report.dry_run) {
    auto failure = workspace::remove_place(run_root);
    lease.release();
    if (failure)
      return error::io_error_owned(failure->left.value_or(run_root).string(), "remove the reclaimable workspace at",
                                   failure->reason);
  }
  report.reclaimed.push_back(ReclaimedWorkspace{{}, run_root, bytes});
  lease.release();
  return ok();
}

Result<void> read_family(SweepReport& report, std::string_view family, const cli::MinAge& floor,
                         const SweepContext& context) {
  fs::path dir = report.root / std::string(family);
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      report.examined.push_back(ExaminedFamily{std::nullopt, dir, {}, std::string(family)});
      return ok();
    }
    report.not_examined.push_back(UnexaminedFamily{
        dir, "cannot read this family of run roots: " + ec.message(),
        "an operator who can list " + dir.string() + ": this verb examines the family once its listing answers",
        std::string(family)});
    return ok();
  }
  std::vector<fs::path> paths;
  std::vector<std::string> unreadable;
  for (; it != end; it.increment(ec)) {
    if (ec) {
      unreadable.push_back(ec.message());
      break;
    }
    // A probe a killed sweep left is its own scratch, nobody's workspace.
    if (workspace::finish_left_probe(it->path(), report.dry_run)) continue;
    paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::sort(unreadable.begin(), unreadable.end());
  report.examined.push_back(ExaminedFamily{paths.size(), dir, unreadable, std::string(family)});

  auto keep = [&](const fs::path& p, workspace::RetentionReason why) { report.retained.push_back({p, std::move(why)}); };
  std::vector<Candidate> candidates;
  const auto floor_ns = std::chrono::seconds(floor.seconds) + std::chrono::nanoseconds(floor.nanos);

  for (const auto& p : paths) {
    // What an earlier removal took out of the family and could not finish deleting was judged then.
    if (workspace::is_removed_place(p)) {
      report.reclaimed.push_back(ReclaimedWorkspace{{}, p, tree_size(p)});
      if (!report.dry_run)
        if (auto failure = workspace::finish_place_removal(p))
          return error::io_error_owned(p.string(), "remove what an earlier removal left of a workspace at",
                                       failure->reason);
      continue;
    }
    auto st = fs::status(p, ec);
    if (ec || !fs::is_directory(st)) {
      keep(p, workspace::Unproven::NotADirectory);
      continue;
    }
    if (!is_run_root_name(p)) {
      keep(p, workspace::Unproven::ForeignName);
      continue;
    }
    auto marker = fs::symlink_status(p / "released", ec);
    bool released = !ec && fs::exists(marker) && !fs::is_directory(marker) && !fs::is_symlink(marker);
    fs::path clone = p / "clone";
    if (!released) {
      if (!git::is_work_tree(clone)) {
        keep(p, workspace::Unproven::NoRunClone);
        continue;
      }
      fs::path alternates = clone / ".git" / "objects" / "info" / "alternates";
      if (is_link(alternates) || !fs::is_regular_file(fs::status(alternates, ec))) {
        keep(p, workspace::Unproven::NoLender);
        continue;
      }
    }
    KORVEL_TRY_ASSIGN(auto attempt, locks::try_lock("run:" + p.string(), false));
    if (!attempt) {
      keep(p, workspace::LeaseHeld{});
      continue;
    }
    locks::LockGuard lease = std::move(*attempt);
    // Aged before anything is examined: what the examination itself writes (a fetch bringing the
    // clone's copy of the origin up to date) is nobody's activity.
    std::optional<fs::file_time_type> written;
    // A run that gated nothing (it found nothing to publish) leaves no verdict: its clone speaks
    // for it then, and only a clone with nothing of its own lets it go.
    bool cleared = false;
    if (!released) {
      bool found = false;
      fs::directory_iterator logs(p / "gate-logs", ec);
      if (!ec) {
        for (; logs != end && !found; logs.increment(ec)) {
          if (ec) break;
          found = has_gate_log(logs->path());
        }
      }
      if (!found) {
        written = newest_write_time(p);
        auto branches = examine_run_clone(clone, context);
        cleared = branches && branches->empty() && clone_state_settled(clone, given_up_paths(clone, context));
        if (!cleared) {
          lease.release();
          keep(p, workspace::NoGateVerdict{});
          continue;
        }
      }
    }
    if (!written) written = newest_write_time(p);
    auto now = fs::file_time_type::clock::now();
    auto age = *written > now ? fs::file_time_type::duration::zero() : now - *written;
    if (age < floor_ns) {
      lease.release();
      keep(p, workspace::InsideAgeFloor{static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count()),
                             floor.seconds});
      continue;
    }
    if (!p.has_parent_path() || !workspace::probe_writable(p.parent_path()) || !workspace::probe_tree_writable(p)) {
      lease.release();
      keep(p, workspace::NotWritable{});
      continue;
    }
    if (released) {
      if (auto work = released_root_work(p)) {
        lease.release();
        keep(p, workspace::HoldsWork{std::move(*work)});
        continue;
      }
    }
    if (released || cleared) {
      KORVEL_TRY(remove_workspace(report, p, std::move(lease)));
      continue;
    }
    auto branches = examine_run_clone(clone, context);
    if (!branches) {
      lease.release();
      keep(p, workspace::CloneUnreadable{});
      continue;
    }
    // git must also show nothing else lives there: worktrees' files, operations, stashes,
    // commits outside the branches, what lives beside the clone's objects.
    if (auto unsettled = clone_state_unsettled(clone, given_up_paths(clone, context))) {
      lease.release();
      keep(p, workspace::HoldsWork{std::move(*unsettled)});
      continue;
    }
    if (branches->empty()) {
      KORVEL_TRY(remove_workspace(report, p, std::move(lease)));
      continue;
    }
    candidates.push_back(Candidate{p, std::move(*branches), *written, std::move(lease)});
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written > b.written; });
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto& c = candidates[i];
    if (i < workspace::kRecentUnpublishedKept) {
      c.lease.release();
      keep(c.path, workspace::RecentUnpublished{c.branches});
      continue;
    }
    // An older run root goes only when its registered checkout carries every unpublished branch.
    fs::path clone = c.path / "clone";
    auto checkout = registered_checkout(clone, context);
    std::vector<std::string> missing = checkout ? branches_not_carried(clone, *checkout, c.branches) : c.branches;
    if (!checkout || !missing.empty()) {
      c.lease.release();
      keep(c.path, workspace::OnlyCopy{std::move(missing), checkout ? *checkout : fs::path()});
      continue;
    }
    auto removed = remove_workspace(report, c.path, std::move(c.lease));
    if (!removed) {
      for (std::size_t j = i + 1; j < candidates.size(); ++j) candidates[j].lease.release();
      return removed;
    }
  }
  return ok();
}

}  // namespace korvel::sweep
