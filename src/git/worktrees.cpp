#include "git/worktrees.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/hooks.hpp"
#include "git/read_cache.hpp"
#include "native_refs/native_refs.hpp"
#include "platform/scratch_dir.hpp"
#include "platform/system.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/git_text.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

namespace {


// The branch a HEAD file names: a branch, none (detached or not a local branch), or cannot tell.
struct HeadBranch {
  bool known = false;
  std::string branch;  // empty: detached or not a local branch
};

HeadBranch head_file_branch(const fs::path& head) {
  auto text = read_text_file(head);
  if (!text) return {};
  std::string t = trimmed_text(*text);
  if (t.rfind("ref: ", 0) == 0) {
    std::string target = trimmed_text(t.substr(5));
    if (target.rfind("refs/heads/", 0) == 0 && target.size() > 11) return {true, target.substr(11)};
    return {true, ""};
  }
  if (is_object_id(t)) return {true, ""};
  return {};
}

std::optional<std::string> branch_of(const HeadBranch& h) {
  if (h.branch.empty()) return std::nullopt;
  return h.branch;
}

std::optional<std::vector<WorktreeEntry>> from_files(const fs::path& d) {
  std::error_code ec;
  fs::path gitdir = d / ".git";
  if (!fs::is_directory(gitdir, ec)) return std::nullopt;
  auto main_branch = head_file_branch(gitdir / "HEAD");
  if (!main_branch.known) return std::nullopt;
  std::vector<WorktreeEntry> out{{d, branch_of(main_branch)}};
  fs::path wts = gitdir / "worktrees";
  if (!fs::exists(wts, ec)) return ec ? std::nullopt : std::optional(out);
  fs::directory_iterator it(wts, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    auto gd = read_text_file(it->path() / "gitdir");
    if (!gd) return std::nullopt;
    fs::path p(trimmed_text(*gd));
    if (!p.has_parent_path()) return std::nullopt;
    auto branch = head_file_branch(it->path() / "HEAD");
    if (!branch.known) return std::nullopt;
    out.push_back({p.parent_path(), branch_of(branch)});
  }
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  std::vector<WorktreeEntry> out;
  std::string path, branch;
  bool have_path = false;
  auto flush = [&] {
    if (have_path) out.push_back({fs::path(path), branch.empty() ? std::nullopt : std::optional<std::string>(branch)});
    have_path = false;
    path.clear();
    branch.clear();
  };
  for (auto field : split_all(text, '\0')) {
    if (field.empty()) flush();
    else if (field.size() >= 9 && field.substr(0, 9) == "worktree ") { path = std::string(field.substr(9)); have_path = true; }
    else if (field.size() >= 18 && field.substr(0, 18) == "branch refs/heads/") branch = std::string(field.substr(18));
  }
  flush();
  return out;
}

Result<std::vector<WorktreeEntry>> list_worktrees(const fs::path& dir) {
  if (auto files = from_files(dir)) return *files;
  if (native_scope_open()) {
    if (const auto* layout = native_refs::layout(dir)) {
      std::vector<WorktreeEntry> out;
      for (const auto& w : layout->worktrees) out.push_back({w.path, w.branch});
      return out;
    }
  }
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"worktree", "list", "--porcelain", "-z"}, dir));
  if (!out.out_valid) {
    return Error::InvalidInput(fmt::format("git worktree list in {} printed paths that are not valid text", path_text(dir)));
  }
  return parse_worktree_porcelain(out.out);
}

std::optional<fs::path> admin_dir_of(const fs::path& worktree) {
  const fs::path dot_git = worktree / ".git";
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) return dot_git;
  auto text = read_text_file(dot_git);
  if (!text) return std::nullopt;
  std::string t = trimmed_text(*text);
  if (t.rfind("gitdir: ", 0) != 0) return std::nullopt;
  fs::path p(t.substr(8));
  return p.is_absolute() ? p : worktree / p;
}

namespace {

std::string first_line_of(const fs::path& file) {
  auto text = read_text_file(file);
  if (!text) return {};
  return trimmed_text(text->substr(0, text->find('\n')));
}

}  // namespace

bool worktree_holds_branch(const WorktreeEntry& worktree, const std::string& branch) {
  if (worktree.branch && *worktree.branch == branch) return true;
  auto admin = admin_dir_of(worktree.path);
  if (!admin) return false;
  const std::string ref = "refs/heads/" + branch;
  for (const char* state : {"rebase-merge/head-name", "rebase-apply/head-name"})
    if (first_line_of(*admin / state) == ref) return true;
  // A bisect names the branch it started from, without "refs/heads/".
  return first_line_of(*admin / "BISECT_START") == branch;
}

Result<std::optional<WorktreeEntry>> worktree_holding_branch(const fs::path& dir, const std::string& branch) {
  KORVEL_TRY_ASSIGN(std::vector<WorktreeEntry> listed, list_worktrees(dir));
  for (auto& w : listed)
    if (worktree_holds_branch(w, branch)) return std::optional<WorktreeEntry>(std::move(w));
  return std::optional<WorktreeEntry>();
}

Result<void> add_worktree(const fs::path& dir, const fs::path& path, const std::string& branch) {
  std::string p = path_text(strip_verbatim_prefix(path));
  KORVEL_TRY(refuse_option_word(p, "worktree path"));
  KORVEL_TRY(refuse_option_word(branch, "branch"));
  KORVEL_TRY(run_git_checked({"worktree", "add", p, branch}, dir));
  return ok();
}

Result<void> add_worktree_detached(const fs::path& dir, const fs::path& path, const std::string& commit) {
  std::string p = path_text(strip_verbatim_prefix(path));
  KORVEL_TRY(refuse_option_word(p, "worktree path"));
  KORVEL_TRY(refuse_option_word(commit, "commit"));
  KORVEL_TRY(run_git_checked({"worktree", "add", "--detach", p, commit}, dir));
  return ok();
}

bool is_half_made_worktree(const fs::path& worktree) {
  auto admin = admin_dir_of(worktree);
  if (!admin) return false;
  if (auto locked = read_text_file(*admin / "locked"); locked && trimmed_text(*locked) == "initializing") return true;
  std::error_code ec;
  return fs::symlink_status(*admin / "index", ec).type() == fs::file_type::not_found;
}

Result<std::optional<std::string>> path_not_from_head(const fs::path& worktree) {
  // An add killed before it wrote its HEAD: no file there is from it, and one holding only its
  // link to the repository holds nothing.
  if (!resolve_commit(worktree, "HEAD")) {
    std::error_code ec;
    for (fs::directory_iterator it(worktree, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != ".git") return std::optional<std::string>(it->path().filename().string());
    if (ec) return Error::InvalidInput(fmt::format("could not list {}: {}", path_text(worktree), ec.message()));
    return std::optional<std::string>();
  }
  const char* tmp = std::getenv("TMPDIR");
  const platform::MadeScratchDir scratch =
      platform::make_owned_scratch_dir(tmp && *tmp ? fs::path(tmp) : fs::path("/tmp"), "korvel-index");
  if (scratch.path.empty())
    return Error::InvalidInput(fmt::format("could not create a scratch index: {}", std::strerror(scratch.error)));
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{scratch.path};
  const EnvPairs env = {{"GIT_INDEX_FILE", path_text(scratch.path / "index")}};
  KORVEL_TRY(run_git_checked({"read-tree", "HEAD"}, worktree, env));
  KORVEL_TRY_ASSIGN(GitOutput status, run_git_checked({"status", "--porcelain=v1", "-z", "--no-renames",
                                                       "--untracked-files=all", "--ignored=matching"},
                                                      worktree, env));
  for (const std::string& entry : nul_fields(status.out)) {
    // " D": a file the checkout had not written yet, which HEAD holds.
    if (entry.size() < 4) continue;
    if (entry[0] == ' ' && entry[1] == 'D') continue;
    return std::optional<std::string>(entry.substr(3));
  }
  return std::optional<std::string>();
}

Result<void> remove_worktree_even_locked(const fs::path& dir, const fs::path& path) {
  std::string p = path_text(strip_verbatim_prefix(path));
  KORVEL_TRY(refuse_option_word(p, "worktree path"));
  KORVEL_TRY(run_git_checked({"worktree", "remove", "--force", "--force", p}, dir));
  return ok();
}

Result<void> remove_worktree(const fs::path& dir, const fs::path& path) {
  std::string p = path_text(strip_verbatim_prefix(path));
  KORVEL_TRY(refuse_option_word(p, "worktree path"));
  // A removal git gave up on half-way is a failure, never a removal; a path where nothing is
  // left (removed before, or never a worktree) is nothing to remove.
  auto removed = run_git_checked({"worktree", "remove", "--force", p}, dir);
  if (!removed.ok() && platform::entry_type(path).error == ENOENT) return ok();
  KORVEL_TRY(std::move(removed));
  return ok();
}

Result<void> prune_worktrees(const fs::path& dir) {
  KORVEL_TRY(run_git({"worktree", "prune", "--expire", "now"}, dir));
  return ok();
}

Result<std::optional<fs::path>> configured_hooks_path(const fs::path& dir) {
  KORVEL_TRY_ASSIGN(GitOutput out, run_git({"config", "--get", "core.hooksPath"}, dir));
  std::string t = trimmed_text(out.out);
  if (t.empty()) return std::optional<fs::path>{};
  return std::optional<fs::path>(fs::path(t));
}

Result<std::optional<fs::path>> repository_hooks_dir(const fs::path& checkout) {
  KORVEL_TRY_ASSIGN(std::optional<fs::path> configured, configured_hooks_path(checkout));
  if (configured) return configured;
  // A project that keeps its gates in a ".githooks" directory: relative, so that each worktree
  // of the clone runs the hooks its own branch carries.
  std::error_code ec;
  if (fs::is_directory(checkout / ".githooks", ec)) return std::optional<fs::path>(fs::path(".githooks"));
  return std::optional<fs::path>{};
}

namespace {

// Origin's HEAD pointed at the base, and the clone's base branch brought up to origin's copy when
// that is a fast-forward.
Result<OriginRefresh> level_base_with_origin(const fs::path& clone, const std::string& base) {
  const std::string head_target = "refs/remotes/origin/" + base;
  const native_refs::RepositoryLayout* layout = native_scope_open() ? native_refs::layout(clone) : nullptr;
  const bool head_named = layout && [&] {
    const native_refs::RefAnswer head = layout->ref("refs/remotes/origin/HEAD");
    return head.kind == native_refs::RefAnswer::Kind::Symbolic && head.target == head_target;
  }();
  if (!head_named) KORVEL_TRY(run_git_checked({"symbolic-ref", "refs/remotes/origin/HEAD", head_target}, clone));
  auto local = resolve_commit(clone, "refs/heads/" + base);
  auto origin = resolve_commit(clone, "refs/remotes/origin/" + base);
  if (!local || !origin || *local == *origin) return OriginRefresh{};
  KORVEL_TRY_ASSIGN(bool behind, is_ancestor(clone, *local, *origin));
  if (!behind) return OriginRefresh{OriginRefresh::Kind::Diverged, *local, *origin};
  KORVEL_TRY_ASSIGN(std::string current, current_branch(clone));
  if (current == base) KORVEL_TRY(detach_head_at(clone));
  KORVEL_TRY(update_ref(clone, "refs/heads/" + base, *origin));
  return OriginRefresh{OriginRefresh::Kind::FastForwarded, "", ""};
}

}  // namespace

Result<OriginRefresh> refresh_origin_tracking(const fs::path& checkout, const fs::path& clone, const std::string& base) {
  KORVEL_TRY(refuse_option_word(base, "branch"));
  if (has_origin(checkout)) {
    KORVEL_TRY(run_git_checked({"fetch", "--no-tags", path_text(strip_verbatim_prefix(checkout)),
                                "+refs/remotes/origin/*:refs/remotes/origin/*"},
                               clone));
  }
  return level_base_with_origin(clone, base);
}

Result<OriginRefresh> refresh_session_tracking(const fs::path& checkout, const fs::path& clone, const std::string& base,
                                               const std::string& session_branch) {
  KORVEL_TRY(refuse_option_word(base, "branch"));
  KORVEL_TRY(refuse_option_word(session_branch, "branch"));
  if (has_origin(checkout)) {
    std::vector<std::string> args{"fetch", "--no-tags", path_text(strip_verbatim_prefix(checkout))};
    for (const std::string* name : {&base, &session_branch}) {
      if (name == &session_branch && session_branch == base) continue;
      const std::string ref = "refs/remotes/origin/" + *name;
      // A copy the checkout lacks is no refspec: git refuses a named source it cannot find.
      auto theirs = resolve_commit(checkout, ref);
      if (!theirs || resolve_commit(clone, ref) == theirs) continue;
      args.push_back("+" + ref + ":" + ref);
    }
    if (args.size() > 3) KORVEL_TRY(run_git_checked(args, clone));
  }
  return level_base_with_origin(clone, base);
}

Result<OriginRefresh> clone_shared(const fs::path& checkout, const fs::path& target, const std::string& origin,
                                   const std::string& base, const std::optional<std::string>& session_branch) {
  std::string k = path_text(strip_verbatim_prefix(checkout));
  std::string t = path_text(strip_verbatim_prefix(target));
  std::string o = fs::path(origin).is_absolute() ? path_text(strip_verbatim_prefix(origin)) : origin;
  KORVEL_TRY(refuse_option_word(k, "checkout path"));
  KORVEL_TRY(refuse_option_word(t, "clone path"));
  KORVEL_TRY(refuse_option_word(o, "origin"));
  KORVEL_TRY(run_git_checked({"clone", "--shared", "--no-checkout", k, t}));
  KORVEL_TRY(run_git_checked({"remote", "set-url", "origin", o}, target));
  KORVEL_TRY_ASSIGN(OriginRefresh refresh, session_branch
                                               ? refresh_session_tracking(checkout, target, base, *session_branch)
                                               : refresh_origin_tracking(checkout, target, base));
  KORVEL_TRY(carry_merge_path_hooks(checkout, target));
  return refresh;
}

Result<void> carry_merge_path_hooks(const fs::path& checkout, const fs::path& clone) {
  KORVEL_TRY_ASSIGN(std::optional<MergePathHooks> hooks, merge_path_hooks(checkout));
  if (!hooks) {
    // A clone kept from an earlier run may name hooks the checkout no longer has.
    if (native_refs::hooks_dir(clone)) return ok();
    KORVEL_TRY(run_git({"config", "--unset-all", "core.hooksPath"}, clone));
    return ok();
  }
  // The project's tracked hooks stay relative, so that each worktree of the clone runs the ones
  // its own branch carries.
  const std::string value = hooks->tracked ? std::string(".githooks") : path_text(strip_verbatim_prefix(hooks->dir));
  if (native_refs::local_config_holds(clone, {{"core.hookspath", value}})) return ok();
  KORVEL_TRY(run_git_checked({"config", "core.hooksPath", value}, clone));
  return ok();
}

}  // namespace korvel::git
