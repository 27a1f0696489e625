#pragma once
// Native answers of read-only repository questions, read from a repository's files and through
// libgit2 without starting git. Every answer is one git would give too, or "ask git"
// (none / cannot tell). Answers are given only inside a native read scope
// (native_objects::ReadCacheScope::open_native) and never report errors.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native_objects/question.hpp"
#include "native_objects/read_scope.hpp"
#include "native_objects/repositories.hpp"

struct git_repository;
struct git_config;

namespace korvel::native_refs {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Yes/no questions: 1 yes, 0 no, 2 cannot tell.
enum class Tri : std::uint8_t { No = 0, Yes = 1, CannotTell = 2 };

struct LayoutWorktree {
  std::filesystem::path path;
  std::optional<std::string> branch;  // short name after "refs/heads/"
};

// Every reference of a repository, HEAD among them: symbolic ones by the id they lead to, and
// their targets beside.
struct RefListing {
  std::map<std::string, native_objects::Oid> refs;
  std::map<std::string, std::string> symbolic;
};

// One reference as git reads it. A symbolic one carries its target and, when the target leads
// to a commit's id, that id (none for an unborn HEAD).
struct RefAnswer {
  enum class Kind : std::uint8_t { Absent, Direct, Symbolic, CannotTell } kind = Kind::CannotTell;
  std::optional<native_objects::Oid> id;
  std::string target;
};

class RefStore;

// The per-thread snapshot of a working-tree root that every native answer reads. Its references
// are read as they are asked: one name from its own file or the packed file, and all of them only
// for a listing.
struct RepositoryLayout {
  RepositoryLayout();
  RepositoryLayout(RepositoryLayout&&) noexcept;
  RepositoryLayout& operator=(RepositoryLayout&&) noexcept;
  ~RepositoryLayout();
  std::vector<LayoutWorktree> worktrees;  // main first, then linked ones by path
  std::filesystem::path objects_dir;
  git_repository* repository = nullptr;  // owned; freed with the layout
  // The reference `name` ("HEAD" or "refs/..."; any other name is absent), read once a scope.
  RefAnswer ref(const std::string& name) const;
  // Every reference, each checked as git would read it; null when only git can tell.
  const RefListing* listing() const;
  // The references under `prefix` ("refs/heads/"), checked as a whole listing is (perhaps more
  // of them, when the whole listing was read already); null when only git can tell.
  const RefListing* listing_under(const std::string& prefix) const;
  std::unique_ptr<RefStore> store;
};

// ---- Repository layout ----
// Reads the layout of the working tree whose root is `path` (retries while the reference store
// looks mid-update); none when it cannot be read natively.
std::optional<RepositoryLayout> open_layout(const std::filesystem::path& path);
std::optional<RepositoryLayout> read_layout(const std::filesystem::path& path);
// The per-thread layout cache (reads on a miss, keeps a none too). Only inside a native scope;
// the pointer lives until the thread's caches are cleared.
const RepositoryLayout* layout(const std::filesystem::path& path);
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// Keeps a configuration snapshot for `path` (takes ownership, frees the one it replaces).
void remember_config(const std::filesystem::path& path, git_config* snapshot);
std::optional<std::filesystem::path> objects_dir(const std::filesystem::path& path);
// True when the process environment holds a GIT_ variable that steers git.
bool git_environment_steers();

// ---- Reference files ----
bool is_plain_ref_text(std::string_view bytes);
// The names of the loose references under `dir` (each file checked to hold an id or a target),
// and with `texts` each file's text by name.
bool collect_loose_ref_names(const std::filesystem::path& dir, const std::filesystem::path& base,
                             std::set<std::string>& names, std::map<std::string, std::string>* texts = nullptr);
bool packed_refs_ok(std::string_view text, std::set<std::string>& names);
// The same check, giving the file's names sorted and without copying them (views into `text`).
bool packed_ref_names(std::string_view text, std::vector<std::string_view>& names);
struct HeadBranch {
  enum class Kind : std::uint8_t { Branch, NoBranch, CannotTell } kind;
  std::string name;  // for Branch
  friend bool operator==(const HeadBranch&, const HeadBranch&) = default;
};
HeadBranch read_head_branch(const std::filesystem::path& head_file);
// git's reference-name rules, checked in process.
bool ref_name_is_well_formed(std::string_view name);

// ---- Reference queries ----
struct RevisionAnswer {
  enum class Kind : std::uint8_t { Commit, None, CannotTell } kind;
  std::string id;  // 40 lower-case hex digits, for Commit
  friend bool operator==(const RevisionAnswer&, const RevisionAnswer&) = default;
};
// The commit `git rev-parse --verify <name>^{commit}` gives.
RevisionAnswer resolve_revision(const std::filesystem::path& root, const std::string& name,
                                const std::optional<std::filesystem::path>& extra_store = std::nullopt);
// Local branches (short name, id) in reference-name order; none is "cannot tell".
std::optional<std::vector<std::pair<std::string, std::string>>> list_refs(const std::filesystem::path& root);

// ---- Object stores and alternates ----
std::vector<std::filesystem::path> alternates(const std::filesystem::path& repo,
                                              const std::optional<std::filesystem::path>& extra);
std::optional<std::filesystem::path> extra_object_store(const std::filesystem::path& repo,
                                                        const std::optional<std::filesystem::path>& extra);
struct EnvStore {
  enum class Kind : std::uint8_t { NoStore, Store, CannotTell } kind;
  std::filesystem::path store;
};
EnvStore store_from_environment(const EnvPairs& env);
// The directory, its object stores and the extra store that adds to them.
native_objects::ReadContext read_context(const std::filesystem::path& dir, const std::optional<std::string>& alternates_value);

// ---- Ref and configuration answers ----
// Stands in for `git cat-file -e <object>^{commit}` run in `dir` with `env`.
Tri commit_exists(const std::filesystem::path& dir, const EnvPairs& env, const std::string& object);
// `git remote get-url origin` without its line end.
std::optional<std::string> remote_url(const std::filesystem::path& dir);
// True when origin pushes where it fetches: the configuration, read natively, names no
// remote.origin.pushurl, no url.* rewriting and includes no other file. False when only git can tell.
bool origin_pushes_where_it_fetches(const std::filesystem::path& dir);
// The set of ids under refs/remotes/origin/.
std::optional<std::set<std::string>> branch_listing(const std::filesystem::path& dir);
// refs/remotes/origin/<short> -> id, HEAD left out.
std::optional<std::map<std::string, std::string>> origin_remote_refs(const std::filesystem::path& dir);
// The working tree's own git directory and the repository's common one, canonical (where
// `git rev-parse --absolute-git-dir` and `--git-common-dir` lead).
std::optional<std::filesystem::path> git_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> common_dir(const std::filesystem::path& dir);
// Where `git rev-parse --git-path hooks` leads: the common directory's "hooks". None when the
// configuration names a hooks path (or includes another file), which only git resolves.
std::optional<std::filesystem::path> hooks_dir(const std::filesystem::path& dir);
// Whether the repository's own configuration file sets each name (lower case, as "gc.auto")
// once, to exactly that value: then `git config <name> <value>` would change nothing. False
// whenever only git can tell (that file includes another, no native scope).
bool local_config_holds(const std::filesystem::path& dir,
                        const std::vector<std::pair<std::string, std::string>>& settings);

// ---- Ancestry ----
// Stands in for `git merge-base --is-ancestor A B` (exit 0 yes, 1 no).
Tri is_ancestor(const std::filesystem::path& dir, const EnvPairs& env, const std::string& a, const std::string& b);
Tri ancestry_in_repository(git_repository* repo, const std::string& a, const std::string& b);
// Stands in for `git merge-base --is-ancestor C TIP` for each candidate C (full ids), reading the
// tip's history once: when it holds more than `most_commits` commits, or a candidate is not a
// commit this store holds, that answer (or every one) is left to the caller.
std::vector<Tri> are_ancestors(const std::filesystem::path& dir, const EnvPairs& env,
                               const std::vector<std::string>& candidates, const std::string& tip,
                               std::uint64_t most_commits);
Tri ancestry_in_context(const native_objects::ReadContext& context, const native_objects::Oid& a,
                        const native_objects::Oid& b);
// Whether the answer cache describes the questions about (dir, extra store) as resting on
// objects named by full id alone; is_ancestor then walks the commits itself. The answer cache
// registers it before main (its memo serves its own questions too); without one, it does not.
using ObjectsByIdCheck = bool (*)(const std::filesystem::path& dir,
                                  const std::optional<std::filesystem::path>& extra_store);
void set_objects_by_id_check(ObjectsByIdCheck check);

// ---- Line counts ----
// Whether some path holds fewer lines at `b` than at `a` (both named by full id), read in `dir`
// with the optional extra object store (native_objects::some_path_loses_lines); cannot tell
// outside a native scope, when a GIT_ variable steers git, or when the objects cannot be read.
Tri some_path_loses_lines(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& extra_store,
                          const std::string& a, const std::string& b);

// ---- Paths a range touched ----
// Every path some commit of from..to (both full ids) changed, as `git log --name-only
// --no-renames --cc` lists them: a commit against its parent, a merge the paths it changed
// against every parent. None (ask git) outside a native scope, when a GIT_ variable steers git,
// for a root commit in the range, or when an object cannot be read.
std::optional<std::vector<std::string>> touched_paths(const std::filesystem::path& dir,
                                                      const std::optional<std::filesystem::path>& extra_store,
                                                      const std::string& from, const std::string& to);

// ---- Messages of a range that may matter ----
// What a caller looks for in the messages of a range: a subject (the message's first line, ASCII
// white space trimmed), the number N of a subject ending "(#N)", or bytes anywhere in a message.
struct MessageNeedles {
  std::vector<std::string> subjects;
  std::vector<std::string> subject_numbers;
  std::vector<std::string> anywhere;
};
// The commits of git's range from..to (both full ids), in the order `git log --reverse` prints
// them, each with its raw message, keeping only those whose message may hold a needle (every one
// that does, perhaps more). The messages of to's history are read once a scope and indexed, so a
// question costs the walk of the range's ids and the messages it keeps. None: ask git.
std::optional<std::vector<std::pair<std::string, std::string>>> range_messages_matching(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& extra_store, const std::string& from,
    const std::string& to, const MessageNeedles& needles);

// ---- History answers ----
// The byte-exact answer of the git command `question` stands for, run in `dir` with
// GIT_ALTERNATE_OBJECT_DIRECTORIES=`alternates` when given; none means "ask git".
// The caller sets the fresh-read budget around the call and drops an answer when the budget
// reads zero afterwards.
std::optional<native_objects::GitAnswer> answer_git(const native_objects::NativeQuestion& question,
                                                    const std::filesystem::path& dir,
                                                    const std::optional<std::string>& alternates);
// The same for git's argument words: recognised (native_objects::recognize_question) and
// answered, or none.
std::optional<native_objects::GitAnswer> answer_git_words(const std::vector<std::string>& args,
                                                          const std::filesystem::path& dir,
                                                          const std::optional<std::string>& alternates);
std::optional<native_objects::GitAnswer> answer_with_repository(const native_objects::NativeQuestion& question,
                                                                git_repository* repo);

}  // namespace korvel::native_refs
