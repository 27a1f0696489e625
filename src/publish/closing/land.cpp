#include "publish/closing/land.hpp"

#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "gate_run/gate_run.hpp"
#include "git/hooks.hpp"
#include "git/merge.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/worktrees.hpp"
#include "ids/ids.hpp"
#include "merge_path/merge_path_log.hpp"
#include "publish/closing/references.hpp"
#include "publish/publication_utils.hpp"
#include "git/read_cache.hpp"

namespace korvel::publish::closing {

namespace fs = std::filesystem;

namespace {

// A message as git keeps it when given with -m: white space off the end of every line, runs of
// empty lines made one, and no empty line first or last.
std::string as_git_keeps(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += '\n';
    gap = false;
    out.append(line);
    out += '\n';
  }
  return out;
}

// Whether the squash commit holds what was checked: the checked commit's tree and the landing
// message composed for it. A pre-commit hook can change the one, a commit-msg hook the other.
Result<bool> landed_as_checked(const fs::path& worktree, const std::string& checked, const std::string& landed,
                               const std::string& base_ref, const std::string& message) {
  const git::RepoPair repo(worktree);
  KORVEL_TRY_ASSIGN(bool differ, git::revisions_differ(repo, checked, landed));
  if (differ) return false;
  KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(repo, base_ref, landed));
  return commits.size() == 1 && as_git_keeps(commits.front().message) == as_git_keeps(message);
}

}  // namespace

std::string landing_message(const std::string& subject, const std::vector<std::string>& messages,
                            const std::vector<std::string>& detail_lines) {
  std::string text = subject;
  const auto refs = closing_references(messages);
  if (!refs.empty()) {
    text += "\n";
    for (const auto& r : refs) text += "\n" + r.keyword + " " + r.reference;
  }
  return with_detail_lines(text, detail_lines);
}

Result<publish::PublicationOutcome> land_local_direct(const LocalDirectLanding& landing, stream::EventStream& stream,
                                                      const publish::LandingServices& services) {
  const auto& request = landing.request;
  const auto& work = request.checkouts.work;
  if (!landing.fetched_in_turn && git::has_origin(work)) KORVEL_TRY(git::fetch_origin_locked(work));
  if (git::resolve_commit(work, landing.base_ref) != landing.base_commit)
    KORVEL_TRY(publish::sync_branch_with_base(request, stream, landing.base_ref, std::nullopt));
  KORVEL_TRY_ASSIGN(publish::ChangeDescription description, publish::describe_change(request, landing.base_ref));
  KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(work, landing.base_ref, git::branch_ref(request.branch)));
  std::vector<std::string> messages;
  for (auto& c : commits) messages.push_back(std::move(c.message));
  const std::string message = landing_message(description.subject.text(), messages, description.lines);

  // Where no hook would run in a publication worktree (a pre-push gate among them) and no setting
  // changes what git merge and git commit make, nothing there could tell its files from none: the
  // squash is made in the object store and pushed from the work checkout. A checkout of every file,
  // and its removal, is what a large tree pays per landing.
  const std::string branch_ref = git::branch_ref(request.branch);
  bool in_store = !gate_run::has_pre_push_hook(work);
  if (in_store) {
    KORVEL_TRY_ASSIGN(in_store, git::merges_in_store_allowed(work, {landing.base_ref, branch_ref}));
  }
  const fs::path root = request.run_root.value_or(work.parent_path());
  const fs::path scratch = in_store ? fs::path() : root / ("publish-" + ids::unique_suffix());
  const fs::path worktree = in_store ? work : scratch / "worktree";
  std::error_code ec;
  if (!in_store) {
    fs::create_directories(scratch, ec);
    if (ec) return Error::InvalidInput(fmt::format("cannot create {}: {}", scratch.string(), ec.message()));
    KORVEL_TRY(git::add_worktree_detached(work, worktree, landing.base_ref));
  }

  publish::SquashLanding squash;
  squash.worktree = worktree;
  if (in_store) squash.in_store_base = landing.base_ref;
  squash.branch = request.branch;
  squash.base = request.change_base.base_name();
  squash.run_root = request.run_root;
  squash.identity = request.identity;
  squash.message = message;
  squash.comparison_env = landing.comparison_env;
  // The scratch directory goes when the run ends; a refused push's output stays in the gate logs.
  squash.scratch = request.run_root ? merge_path::gate_log_dir(*request.run_root, request.branch) : scratch;
  squash.publication_checkout = request.checkouts.publication;
  squash.queue_key = landing.queue_key;
  // What lands is what was checked: a landing commit its hooks changed is checked again, as it
  // stands, before it goes out.
  const std::optional<std::string> checked =
      landing.checked ? landing.checked : git::resolve_commit(work, branch_ref);
  squash.check_landed = [&](const std::string& landed) -> Result<void> {
    if (checked) {
      KORVEL_TRY_ASSIGN(bool same, landed_as_checked(worktree, *checked, landed, landing.base_ref, message));
      if (same) return ok();
    }
    auto again = publish::check_landing_boundary(request, worktree, landed, landing.base_ref);
    if (again.ok()) return ok();
    const auto hooks = git::merge_path_hooks(worktree);
    return Error(again.error().kind(),
                 fmt::format("the landing commit of {} is not what was checked: the commit hooks in {} changed it as "
                             "it was made, so it was checked again as it stands: {}",
                             request.branch, hooks.ok() && *hooks ? git::path_text((*hooks)->dir) : "its repository",
                             again.error().message()));
  };
  auto landed = publish::land_squashed(squash, stream, services);

  if (!in_store) {
    if (auto removed = git::remove_worktree(work, worktree); !removed.ok()) {
      // The base may already carry the landing: say so rather than report a plain failure.
      if (landed.ok() && *landed)
        return publish::merge_path_unread_error(request.branch, request.checkouts.publication.string(), **landed,
                                                removed.error(), true);
      return removed.error();
    }
    fs::remove_all(scratch, ec);
    git::forget_thread_answers();
  }
  if (!landed.ok()) return landed.error();
  if (!*landed) return publish::PublicationOutcome{publish::NothingToPublish{}};
  return publish::PublicationOutcome{publish::Landed{**landed, std::nullopt}};
}

}  // namespace korvel::publish::closing
