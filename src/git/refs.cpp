#include "git/refs.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "git/bytes.hpp"
#include "git/index.hpp"
#include "git/native.hpp"
#include "git/new_branch_name.hpp"
#include "native_objects/path_key.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/native_refs.hpp"
#include "git/read_cache.hpp"
#include "git/readers.hpp"
#include "git/verbs.hpp"
#include "git/git_text.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

namespace {


}  // namespace

Result<void> refuse_option_word(std::string_view text, std::string_view what) {
  if (!looks_like_option(text)) return ok();
  return Error::InvalidInput(fmt::format("the {} {} begins with \"-\", which git would read as an option; nothing ran",
                                         what, debug_quoted(text)));
}

Result<fs::path> own_git_dir(const fs::path& dir) {
  if (auto native = read_fresh([&] { return native_refs::git_dir(dir); })) return *native;
  KORVEL_TRY_ASSIGN(GitOutput out, read_fresh([&] { return absolute_git_dir_checked(dir); }));
  return fs::path(trimmed_text(out.out));
}

Result<fs::path> git_common_dir(const fs::path& dir) {
  if (auto native = native_refs::common_dir(dir)) return *native;
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"rev-parse", "--git-common-dir"}, dir));
  fs::path p(trimmed_text(out.out));
  if (p.is_relative()) p = dir / p;
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

Result<fs::path> objects_dir(const fs::path& dir) {
  if (auto n = native::objects_dir(dir)) return *n;
  return git_path(dir, "objects");
}

Result<bool> is_work_tree_checked(const fs::path& dir) {
  if (native_scope_open() && native_refs::layout(dir)) return true;
  KORVEL_TRY_ASSIGN(GitOutput out, run_git({"rev-parse", "--is-inside-work-tree"}, dir));
  return out.code == 0 && trim_view(out.out) == "true";
}

bool is_work_tree(const fs::path& dir) {
  auto answer = is_work_tree_checked(dir);
  return answer.ok() && *answer;
}

namespace {

Result<bool> status_lists_anything(const fs::path& dir, std::vector<std::string> args) {
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked(args, dir));
  if (!out.out_valid || !out.read_problems.empty()) {
    // A name that is not valid text (or a listing cut short) must never read as a clean tree.
    return Error::InvalidInput(fmt::format(
        "git status --porcelain in {} printed what could not be read as text, so whether the work tree is clean "
        "cannot be told; nothing was changed",
        path_text(dir)));
  }
  if (!trim_view(out.out).empty()) return true;
  // An edit git is told not to look at (assume-unchanged, skip-worktree) is no less an edit.
  KORVEL_TRY_ASSIGN(std::vector<HiddenEdit> hidden, hidden_edits(dir));
  return !hidden.empty();
}

}  // namespace

Result<bool> is_dirty(const fs::path& dir) {
  // Untracked files are asked for outright: a status.showUntrackedFiles=no of the user's or the
  // repository's would otherwise report a tree holding new files as clean, and they would be
  // cleaned away as nobody's work.
  return status_lists_anything(dir, {"status", "--porcelain", "--untracked-files=normal"});
}

Result<bool> is_dirty_outside_submodules(const fs::path& dir) {
  return status_lists_anything(dir, {"status", "--porcelain", "--untracked-files=normal", "--ignore-submodules=all"});
}

Result<std::vector<std::string>> submodules_with_own_changes(const fs::path& dir) {
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_bytes_checked({"status", "--porcelain=v2", "-z", "--untracked-files=normal",
                                                          "--ignore-submodules=none"},
                                                         dir));
  // An ordinary change reads "1 XY SUB mH mI mW hH hI path", a rename "2 ..." with the old path in
  // the next field; SUB is "S" then C, M and U (or ".") for a submodule.
  std::vector<std::string> paths;
  const std::vector<std::string> fields = nul_fields(out.out);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    const bool renamed = f.starts_with("2 ");
    if (renamed) ++i;
    if (!(f.starts_with("1 ") || renamed) || f.size() < 10 || f[5] != 'S') continue;
    if (f[7] != 'M' && f[8] != 'U') continue;
    std::size_t at = 0;
    for (int spaces = 0; at < f.size() && spaces < (renamed ? 9 : 8); ++at)
      if (f[at] == ' ') ++spaces;
    paths.push_back(f.substr(at));
  }
  return paths;
}

Result<std::vector<SubmoduleBump>> bumps_on_no_remote(const fs::path& dir, const std::string& base) {
  std::vector<SubmoduleBump> found;
  std::error_code ec;
  if (!fs::exists(dir / ".gitmodules", ec)) return found;
  KORVEL_TRY_ASSIGN(GitOutput setting, run_git({"config", "--get", "push.recurseSubmodules"}, dir));
  if (trimmed_text(setting.out) != "check") return found;
  KORVEL_TRY(refuse_option_word(base, "base"));
  KORVEL_TRY_ASSIGN(GitOutput diff, run_git_bytes_checked({"diff", "--raw", "-z", "--no-abbrev", "--no-renames",
                                                           "--ignore-submodules=none", base + "...HEAD"},
                                                          dir));
  // ":OLDMODE NEWMODE OLD NEW STATUS" then the path, each ended by a NUL.
  const std::vector<std::string> fields = nul_fields(diff.out);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& head = fields[i];
    if (head.size() < 15 || head[0] != ':' || head.compare(8, 6, "160000") != 0) continue;
    const std::size_t new_id = head.find(' ', 15) + 1;
    const std::string commit = head.substr(new_id, head.find(' ', new_id) - new_id);
    const fs::path checkout = dir / fs::path(fields[i + 1]);
    if (!fs::exists(checkout / ".git", ec)) continue;
    KORVEL_TRY_ASSIGN(GitOutput unpushed, run_git({"rev-list", "-n", "1", commit, "--not", "--remotes"}, checkout));
    if (unpushed.code == 0 && !trimmed_text(unpushed.out).empty()) found.push_back({fields[i + 1], commit});
  }
  return found;
}

Result<std::string> head_commit(const fs::path& dir) {
  // An unborn HEAD is left to git, whose refusal is the answer.
  if (auto n = native::resolve_revision(dir, "HEAD"); n.kind == native::Revision::Kind::Id) return n.id;
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"rev-parse", "HEAD"}, dir));
  return trimmed_text(out.out);
}

Result<std::string> current_branch(const fs::path& dir) {
  // The symbolic reference itself: `rev-parse --abbrev-ref` answers "heads/x" when a tag x
  // also exists, which names no branch.
  if (const auto* layout = native_scope_open() ? native_refs::layout(dir) : nullptr) {
    const native_refs::RefAnswer head = layout->ref("HEAD");
    if (head.kind == native_refs::RefAnswer::Kind::Symbolic)
      return head.target.rfind("refs/heads/", 0) == 0 ? head.target.substr(11) : std::string("HEAD");
    if (head.kind == native_refs::RefAnswer::Kind::Direct) return std::string("HEAD");
  }
  KORVEL_TRY_ASSIGN(GitOutput out, run_git({"symbolic-ref", "-q", "HEAD"}, dir));
  if (out.code == 1) return std::string("HEAD");
  if (out.code != 0)
    return Error::InvalidInput(fmt::format("git symbolic-ref -q HEAD failed (exit {}): {}", out.code, failure_detail(out)));
  std::string full = trimmed_text(out.out);
  if (full.rfind("refs/heads/", 0) != 0) return std::string("HEAD");
  return full.substr(11);
}

std::optional<std::string> resolve_commit(const fs::path& dir, const std::string& revision) {
  if (looks_like_option(revision)) return std::nullopt;
  auto n = native::resolve_revision(dir, revision);
  if (n.kind == native::Revision::Kind::Absent) return std::nullopt;
  if (n.kind == native::Revision::Kind::Id) return n.id;
  auto out = run_git({"rev-parse", "--verify", revision + "^{commit}"}, dir);
  if (!out.ok() || out->code != 0) return std::nullopt;
  return trimmed_text(out->out);
}

bool ref_exists(const fs::path& dir, const std::string& reference) {
  if (looks_like_option(reference)) return false;
  // show-ref --verify takes full reference names (and HEAD) only, while the native resolution
  // also finds short names; and a reference to a tree or blob exists for show-ref but resolves
  // to no commit natively, so "none" counts only when the layout does not list the name.
  if (reference == "HEAD" || reference.rfind("refs/", 0) == 0) {
    auto n = native::resolve_revision(dir, reference);
    if (n.kind == native::Revision::Kind::Id) return true;
    if (n.kind == native::Revision::Kind::Absent) {
      auto listed = reference == "HEAD" ? native::Tri::No : native::ref_listed(dir, reference);
      if (listed == native::Tri::No) return false;
      if (listed == native::Tri::Yes) return true;
    }
  }
  auto out = run_git({"show-ref", "--verify", "--quiet", reference}, dir);
  return out.ok() && out->code == 0;
}

bool has_origin(const fs::path& dir) {
  if (native::remote_url(dir)) return true;
  auto out = run_git({"remote", "get-url", "origin"}, dir);
  return out.ok() && out->code == 0;
}

Result<std::string> origin_url(const fs::path& dir) {
  std::string candidate;
  if (auto n = native::remote_url(dir)) {
    candidate = *n;
  } else {
    KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"remote", "get-url", "origin"}, dir));
    candidate = trimmed_text(out.out);
  }
  if (trim_view(candidate).empty() || candidate.find_first_of("\r\n") != std::string::npos) {
    return Error::InvalidInput(fmt::format("git remote {} returned an unusable URL", debug_quoted("origin")));
  }
  return candidate;
}

bool is_covered_by_refs(const fs::path& dir, const std::string& revision) {
  if (looks_like_option(revision)) return false;
  auto out = run_git({"rev-list", "--count", revision, "--not", "--all", "--"}, dir);
  return out.ok() && out->code == 0 && trim_view(out->out) == "0";
}

Result<void> update_ref(const fs::path& dir, const std::string& reference, const std::string& value) {
  KORVEL_TRY(refuse_option_word(reference, "reference"));
  KORVEL_TRY(refuse_option_word(value, "revision"));
  KORVEL_TRY(run_git_checked({"update-ref", reference, value}, dir));
  return ok();
}

void delete_ref(const fs::path& dir, const std::string& reference) {
  if (looks_like_option(reference)) return;
  (void)run_git({"update-ref", "-d", reference}, dir);
}

bool delete_ref_at(const fs::path& dir, const std::string& reference, const std::string& expected) {
  if (looks_like_option(reference) || looks_like_option(expected)) return false;
  auto out = run_git({"update-ref", "-d", reference, expected}, dir);
  return out.ok() && out->code == 0;
}

std::vector<std::string> stash_entries(const fs::path& dir) {
  auto tip = resolve_commit(dir, "refs/stash");
  if (!tip) return {};
  std::vector<std::string> out;
  auto log = run_git({"log", "-g", "--format=%H", "refs/stash", "--"}, dir);
  if (log.ok() && log->code == 0) {
    for (auto line : split_all(log->out, '\n')) {
      auto id = trim_view(line);
      if (!id.empty()) out.emplace_back(id);
    }
  }
  if (std::find(out.begin(), out.end(), *tip) == out.end()) out.insert(out.begin(), *tip);
  return out;
}

Result<void> detach_head_at(const fs::path& dir) {
  KORVEL_TRY_ASSIGN(std::string commit, head_commit(dir));
  KORVEL_TRY(run_git_checked({"update-ref", "--no-deref", "HEAD", commit}, dir));
  return ok();
}

// ---- branch listings

Result<std::vector<std::string>> local_branch_names(const fs::path& dir) {
  if (auto refs = native::list_refs(dir)) {
    std::vector<std::string> names;
    for (const auto& r : *refs) names.push_back(r.first);
    return names;
  }
  // Full names, the prefix taken off: `%(refname:short)` answers "heads/x" when a tag x exists.
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_bytes_checked({"for-each-ref", "--format=%(refname)", "refs/heads"}, dir));
  if (!out.read_problems.empty()) return Error::InvalidInput(fmt::format("git for-each-ref in {} could not list its branches whole", path_text(dir)));
  std::vector<std::string> names;
  for (auto line : split_lines(out.out)) {
    if (line.substr(0, 11) == "refs/heads/") names.emplace_back(line.substr(11));
  }
  return names;
}

Result<std::vector<RefTip>> local_branch_tips(const fs::path& dir) {
  std::vector<RefTip> tips;
  if (auto refs = native::list_refs(dir)) {
    for (const auto& r : *refs) tips.push_back({r.first, r.second});
    return tips;
  }
  KORVEL_TRY_ASSIGN(GitOutput out,
                    run_git_bytes_checked({"for-each-ref", "--format=%(refname)%00%(objectname)", "refs/heads"}, dir));
  if (!out.read_problems.empty()) return Error::InvalidInput(fmt::format("git for-each-ref in {} could not list its branches whole", path_text(dir)));
  for (auto& [name, id] : name_and_id_lines(out.out))
    if (name.rfind("refs/heads/", 0) == 0) tips.push_back({name.substr(11), std::move(id)});
  return tips;
}

BranchTipProbe branch_tip_exact(const fs::path& dir, const std::string& branch) {
  std::error_code ec;
  if (!fs::exists(dir, ec) || ec) return {BranchTipProbe::Kind::Missing, ""};
  std::string ref = "refs/heads/" + branch;
  if (native_scope_open()) {
    if (const auto* layout = native_refs::layout(dir)) {
      const native_refs::RefAnswer tip = layout->ref(ref);
      if (tip.kind == native_refs::RefAnswer::Kind::Absent) return {BranchTipProbe::Kind::Missing, ""};
      if (tip.kind != native_refs::RefAnswer::Kind::CannotTell) {
        if (!tip.id) return {BranchTipProbe::Kind::Missing, ""};
        std::string id = tip.id->hex();
        if (is_object_id(id)) return {BranchTipProbe::Kind::Tip, id};
        return {BranchTipProbe::Kind::Missing, ""};
      }
    }
  }
  auto out = run_git({"for-each-ref", "--format=%(objectname)", ref}, dir);
  if (!out.ok()) return {BranchTipProbe::Kind::Unreadable, out.error().fmt()};
  if (out->code != 0) return {BranchTipProbe::Kind::Unreadable, failure_detail(*out)};
  auto t = trimmed_text(out->out);
  if (t.empty()) return {BranchTipProbe::Kind::Missing, ""};
  if (is_object_id(t)) return {BranchTipProbe::Kind::Tip, t};
  return {BranchTipProbe::Kind::Unreadable, fmt::format("git listed {} as {}, which is not one commit", ref, debug_quoted(t))};
}

Result<std::optional<std::map<std::string, std::string>>> origin_heads(const fs::path& dir) {
  using Map = std::map<std::string, std::string>;
  KORVEL_TRY_ASSIGN(GitOutput out, run_git({"ls-remote", "--heads", "origin"}, dir));
  if (out.code != 0 || !out.out_valid) return std::optional<Map>{};
  Map heads;
  for (auto line : split_lines(out.out)) {
    if (trim_view(line).empty()) continue;
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::optional<Map>{};
    auto id = line.substr(0, tab), ref = line.substr(tab + 1);
    if (ref.substr(0, 11) != "refs/heads/" || !is_object_id(id)) return std::optional<Map>{};
    heads[std::string(ref.substr(11))] = std::string(id);
  }
  return std::optional<Map>(std::move(heads));
}

Result<OriginBranchProbe> branch_exists_on_origin(const fs::path& dir, const std::string& branch, const EnvPairs& env) {
  std::string ref = "refs/heads/" + branch;
  KORVEL_TRY_ASSIGN(GitOutput out, run_git({"ls-remote", "--exit-code", "origin", ref}, dir, env));
  if (out.code == 2) return OriginBranchProbe{OriginBranchProbe::Kind::Absent, ""};
  if (out.code != 0 || !out.out_valid) return OriginBranchProbe{};
  // The pattern matches by its tail: refs/heads/refs/heads/zz and refs/tags/refs/heads/zz answer
  // for refs/heads/zz too. Only the line that names the ref in full is its answer.
  std::optional<std::string> id;
  for (auto line : split_lines(out.out)) {
    if (trim_view(line).empty()) continue;
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) return OriginBranchProbe{};
    if (line.substr(tab + 1) != ref) continue;
    if (id || !is_object_id(line.substr(0, tab))) return OriginBranchProbe{};
    id = std::string(line.substr(0, tab));
  }
  if (!id) return OriginBranchProbe{OriginBranchProbe::Kind::Absent, ""};
  return OriginBranchProbe{OriginBranchProbe::Kind::Present, std::move(*id)};
}

Result<std::map<std::string, OriginBranchProbe>> branches_on_origin(const fs::path& dir,
                                                                   const std::vector<std::string>& branches) {
  std::vector<std::string> args{"ls-remote", "origin"};
  for (const auto& b : branches) {
    KORVEL_TRY(refuse_option_word(b, "branch"));
    args.push_back("refs/heads/" + b);
  }
  KORVEL_TRY_ASSIGN(GitOutput out, run_git(args, dir));
  std::map<std::string, OriginBranchProbe> probes;
  for (const auto& b : branches) probes[b] = OriginBranchProbe{};
  if (out.code != 0 || !out.out_valid) return probes;
  // Patterns match by their tail, as for one branch: only a line naming the ref in full answers.
  std::map<std::string, std::optional<std::string>> ids;
  bool readable = true;
  for (auto line : split_lines(out.out)) {
    if (trim_view(line).empty()) continue;
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) {
      readable = false;
      break;
    }
    const std::string_view ref = line.substr(tab + 1);
    if (!ref.starts_with("refs/heads/")) continue;
    const std::string name(ref.substr(11));
    if (!probes.count(name)) continue;
    if (ids[name] || !is_object_id(line.substr(0, tab))) ids[name] = std::string();  // two answers, or no id
    else ids[name] = std::string(line.substr(0, tab));
  }
  if (!readable) return probes;
  for (auto& [name, probe] : probes) {
    auto it = ids.find(name);
    if (it == ids.end()) probe = OriginBranchProbe{OriginBranchProbe::Kind::Absent, ""};
    else if (it->second && !it->second->empty()) probe = OriginBranchProbe{OriginBranchProbe::Kind::Present, *it->second};
  }
  return probes;
}

Result<std::uint64_t> count_unpushed(const fs::path& dir, const std::string& tip, const std::optional<std::string>& exclude) {
  KORVEL_TRY(refuse_option_word(tip, "revision"));
  std::optional<std::string> kept;
  if (exclude && resolve_commit(dir, *exclude)) kept = exclude;
  auto tips = native::branch_listing(dir);
  std::optional<std::string> tip_id;
  if (is_object_id(tip)) tip_id = tip;
  else {
    auto n = native::resolve_revision(dir, tip);
    if (n.kind == native::Revision::Kind::Id) tip_id = n.id;
  }
  std::vector<std::string> args;
  if (tips && tip_id) {
    std::set<std::string> set = *tips;
    if (kept) {
      if (auto id = resolve_commit(dir, *kept)) set.insert(*id);
    }
    args = {"rev-list", "--count", *tip_id, "--not"};
    for (const auto& id : set) args.push_back(id);
    args.push_back("--");
  } else {
    args = {"rev-list", "--count", tip, "--not", "--remotes=origin"};
    if (kept) args.push_back(*kept);
    args.push_back("--");
  }
  KORVEL_TRY_ASSIGN(GitOutput out, run_git(args, dir));
  if (out.code == 0) {
    unsigned long long n = 0;
    std::string t = trimmed_text(out.out);
    if (!parse_u64(t, n)) {
      return Error::InvalidInput(fmt::format("git counted the commits {} holds and answered {}, which is not a number of commits",
                                             debug_quoted(tip), debug_quoted(t)));
    }
    return static_cast<std::uint64_t>(n);
  }
  if (!resolve_commit(dir, tip)) return std::uint64_t{0};
  return Error::InvalidInput(fmt::format(
      "git could not count what {} holds in {}, and a count nobody got is not a count of none: {}", debug_quoted(tip),
      path_text(dir), trimmed_text(out.err)));
}

Result<std::vector<RefTip>> unpushed_branches(const fs::path& dir) {
  std::vector<RefTip> locals;
  std::set<std::string> origin_tips;
  auto refs = native::list_refs(dir);
  auto listing = native::branch_listing(dir);
  if (refs && listing) {
    for (const auto& r : *refs) locals.push_back({r.first, r.second});
    origin_tips = *listing;
  } else {
    KORVEL_TRY_ASSIGN(GitOutput out, run_git_bytes_checked({"for-each-ref", "--format=%(refname)%00%(objectname)",
                                                            "refs/heads", "refs/remotes/origin"},
                                                           dir));
    if (!out.read_problems.empty()) return Error::InvalidInput(fmt::format("git for-each-ref in {} could not list its branches whole", path_text(dir)));
    for (auto line : split_lines(out.out)) {
      auto f = split_all(line, '\0');
      if (f.size() < 2) continue;
      if (f[0].substr(0, 11) == "refs/heads/") locals.push_back({std::string(f[0].substr(11)), std::string(f[1])});
      else if (f[0].substr(0, 20) == "refs/remotes/origin/") origin_tips.insert(std::string(f[1]));
    }
  }
  std::vector<RefTip> kept;
  for (auto& t : locals) {
    if (origin_tips.count(t.tip)) continue;
    KORVEL_TRY_ASSIGN(std::uint64_t n, count_unpushed(dir, t.tip));
    if (n > 0) kept.push_back(t);
  }
  return kept;
}

// ---- ref-name rules

bool is_acceptable_branch_name(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  if (native_refs::ref_name_is_well_formed(name)) return true;
  static std::mutex mu;
  static std::map<std::string, bool> memo;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = memo.find(name); it != memo.end()) return it->second;
  auto out = run_git({"check-ref-format", "refs/heads/" + name});
  bool answer = out.ok() && out->code == 0;
  memo[name] = answer;
  return answer;
}

CheckedBranchName checked_branch_name(const std::string& text) {
  if (is_acceptable_branch_name(text)) return {true, text};
  return {false, debug_quoted(text) + " is a name git would not accept"};
}

namespace {

// Names git resolves before it looks at refs/heads/: HEAD and @, its own files under the git
// directory (FETCH_HEAD, ORIG_HEAD, MERGE_HEAD...), and full ref names.
bool reads_as_revision(std::string_view name) {
  if (name == "HEAD" || name == "@" || name.starts_with("refs/")) return true;
  if (!name.ends_with("_HEAD")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

}  // namespace

CheckedBranchName checked_new_branch_name(const std::string& text) {
  if (!text.empty() && text[0] == '-') return {false, debug_quoted(text) + " reads as an option, not as a branch name"};
  if (reads_as_revision(text))
    return {false, debug_quoted(text) + " is a name git reads as a revision before any branch of that name"};
  return checked_branch_name(text);
}

// ---- default branch of origin

namespace {

// Inside a native scope (the recoverable report and its examinations), one answer per checkout:
// each identity's checkout is asked by the census and the examination alike, and an answer that
// ends in `ls-remote` starts the remote's own process too. Emptied with the thread's other caches,
// and so before any command that may write.
thread_local std::map<std::string, std::string> t_default_branches;
[[maybe_unused]] const bool default_branches_registered = [] {
  native_objects::add_thread_cache_emptier([] { t_default_branches.clear(); });
  return true;
}();

Result<std::string> ask_default_branch_of_origin(const fs::path& dir);

}  // namespace

Result<std::string> default_branch_of_origin(const fs::path& dir) {
  if (!native_scope_open()) return ask_default_branch_of_origin(dir);
  const std::string key = native_objects::path_key(dir);
  if (auto it = t_default_branches.find(key); it != t_default_branches.end()) return it->second;
  KORVEL_TRY_ASSIGN(std::string answer, ask_default_branch_of_origin(dir));
  // The asking may have emptied the caches (a writing git command does); the answer still stands.
  t_default_branches[key] = answer;
  return answer;
}

namespace {

Result<std::string> ask_default_branch_of_origin(const fs::path& dir) {
  const native_refs::RepositoryLayout* layout = native_scope_open() ? native_refs::layout(dir) : nullptr;
  const native_refs::RefAnswer origin_head = layout ? layout->ref("refs/remotes/origin/HEAD") : native_refs::RefAnswer{};
  if (origin_head.kind != native_refs::RefAnswer::Kind::CannotTell) {
    const std::string prefix = "refs/remotes/origin/";
    if (origin_head.kind == native_refs::RefAnswer::Kind::Symbolic && origin_head.target.rfind(prefix, 0) == 0) {
      std::string rest = origin_head.target.substr(prefix.size());
      if (ref_exists(dir, prefix + rest)) return rest;
    }
  } else {
    KORVEL_TRY_ASSIGN(GitOutput out, run_git({"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}, dir));
    std::string t = trimmed_text(out.out);
    if (t.rfind("origin/", 0) == 0 && ref_exists(dir, "refs/remotes/" + t)) return t.substr(7);
  }
  {
    // The branch origin names as its HEAD is asked of it once a scope: nothing this program does,
    // a push included, changes it.
    const std::string fact = "origin HEAD of " + read_cache_key({}, dir, {}).dir.value_or("");
    std::optional<std::string> advertised = scope_fact(fact);
    if (!advertised) {
      KORVEL_TRY_ASSIGN(GitOutput out, run_git({"ls-remote", "--symref", "origin", "HEAD"}, dir));
      if (out.code == 0) {
        advertised = std::string();
        // The pattern HEAD answers for every ref ending in /HEAD too; only HEAD's own line counts.
        for (auto line : split_lines(out.out)) {
          if (line.size() < 16 || line.substr(0, 16) != "ref: refs/heads/") continue;
          auto rest = line.substr(16);
          auto tab = rest.find('\t');
          if (tab == std::string_view::npos || rest.substr(tab + 1) != "HEAD") continue;
          rest = rest.substr(0, tab);
          if (!rest.empty()) {
            advertised = std::string(rest);
            break;
          }
        }
        remember_scope_fact(fact, *advertised);
      }
    }
    if (advertised && !advertised->empty()) return *advertised;
  }
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"for-each-ref", "--format=%(refname:strip=3)", "refs/remotes/origin"}, dir));
  std::set<std::string> names;
  for (auto line : split_lines(out.out)) {
    if (!line.empty() && line != "HEAD") names.emplace(line);
  }
  auto refuse = [](const std::string& list) {
    return Error::InvalidInput(fmt::format(
        "cannot determine the default branch of remote {}: origin/HEAD is missing or stale, the remote advertises no "
        "HEAD of its own, and the plausible remote branches are {}; pass an explicit --base",
        debug_quoted("origin"), list));
  };
  if (names.size() == 1) return *names.begin();
  if (names.size() > 1) return refuse(join(std::vector<std::string>(names.begin(), names.end()), ", "));
  KORVEL_TRY_ASSIGN(GitOutput head, run_git({"symbolic-ref", "--quiet", "--short", "HEAD"}, dir));
  std::string t = trimmed_text(head.out);
  if (!t.empty()) return t;
  return refuse("none");
}

}  // namespace

// ---- commit facts and checked-out branch

Result<std::string> head_branch_of_checkout(const fs::path& dir) {
  auto fallback = [&] { return read_fresh([&] { return current_branch(dir); }); };
  fs::path gitdir = dir / ".git";
  std::error_code ec;
  if (!fs::is_directory(gitdir, ec)) {
    auto text = read_text_file(gitdir);
    if (!text) return fallback();
    std::string t = trimmed_text(*text);
    if (t.rfind("gitdir: ", 0) != 0) return fallback();
    fs::path p(t.substr(8));
    gitdir = p.is_absolute() ? p : dir / p;
  }
  auto head = read_text_file(gitdir / "HEAD");
  if (!head) return fallback();
  std::string h = trimmed_text(*head);
  if (h.rfind("ref: ", 0) == 0) {
    if (h.size() >= 16 && h.compare(5, 11, "refs/heads/") == 0) return h.substr(16);
    return fallback();
  }
  if (is_object_id(h)) return std::string("HEAD");
  return fallback();
}

Result<CommitFacts> copy_facts(const fs::path& dir, const std::string& commit) {
  KORVEL_TRY(refuse_option_word(commit, "revision"));
  std::string revision = commit;
  auto n = native::resolve_revision(dir, commit);
  if (n.kind == native::Revision::Kind::Id) revision = n.id;
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"log", "-1", "--format=%T%x00%P%x00%cI%x00%s", revision, "--"}, dir));
  std::string_view s = out.out;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::vector<std::string> pieces;
  for (int i = 0; i < 3; ++i) {
    auto nul = s.find('\0');
    if (nul == std::string_view::npos) break;
    pieces.emplace_back(s.substr(0, nul));
    s.remove_prefix(nul + 1);
  }
  if (pieces.size() < 3) {
    return Error::InvalidInput(fmt::format("git log -1 {} in {} printed no tree, parents, date, and subject: {}", revision,
                                           path_text(dir), debug_quoted(out.out)));
  }
  return CommitFacts{pieces[0], pieces[1], pieces[2], std::string(s)};
}

std::string remote_tracking_ref(const fs::path& dir, const std::string& branch) {
  if (ref_exists(dir, "refs/remotes/origin/" + branch)) return "refs/remotes/origin/" + branch;
  if (branch == "HEAD") return branch;
  return "refs/heads/" + branch;
}

std::string runnable_ref_name(const fs::path& dir, const std::string& full) {
  const std::string shown = shown_ref_name(full);
  if (shown == full) return full;
  // git looks a name up as itself, then under refs/, refs/tags/, refs/heads/, refs/remotes/.
  std::vector<std::string> before = {"refs/" + shown, "refs/tags/" + shown};
  if (full.rfind("refs/remotes/", 0) == 0) before.push_back("refs/heads/" + shown);
  if (full.rfind("refs/tags/", 0) == 0) before.pop_back();
  for (const auto& other : before)
    if (other != full && ref_exists(dir, other)) return full;
  // Names git finds in the repository directory itself (HEAD, FETCH_HEAD, …) come first of all.
  if (shown == "HEAD" || shown.ends_with("_HEAD")) return full;
  return shown;
}

std::string shown_ref_name(std::string_view full) {
  for (std::string_view prefix : {"refs/heads/", "refs/remotes/", "refs/tags/"})
    if (full.substr(0, prefix.size()) == prefix) return std::string(full.substr(prefix.size()));
  return std::string(full);
}

}  // namespace korvel::git
