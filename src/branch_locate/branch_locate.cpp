#include "branch_locate/branch_locate.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "git/git_text.hpp"
#include "git/history.hpp"
#include "home_files/home_files.hpp"
#include "shell_words/shell_words.hpp"
#include "workspace/places.hpp"

namespace korvel::branch_locate {

namespace fs = std::filesystem;

namespace {

std::string told(const BranchCopy& c) {
  return fmt::format("{} at {}{}", owned_path_text(c.checkout), c.tip, c.already_in_base ? " (already in the base)" : "");
}

// Equal once "." and ".." are resolved as text and repeated separators folded; a trailing
// separator still counts.
bool same_normal_form(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

std::string land_command(bool publishing, const std::string& branch, const fs::path& checkout) {
  return shell_words::command_line(
      {"korvel", publishing ? "publish-branch" : "recover", branch, "--repo", owned_path_text(checkout)});
}

}  // namespace

std::string owned_path_text(const fs::path& path) { return git::lossy_text(path.string()); }

std::optional<std::string> resolve_origin_copy(const fs::path& dir, const std::string& branch) {
  if (auto id = git::resolve_commit(dir, "refs/remotes/origin/" + branch)) return id;
  return git::resolve_commit(dir, "refs/heads/" + branch);
}

std::string describe_copy(const BranchCopy& first, const git::CommitFacts& ff, const BranchCopy& other,
                          const git::CommitFacts& of) {
  std::string how = ff.parents == of.parents && ff.subject == of.subject && ff.tree != of.tree
                        ? "the way an amend does — the same parent and the same subject over a different tree, so one "
                          "of them was re-committed after the other was taken"
                        : "as two separate commits do";
  auto tell = [](const BranchCopy& c, const git::CommitFacts& f) {
    return fmt::format("the copy in {} stands at {}, on parent(s) {}, with the subject {}, the tree {}, and the commit date {}",
                       owned_path_text(c.checkout), c.tip, git::debug_quoted(f.parents), git::debug_quoted(f.subject),
                       f.tree, f.committed);
  };
  return fmt::format("They differ {}: {}, and {}", how, tell(first, ff), tell(other, of));
}

void warn_passed_over(const std::string& branch, const BranchCopy& chosen, const std::vector<BranchCopy>& copies) {
  bool all_equal = std::all_of(copies.begin(), copies.end(), [&](const auto& c) { return c.tip == chosen.tip; });
  if (all_equal) return;
  std::vector<std::string> passed;
  for (const auto& c : copies) {
    if (!same_normal_form(c.checkout, chosen.checkout)) passed.push_back(told(c));
  }
  std::string line = fmt::format(
      "korvel: branch {} is in {} checkouts of this identity, and the copy in {} is the one being published; passed "
      "over: {}\n",
      git::debug_quoted(branch), copies.size(), told(chosen), git::join(passed, ", "));
  std::fputs(line.c_str(), stderr);
}

Error no_copy_carries_rest(const std::string& branch, const std::string& identity, const std::string& hint,
                           const std::vector<BranchCopy>& copies, const BranchCopy& first, const BranchCopy& other,
                           const std::string& difference) {
  std::vector<std::string> all;
  for (const auto& c : copies) all.push_back(told(c));
  std::string fetch = shell_words::command_line(
      {"git", "-C", owned_path_text(first.checkout), "fetch", owned_path_text(other.checkout), branch});
  std::string diff = shell_words::command_line(
      {"git", "-C", owned_path_text(first.checkout), "diff", "--stat", first.tip, other.tip});
  return Error::InvalidInput(fmt::format(
      "branch {} is in {} checkouts of identity {}, and no copy of it carries the rest, so nothing here can tell which "
      "copy is the work and taking one would discard the other: {}. {}. Reconcile them in one checkout — `{}` brings "
      "{}'s copy into {} as FETCH_HEAD, `{}` then shows what the two differ by, and merging or rebasing onto the one "
      "that is there keeps both — or delete the copy that is not the work, and then {}",
      git::debug_quoted(branch), copies.size(), git::debug_quoted(identity), git::join(all, ", "), difference, fetch,
      owned_path_text(other.checkout), owned_path_text(first.checkout), diff, hint));
}

Result<fs::path> choose_branch_copy(const registry::Registry& registry, const registry::ResolvedRepository& resolved,
                                    const std::string& branch, const std::string& base, const std::string& hint) {
  KORVEL_TRY_ASSIGN(std::vector<fs::path> places, workspace::identity_checkouts(registry, resolved));
  const std::string& identity = resolved.identity;
  const fs::path home_checkout(resolved.checkout);
  std::optional<std::string> base_commit =
      git::resolve_commit(home_checkout, git::remote_tracking_ref(home_checkout, base));
  std::vector<BranchCopy> copies;
  for (const auto& place : places) {
    if (!git::is_work_tree(place)) continue;
    auto tip = git::resolve_commit(place, "refs/heads/" + branch);
    if (!tip) continue;
    std::string comparison = base_commit && git::object_exists(place, *base_commit)
                                 ? *base_commit
                                 : git::remote_tracking_ref(place, base);
    // The tip, not the short name, which a tag of the same name would shadow.
    KORVEL_TRY_ASSIGN(bool differ, git::revisions_differ(place, comparison, *tip));
    copies.push_back({place, *tip, !differ});
  }
  if (copies.empty()) {
    std::vector<std::string> names;
    for (const auto& p : places) names.push_back(owned_path_text(p));
    return Error::InvalidInput(fmt::format(
        "branch {} is in none of the checkouts of identity {}: {}. `korvel recoverable` lists every preserved branch "
        "and the checkout it is in",
        git::debug_quoted(branch), git::debug_quoted(identity), git::join(names, ", ")));
  }
  const BranchCopy* chosen = nullptr;
  if (copies.size() == 1) return copies[0].checkout;
  if (std::all_of(copies.begin(), copies.end(), [](const auto& c) { return c.already_in_base; })) {
    chosen = &copies[0];
  } else {
    for (const auto& candidate : copies) {
      bool carries = true;
      for (const auto& c : copies) {
        if (!git::object_exists(candidate.checkout, c.tip) || !git::object_exists(candidate.checkout, candidate.tip)) {
          carries = false;
          break;
        }
        KORVEL_TRY_ASSIGN(bool anc, git::is_ancestor(candidate.checkout, c.tip, candidate.tip));
        if (!anc) {
          carries = false;
          break;
        }
      }
      if (carries) {
        chosen = &candidate;
        break;
      }
    }
  }
  if (!chosen) {
    const BranchCopy& first = copies[0];
    const BranchCopy* other = &copies[1];
    for (const auto& c : copies) {
      if (c.tip != first.tip) {
        other = &c;
        break;
      }
    }
    KORVEL_TRY_ASSIGN(git::CommitFacts ff, git::copy_facts(first.checkout, first.tip));
    KORVEL_TRY_ASSIGN(git::CommitFacts of, git::copy_facts(other->checkout, other->tip));
    return no_copy_carries_rest(branch, identity, hint, copies, first, *other, describe_copy(first, ff, *other, of));
  }
  warn_passed_over(branch, *chosen, copies);
  return chosen->checkout;
}

Error run_root_occupied_error(const fs::path& run_root) {
  auto home = home_files::home_dir();
  std::string workspaces = home.ok() ? owned_path_text(*home / "workspaces") : "the workspaces directory";
  const std::string gap(18, ' ');
  return Error::InvalidInput(fmt::format(
      "the run root {} is already occupied; nothing else should hold a run root this{}command just cut, so the state "
      "root under {} is being written to by something{}other than korvel",
      owned_path_text(run_root), gap, workspaces, gap));
}

Error stack_base_trailer_error(const std::string& branch, const std::string& recorded, const trailers::TrailerKeys& keys,
                               const fs::path& checkout, bool publishing) {
  return Error::InvalidInput(fmt::format(
      "branch {} records the base it was stacked on as {}: the {} trailer on its preserved commit is not a branch, so "
      "nothing here can tell which base it belongs on. `korvel recoverable --json` reports the value as it stands; "
      "correct that trailer on the branch in {}, then land it with `{}`",
      branch, recorded, keys.stack_base_key, owned_path_text(checkout), land_command(publishing, branch, checkout)));
}

Error stack_base_missing_error(const std::string& branch, const std::string& base, const fs::path& checkout,
                               const trailers::TrailerKeys& keys, bool publishing) {
  return Error::InvalidInput(fmt::format(
      "branch {} records the base it was stacked on as {}, and neither {} nor its origin has that branch, so nothing "
      "can tell which of the branch's commits belong to the change below it. Restore or push {}, or correct the {} "
      "trailer on the branch in {}, then land it with `{}`",
      branch, base, owned_path_text(checkout), base, keys.stack_base_key, owned_path_text(checkout),
      land_command(publishing, branch, checkout)));
}

}  // namespace korvel::branch_locate
