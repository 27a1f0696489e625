#include "git/history.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "git/bytes.hpp"
#include "git/native.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/read_cache.hpp"
#include "git/git_text.hpp"
#include "git/touched_paths.hpp"
#include "recovery_cache/recovery_cache.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

namespace {

EnvPairs env_of(const RepoPair& repo) { return alternates_env(repo.store, std::nullopt); }

Result<void> revisions_ok(std::initializer_list<const std::string*> revisions) {
  for (const auto* r : revisions) KORVEL_TRY(refuse_option_word(*r, "revision"));
  return ok();
}

std::string resolved_end(const RepoPair& repo, const std::string& end) {
  auto n = native::resolve_revision(repo.dir, end);
  return n.kind == native::Revision::Kind::Id ? n.id : end;
}

std::vector<std::string> listing(const GitOutput& out) { return nul_fields(out.out); }

struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

// In process on the terms the runner answers history questions on: a native scope, no GIT_
// variable steering git, one absolute extra store, a configuration that leaves git's log as is.
bool history_in_process(const RepoPair& repo, const std::string& a, const std::string& b) {
  bool native = native_scope_open() && is_object_id(a) && is_object_id(b) && !native_refs::git_environment_steers();
  if (native && repo.store) {
    const std::string t = path_text(*repo.store);
    native = repo.store->is_absolute() && t.find_first_of(":\"\n") == std::string::npos;
  }
  if (native) {
    auto memo = recovery_cache::memo_lookup(repo.dir, 0, repo.store);
    native = memo && memo->records.empty();
  }
  return native;
}

// An in-process answer about commits named by id, which never changes: read back from the
// answer cache when an earlier run kept it, else computed (none: not answered) and kept.
template <class Compute>
std::optional<std::string> kept_id_answer(const RepoPair& repo, const std::vector<std::string>& words,
                                          const std::vector<std::string>& ids, Compute&& compute) {
  auto plan = recovery_cache::plan_id_answer(words, ids, repo.dir, env_of(repo));
  if (plan)
    if (auto kept = recovery_cache::lookup(*plan); kept && kept->code == 0) return kept->out;
  std::optional<std::string> answer = std::forward<Compute>(compute)();
  // Kept as text: an answer that is not UTF-8 could not be read back.
  if (answer && plan && is_valid_utf8(*answer)) recovery_cache::store(*plan, native_objects::GitAnswer{*answer, "", {}, 0});
  return answer;
}

}  // namespace

namespace native {
Tri some_path_loses_lines(const RepoPair& repo, const std::string& a, const std::string& b) {
  auto answer = kept_id_answer(repo, {"korvel:loses-lines", a, b}, {a, b}, [&]() -> std::optional<std::string> {
    switch (native_refs::some_path_loses_lines(repo.dir, repo.store, a, b)) {
      case native_refs::Tri::Yes: return "yes";
      case native_refs::Tri::No: return "no";
      default: return std::nullopt;
    }
  });
  if (!answer) return Tri::Unknown;
  return *answer == "yes" ? Tri::Yes : *answer == "no" ? Tri::No : Tri::Unknown;
}
}  // namespace native

bool object_exists(const RepoPair& repo, const std::string& object) {
  if (looks_like_option(object)) return false;
  // The question is about a commit either way: a peel the caller wrote is the one added here.
  std::string name = object;
  if (name.ends_with("^{commit}")) name.resize(name.size() - 9);
  // A reference is read as the commit it names, so that the question can be answered in-process.
  auto n = native::commit_exists(repo.dir, env_of(repo), resolved_end(repo, name));
  if (n != native::Tri::Unknown) return n == native::Tri::Yes;
  auto out = run_git_with_alternates({"cat-file", "-e", name + "^{commit}"}, repo);
  return out.ok() && out->code == 0;
}

Result<std::optional<std::string>> merge_base(const RepoPair& repo, const std::string& a, const std::string& b) {
  KORVEL_TRY(revisions_ok({&a, &b}));
  // Ends given as commits, so that the question can be answered in-process.
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_with_alternates({"merge-base", resolved_end(repo, a), resolved_end(repo, b)}, repo));
  if (out.code == 0) {
    std::string t = trimmed_text(out.out);
    if (t.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(t);
  }
  if (out.code == 1) return std::optional<std::string>{};
  return Error::InvalidInput(fmt::format("git merge-base {} {} failed: {}", a, b, failure_detail(out)));
}

Result<bool> is_ancestor(const RepoPair& repo, const std::string& a, const std::string& b) {
  KORVEL_TRY(revisions_ok({&a, &b}));
  // Ends given as commits, as merge_base gives them: a branch name alone would send every
  // question to git, and no answer about two commits is ever kept for the next run.
  const std::string from = resolved_end(repo, a), to = resolved_end(repo, b);
  const EnvPairs env = env_of(repo);
  // Whether one commit holds another never changes: the in-process answer is kept for later
  // runs beside git's, as a walk down a long base costs more than reading it back.
  std::optional<recovery_cache::GitAnswerPlan> plan;
  if (native_scope_open() && is_object_id(from) && is_object_id(to))
    plan = recovery_cache::plan_git_answer({"merge-base", "--is-ancestor", from, to}, repo.dir, env);
  if (plan) {
    auto kept = recovery_cache::lookup(*plan);
    if (kept && (kept->code == 0 || kept->code == 1)) return kept->code == 0;
  }
  auto n = native::is_ancestor(repo.dir, env, from, to);
  if (n != native::Tri::Unknown) {
    if (plan) recovery_cache::store(*plan, native_objects::GitAnswer{"", "", {}, n == native::Tri::Yes ? 0 : 1});
    return n == native::Tri::Yes;
  }
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_with_alternates({"merge-base", "--is-ancestor", a, b}, repo));
  if (out.code == 0) return true;
  if (out.code == 1) return false;
  return Error::InvalidInput(fmt::format("git merge-base failed: {}", failure_detail(out)));
}

Result<bool> object_exists_and_ancestor(const RepoPair& repo, const std::string& a, const std::string& b) {
  if (!object_exists(repo, a) || !object_exists(repo, b)) return false;
  return is_ancestor(repo, a, b);
}

Result<std::vector<bool>> objects_exist_and_ancestors(const RepoPair& repo, const std::vector<std::string>& candidates,
                                                      const std::string& tip) {
  // Reading the tip's history whole pays only where the candidates' walks would read more: a
  // history up to this many commits for each candidate.
  constexpr std::uint64_t kCommitsPerCandidate = 100;
  std::vector<native::Tri> batch;
  const std::string to = looks_like_option(tip) ? tip : resolved_end(repo, tip);
  if (is_object_id(to))
    batch = native::are_ancestors(repo.dir, env_of(repo), candidates, to, kCommitsPerCandidate * candidates.size());
  std::vector<bool> out(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i < batch.size() && batch[i] != native::Tri::Unknown) {
      out[i] = batch[i] == native::Tri::Yes;
      continue;
    }
    KORVEL_TRY_ASSIGN(bool held, object_exists_and_ancestor(repo, candidates[i], tip));
    out[i] = held;
  }
  return out;
}

Result<std::vector<LoggedCommit>> git_log_messages(const RepoPair& repo, const std::string& from, const std::string& to) {
  KORVEL_TRY(revisions_ok({&from, &to}));
  std::string range = resolved_end(repo, from) + ".." + resolved_end(repo, to);
  // A message is bytes: the markers looked for in it are ASCII, and one byte that is not UTF-8
  // must not make the whole range read as empty.
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_bytes_checked({"log", "--reverse", "--format=%H%x00%B%x00%x1e", range, "--"},
                                                         repo.dir, env_of(repo)));
  if (!out.read_problems.empty()) {
    return Error::InvalidInput(fmt::format(
        "git log {} in {} printed commit messages that could not be read whole, so what the range holds cannot be told",
        escaped_bytes(range), path_text(repo.dir)));
  }
  std::vector<LoggedCommit> commits;
  for (auto& [id, message] : log_message_records(out.out)) commits.push_back({std::move(id), std::move(message)});
  return commits;
}

Result<std::vector<LoggedCommit>> git_log_messages_matching(const RepoPair& repo, const std::string& from,
                                                            const std::string& to, const MessageNeedles& needles) {
  KORVEL_TRY(revisions_ok({&from, &to}));
  const std::string a = resolved_end(repo, from), b = resolved_end(repo, to);
  if (history_in_process(repo, a, b)) {
    std::vector<std::string> words{"korvel:messages-matching", a + ".." + b};
    for (const auto& n : needles.subjects) words.push_back("subject:" + n);
    for (const auto& n : needles.subject_numbers) words.push_back("number:" + n);
    for (const auto& n : needles.anywhere) words.push_back("anywhere:" + n);
    auto text = kept_id_answer(repo, words, {a, b}, [&]() -> std::optional<std::string> {
      auto kept = native_refs::range_messages_matching(repo.dir, repo.store, a, b, needles);
      if (!kept) return std::nullopt;
      // Read back as git's log of them would be (a message holding the record's separators is
      // left to git).
      std::string out;
      for (const auto& [id, message] : *kept) {
        if (message.find_first_of(std::string_view("\0\x1e", 2)) != std::string::npos) return std::nullopt;
        out += id;
        out.push_back('\0');
        out += message;
        out.push_back('\0');
        out += "\x1e\n";
      }
      return out;
    });
    if (text) {
      std::vector<LoggedCommit> commits;
      for (auto& [id, message] : log_message_records(*text)) commits.push_back({std::move(id), std::move(message)});
      return commits;
    }
  }
  return git_log_messages(repo, from, to);
}

Result<ContentFreeWalk> first_parent_trees(const RepoPair& repo, const std::string& tip, const std::optional<std::string>& stop) {
  KORVEL_TRY(revisions_ok({&tip}));
  KORVEL_TRY_ASSIGN(GitOutput out,
                    run_git_checked_with_alternates({"log", "--first-parent", "-n65", "--format=%H%x00%T", tip, "--"}, repo));
  auto lines = commit_tree_pairs(out.out);
  ContentFreeWalk walk;
  if (lines.empty()) {
    walk.reached = tip;
    return walk;
  }
  const std::string stop_id = stop.value_or("");
  std::size_t k = 0;
  for (; k + 1 < lines.size(); ++k) {
    if (!stop_id.empty() && lines[k].first == stop_id) break;
    if (lines[k].second != lines[k + 1].second) break;
    walk.content_free.push_back(lines[k].first);
  }
  walk.reached = lines[k].first;
  return walk;
}

Result<bool> revisions_differ(const RepoPair& repo, const std::string& a, const std::string& b) {
  KORVEL_TRY(revisions_ok({&a, &b}));
  KORVEL_TRY_ASSIGN(GitOutput out,
                    run_git_with_alternates({"diff", "--quiet", resolved_end(repo, a), resolved_end(repo, b), "--"}, repo));
  if (out.code == 0) return false;
  if (out.code == 1) return true;
  return Error::InvalidInput(fmt::format("git diff {} {} failed: {}", a, b, failure_detail(out)));
}

Result<std::uint64_t> shortstat_file_count(const RepoPair& repo, const std::string& a, const std::string& b) {
  KORVEL_TRY(revisions_ok({&a, &b}));
  KORVEL_TRY_ASSIGN(GitOutput out,
                    run_git_checked_with_alternates(
                        {"diff", "--shortstat", "--no-renames", resolved_end(repo, a), resolved_end(repo, b), "--"}, repo));
  std::string t = trimmed_text(out.out);
  if (t.empty()) return std::uint64_t{0};
  auto pos = t.find(" file");
  unsigned long long n = 0;
  if (pos == std::string::npos || !parse_u64(trim_view(std::string_view(t).substr(0, pos)), n)) {
    return Error::InvalidInput(fmt::format("git diff --shortstat {} {} did not begin with a count of files: {}", a, b, t));
  }
  return static_cast<std::uint64_t>(n);
}

Result<std::vector<std::string>> changed_paths(const RepoPair& repo, const std::string& a, const std::string& b) {
  KORVEL_TRY(revisions_ok({&a, &b}));
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_bytes_checked({"diff", "--name-only", "--no-renames", "-z", resolved_end(repo, a),
                                                          resolved_end(repo, b), "--"},
                                                         repo.dir, env_of(repo)));
  auto paths = listing(out);
  // Read as bytes, a listing is whole unless reading it failed; only then is it counted.
  if (out.read_problems.empty()) return paths;
  KORVEL_TRY_ASSIGN(std::uint64_t count, shortstat_file_count(repo, a, b));
  if (count == paths.size()) return paths;
  return Error::InvalidInput(fmt::format(
      "git diff {} {} listed {} path(s) and counted {}, so which paths it changed could not be read whole", a, b,
      paths.size(), count));
}

Result<std::vector<std::string>> touched_paths(const RepoPair& repo, const std::string& from, const std::string& to) {
  KORVEL_TRY_ASSIGN(std::vector<std::string> paths, changed_paths(repo, from, to));
  KORVEL_TRY(revisions_ok({&from, &to}));
  const std::string a = resolved_end(repo, from), b = resolved_end(repo, to);
  if (history_in_process(repo, a, b)) {
    auto text = kept_id_answer(repo, {"korvel:touched-paths", a + ".." + b}, {a, b}, [&]() -> std::optional<std::string> {
      auto touched = native_refs::touched_paths(repo.dir, repo.store, a, b);
      if (!touched) return std::nullopt;
      std::string out;
      for (const auto& p : *touched) {
        out += p;
        out.push_back('\0');
      }
      return out;
    });
    if (text) {
      auto touched = nul_fields(*text);
      paths.insert(paths.end(), touched.begin(), touched.end());
      std::sort(paths.begin(), paths.end());
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      return paths;
    }
  }
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_bytes_checked({"log", "-z", "--format=", "--name-only", "--no-renames", "--cc",
                                                          a + ".." + b, "--"},
                                                         repo.dir, env_of(repo)));
  if (!out.read_problems.empty())
    return Error::InvalidInput(fmt::format(
        "git log {}..{} listed paths that could not be read whole, so which paths its commits changed cannot be told", from, to));
  for (auto& p : listing(out)) paths.push_back(std::move(p));
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Result<std::vector<std::string>> changed_paths_under(const RepoPair& repo, const std::string& a, const std::string& b,
                                                     const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>{};
  KORVEL_TRY(revisions_ok({&a, &b}));
  std::vector<std::string> args = {"diff", "--name-only", "--no-renames", "-z", resolved_end(repo, a), resolved_end(repo, b), "--"};
  for (const auto& p : paths) args.push_back(":(literal)" + p);
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_bytes_checked(args, repo.dir, env_of(repo)));
  if (!out.read_problems.empty()) {
    return Error::InvalidInput(fmt::format("git diff {} {} listed paths that could not be read whole, so which paths it changed cannot be told", a, b));
  }
  auto listed = listing(out);
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  return listed;
}

Result<bool> carries_changes(const RepoPair& repo, const std::string& candidate, const std::string& base,
                             const std::string& tip) {
  KORVEL_TRY(revisions_ok({&candidate, &base, &tip}));
  // Every path a commit of the branch changed, not only where the ends differ: a change a later
  // commit undid must read undone in the candidate too.
  KORVEL_TRY_ASSIGN(auto paths, touched_paths(repo, base, tip));
  if (paths.empty()) return true;
  std::vector<std::string> args = {"diff", "--quiet", resolved_end(repo, tip), resolved_end(repo, candidate), "--"};
  for (const auto& p : paths) args.push_back(":(literal)" + p);
  KORVEL_TRY_ASSIGN(GitOutput d, run_git_with_alternates(args, repo));
  if (d.code == 0) return true;
  if (d.code == 1) return false;
  return Error::InvalidInput(
      fmt::format("git diff {} {} over {} paths failed: {}", tip, candidate, paths.size(), failure_detail(d)));
}

Result<bool> detect_landing_by_merge_tree(const RepoPair& repo, const std::string& target, const std::string& tip) {
  KORVEL_TRY(revisions_ok({&target, &tip}));
  ScratchDir scratch;
  {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/.tmpXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      int e = errno;
      return Error::InvalidInput(fmt::format("could not create a scratch object store for landing detection: {} (os error {})",
                                             std::strerror(e), e));
    }
    scratch.path = buf.data();
  }
  KORVEL_TRY_ASSIGN(fs::path objects, objects_dir(repo.dir));
  EnvPairs env = {{"GIT_OBJECT_DIRECTORY", path_text(scratch.path)}};
  for (auto& p : alternates_env(repo.store, objects)) env.push_back(p);
  KORVEL_TRY_ASSIGN(GitOutput merged, run_git({"merge-tree", "--write-tree", target, tip}, repo.dir, env));
  // A conflicted merge still prints its tree; exit 1 with nothing printed is git refusing a
  // revision it cannot find (2.39 exits 1 there), which is no answer at all.
  if (merged.code == 1 && !trim_view(merged.out).empty()) return false;
  if (merged.code != 0) {
    return Error::InvalidInput(
        fmt::format("git merge-tree --write-tree {} {} failed: {}", target, tip, failure_detail(merged)));
  }
  KORVEL_TRY_ASSIGN(GitOutput tree, run_git_checked({"rev-parse", "--verify", target + "^{tree}"}, repo.dir, env));
  if (merged.out.empty()) return false;
  return first_line(merged.out) == trim_view(tree.out);
}

}  // namespace korvel::git
