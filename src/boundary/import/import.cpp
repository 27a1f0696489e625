/*
 * Brings one branch into a registered checkout by writing refs alone. run_import checks the names,
 * settles on a path or a remote as the source, and fetches the branch into a scratch ref.
 * import_branch then compares that commit with the local branch and either sets the branch or
 * refuses, naming a command that would keep both. The scratch ref has to outlive that decision,
 * because the ancestry and log queries read it, and it is deleted whichever way import_branch
 * ends.
 */
#include "boundary/import/import.hpp"

#include <fmt/format.h>

#include "branch_locate/branch_locate.hpp"
#include "git/new_branch_name.hpp"
#include "git/readers.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "git/worktrees.hpp"
#include "ids/ids.hpp"
#include "naming/naming.hpp"
#include "native_objects/path_key.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"
#include "utf8/utf8.hpp"
#include "text/quote.hpp"

namespace korvel::import_ {
namespace {

namespace fs = std::filesystem;

// Paths come from the command line as often as from the registry: their controls are shown escaped.
std::string path_text(const fs::path& p) { return text::escaped_controls(utf8::lossy(p.native())); }

// A remote source carries its own branch name, which may differ from the one asked for: branch
// `work` with `--from origin/topic` fetches `topic`. A path source has none, so the requested name
// stands.
std::string fetched_branch(const ImportSource& source, const std::string& branch) {
  if (const auto* r = std::get_if<RemoteSource>(&source)) return r->branch;
  return branch;
}

// Blanks and carriage returns are trimmed from each line and blank lines dropped, so
// "origin\r\n\nfork\n" gives origin and fork.
std::vector<std::string> remotes_of(const std::string& output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    std::string line = output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::size_t a = line.find_first_not_of(" \t\r"), b = line.find_last_not_of(" \t\r");
    if (a != std::string::npos) out.push_back(line.substr(a, b - a + 1));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

Error checked_out_refusal(const fs::path& where, const std::string& local, const std::string& command) {
  return Error::InvalidInput(fmt::format(
      "{} has {} checked out, and import only ever writes refs — moving that one would leave its working tree "
      "describing a commit the branch no longer names. Import it under another name with `{}`",
      path_text(where), local, command));
}

}  // namespace

const char* outcome_word(ImportOutcome outcome) {
  switch (outcome) {
    case ImportOutcome::Imported: return "imported";
    case ImportOutcome::FastForwarded: return "fast-forwarded";
    case ImportOutcome::AlreadyHad: return "already had";
  }
  // Reached only by a value outside the enumeration, since the switch returns for each named
  // outcome.
  return "imported";
}

std::string source_label(const ImportSource& source) {
  if (const auto* r = std::get_if<RemoteSource>(&source)) return r->remote + "/" + r->branch;
  return path_text(std::get<PathSource>(source).path);
}

Error remote_branch_name_message(const std::string& from, const std::string& remote, const std::string& inner) {
  return Error::InvalidInput(
      fmt::format("--from {} names remote {} and {}; spell it `{}/<branch>`", text::escaped_controls(from),
                  text::escaped_controls(remote), inner, text::escaped_controls(remote)));
}

// Builds the command a refusal suggests. The preserved/ prefix gives the branch a different local
// name from the one that stood in the way, and the words are joined by shell_words so that the
// line can be pasted.
std::string import_command_line(const std::string& repo, const std::string& branch,
                                const std::optional<std::string>& from, const std::string& name) {
  std::vector<std::string> words = {"korvel", "import", branch, "--repo", repo};
  // Repeated only when the user gave it; without it, the suggested command searches for the branch
  // again.
  if (from) words.insert(words.end(), {"--from", *from});
  words.insert(words.end(), {"--as", "preserved/" + naming::path_safe_name(name)});
  return shell_words::command_line(words);
}

// Expects `scratch` to hold the fetched commit when `fetched` is true, and leaves deleting it to
// the caller.
Result<ImportReport> import_branch(bool fetched, const ImportSource& source, const std::string& branch,
                                   const fs::path& checkout, const std::string& scratch, const std::string& local,
                                   const std::string& repo_text, const std::optional<std::string>& from) {
  std::string wanted = fetched_branch(source, branch);
  if (!fetched)
    return Error::InvalidInput(fmt::format(
        "{} has no branch {} to import; `korvel recoverable` lists every preserved branch and the checkout it is in",
        source_label(source), wanted));
  std::optional<std::string> commit = git::resolve_commit(checkout, scratch);
  if (!commit)
    return Error::InvalidInput(fmt::format("the fetch of {} from {} left no commit this build can read", wanted,
                                           source_label(source)));
  const std::string ref = "refs/heads/" + local;
  // Empty when the checkout has no such branch yet, which leaves the outcome at Imported.
  std::optional<std::string> current = git::resolve_commit(checkout, ref);
  ImportOutcome outcome = ImportOutcome::Imported;
  if (current && *current == *commit) {
    outcome = ImportOutcome::AlreadyHad;
  } else if (current) {
    // The local branch must be an ancestor of the fetched commit: with local A-B and fetched
    // A-B-C, moving to C drops nothing.
    KORVEL_TRY_ASSIGN(bool ancestor, git::is_ancestor(git::RepoPair(checkout), ref, scratch));
    if (!ancestor) {
      // Commits the local branch reaches and the fetched one does not: local A-B-C against fetched
      // A-B-D lists C.
      KORVEL_TRY_ASSIGN(std::vector<git::LoggedCommit> lost, git::git_log_messages(git::RepoPair(checkout), scratch, ref));
      std::string list;
      for (const auto& c : lost) {
        if (!list.empty()) list += "; ";
        list += c.commit.substr(0, 12) + " " + std::string(git::first_line(c.message));
      }
      return Error::InvalidInput(fmt::format(
          "{} already has {}, and importing over it is not a fast-forward: {} commit(s) it holds are on no branch "
          "this import brings. They would be lost: {}. Import under another name with `{}`, or delete {} there first "
          "if what it holds is spent",
          path_text(checkout), local, lost.size(), list, import_command_line(repo_text, branch, from, local), local));
    }
    outcome = ImportOutcome::FastForwarded;
  }
  // The value the decision saw is passed as the old one, so a branch another process moved
  // meanwhile is not overwritten (all zeros: the branch must still be absent).
  KORVEL_TRY(git::refuse_option_word(local, "branch"));
  KORVEL_TRY(git::update_ref_from_checked(checkout, ref, *commit, current.value_or(std::string(40, '0'))));
  return ImportReport{checkout, local, *commit, source, outcome};
}

// The checks all come before the fetch, so a refusal among them leaves no scratch ref behind.
Result<ImportReport> run_import(const ImportArgs& args) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  // Tested before the path is taken as text, because that text goes on to the registry lookup and
  // into the suggested commands.
  if (!utf8::valid(args.repo.native()))
    return Error::InvalidInput(fmt::format(
        "the repository path {} is not valid UTF-8, so it can name no registered checkout; `korvel repos` lists them "
        "as they are recorded",
        path_text(args.repo)));
  const std::string repo_text = args.repo.native();
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository resolved, registry::resolve_repository(reg, repo_text));
  const fs::path checkout = resolved.checkout;
  git::CheckedBranchName branch_check = git::checked_branch_name(args.branch);
  // The source name meets a different test from the new local name, so a branch that exists but
  // could not be created under its own name can still be imported with --as.
  if (!git::is_acceptable_branch_name(args.branch))
    return Error::InvalidInput(branch_check.text + "; `korvel recoverable` lists every preserved branch by name and the "
                               "checkout it is in");
  // Without --as the branch is made under its own name, which then must be one a branch can have.
  if (!args.as && !git::checked_new_branch_name(args.branch).ok)
    return Error::InvalidInput(git::checked_new_branch_name(args.branch).text +
                               "; import it under another name with --as");
  if (args.as && !git::checked_new_branch_name(*args.as).ok)
    return Error::InvalidInput("--as " + git::checked_new_branch_name(*args.as).text + ": it is not a valid branch name");

  // Starts as an empty PathSource; each route below replaces it or returns an error.
  ImportSource source;
  if (!args.from) {
    KORVEL_TRY_ASSIGN(std::string base, git::default_branch_of_origin(checkout));
    std::string hint = "run `" + shell_words::command_line({"korvel", "import", args.branch, "--repo", repo_text}) +
                       "` again";
    KORVEL_TRY_ASSIGN(fs::path location, branch_locate::choose_branch_copy(reg, resolved, args.branch, base, hint));
    source = PathSource{location};
  } else if (git::is_work_tree(*args.from)) {
    // A path is tried before the remotes, so a work tree called `origin` wins over a remote of
    // that name.
    source = PathSource{*args.from};
  } else {
    KORVEL_TRY_ASSIGN(git::GitOutput out, git::remote_names_checked(checkout));
    std::vector<std::string> remotes = remotes_of(out.out);
    const std::string& from = *args.from;
    bool chosen = false;
    for (const auto& r : remotes)
      if (r == from) {
        // A bare remote name means the requested branch on that remote. Whole names are compared
        // before any splitting, so a remote whose name contains a slash is still found.
        source = RemoteSource{r, args.branch};
        chosen = true;
        break;
      }
    std::size_t slash = from.find('/');
    if (!chosen && slash != std::string::npos) {
      // Split at the first slash, so `origin/feature/x` gives remote origin and branch feature/x.
      std::string remote = from.substr(0, slash), name = from.substr(slash + 1);
      for (const auto& r : remotes)
        if (r == remote) {
          git::CheckedBranchName checked = git::checked_branch_name(name);
          // The branch part is judged only once the remote is known to exist; a mistyped path such
          // as `dir/repo` gets the general refusal below instead.
          if (!checked.ok) return remote_branch_name_message(from, remote, checked.text);
          source = RemoteSource{remote, name};
          chosen = true;
          break;
        }
    }
    if (!chosen) {
      std::string listed;
      for (const auto& r : remotes) listed += (listed.empty() ? "" : ", ") + r;
      return Error::InvalidInput(fmt::format(
          "--from {} is neither a git repository on this host nor a remote of {}: its remotes are {}. Pass the path "
          "of a checkout or a run clone — `korvel recoverable` reports where a preserved branch is — or a remote ref "
          "such as `origin/{}`, or omit --from to search everywhere this identity keeps work",
          text::escaped_controls(from), path_text(checkout), listed.empty() ? "none" : listed,
          text::escaped_controls(args.branch)));
    }
  }

  const std::string local = args.as.value_or(args.branch);
  const std::string command = import_command_line(repo_text, args.branch, args.from, local);
  // A branch held in any worktree of the repository (checked out, or under a stopped rebase or a
  // bisect) moves under it just the same.
  KORVEL_TRY_ASSIGN(std::optional<git::WorktreeEntry> holder, git::worktree_holding_branch(checkout, local));
  // Refused before fetching, even if the branch would prove to be up to date already.
  if (holder)
    return checked_out_refusal(native_objects::same_path(holder->path, checkout) ? checkout : holder->path, local,
                               command);

  // The unique suffix keeps simultaneous imports apart, and a place outside refs/heads keeps the
  // fetched commit from showing up as a branch.
  const std::string scratch = "refs/korvel/import/" + ids::unique_suffix();
  // Not escaped as path_text would do, since this text is handed to the fetch and not shown.
  std::string from_text = std::holds_alternative<PathSource>(source)
                              ? utf8::lossy(std::get<PathSource>(source).path.native())
                                                                     : std::get<RemoteSource>(source).remote;
  // False is an answer, not an error: import_branch turns it into the refusal that names the
  // source.
  KORVEL_TRY_ASSIGN(bool fetched, git::fetch_refspec(checkout, from_text, fetched_branch(source, args.branch), scratch));
  // Kept whole rather than unwrapped with KORVEL_TRY_ASSIGN, which would return on a refusal
  // before the scratch ref is deleted.
  auto report = import_branch(fetched, source, args.branch, checkout, scratch, local, repo_text, args.from);
  git::delete_ref(checkout, scratch);
  return report;
}

}  // namespace korvel::import_
