#include "git/remote.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/read_cache.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/verbs.hpp"
#include "locks/locks.hpp"
#include "native_refs/native_refs.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

namespace {

Result<locks::LockGuard> take_lock(const fs::path& dir, const char* name) {
  KORVEL_TRY_ASSIGN(fs::path common, git_common_dir(dir));
  return locks::acquire_at(common / name);
}

Result<bool> exits_zero(const std::vector<std::string>& args, const fs::path& dir) {
  KORVEL_TRY_ASSIGN(GitOutput out, run_git(args, dir));
  return out.code == 0;
}

}  // namespace

Result<void> fetch_origin_locked(const fs::path& dir) {
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, take_lock(dir, "korvel-fetch.lock"));
  KORVEL_TRY(run_git_checked({"fetch", "origin", "--prune"}, dir));
  return ok();
}

Result<bool> refresh_origin_head_locked(const fs::path& dir) {
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, take_lock(dir, "korvel-fetch.lock"));
  return exits_zero({"remote", "set-head", "origin", "--auto"}, dir);
}

Result<GitOutput> update_tracking_ref_locked(const fs::path& dir, const std::string& message, const std::string& reference,
                                             const std::string& value, const std::string& expected) {
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, take_lock(dir, "korvel-fetch.lock"));
  return update_ref_logged(dir, message, reference, value, expected);
}

Result<void> fetch_all_remotes_of(const fs::path& git_dir) {
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, locks::acquire_at(git_dir / "korvel-fetch.lock"));
  KORVEL_TRY(run_git_checked({"fetch", "--all", "--prune"}, git_dir));
  return ok();
}

Result<std::vector<std::pair<std::string, std::string>>> remote_fetch_urls(const fs::path& git_dir) {
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"--git-dir=" + git_dir.string(), "remote", "-v"}, git_dir));
  std::vector<std::pair<std::string, std::string>> remotes;
  constexpr std::string_view kFetch = " (fetch)";
  for (std::string_view line : split_lines(out.out)) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos || !line.ends_with(kFetch)) continue;
    const std::string_view url = line.substr(tab + 1, line.size() - tab - 1 - kFetch.size());
    remotes.emplace_back(std::string(line.substr(0, tab)), std::string(url));
  }
  return remotes;
}

Result<bool> fetch_branch_locked(const fs::path& dir, const std::string& branch) {
  KORVEL_TRY(refuse_option_word(branch, "branch"));
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, take_lock(dir, "korvel-fetch.lock"));
  return exits_zero({"fetch", "--no-tags", "--refmap=", "origin", "refs/heads/" + branch}, dir);
}

Result<bool> fetch_into_locked(const fs::path& dir, const std::string& object) {
  KORVEL_TRY(refuse_option_word(object, "object"));
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, take_lock(dir, "korvel-fetch.lock"));
  KORVEL_TRY_ASSIGN(bool fetched, exits_zero({"fetch", "--no-tags", "--refmap=", "origin", object}, dir));
  if (!fetched) return false;
  return object_exists(dir, object);
}

Result<OriginHeadNow> origin_head_now(const fs::path& dir) {
  auto ask = [&]() -> Result<OriginHeadNow> {
    KORVEL_TRY_ASSIGN(GitOutput out, run_git({"ls-remote", "--symref", "origin", "HEAD"}, dir));
    if (out.code != 0 || !out.out_valid)
      return Error::InvalidInput("origin cannot be asked what its HEAD names: " + failure_detail(out));
    OriginHeadNow head;
    // The pattern HEAD answers for every ref ending in /HEAD too; only HEAD's own lines count.
    for (auto line : split_lines(out.out)) {
      const auto tab = line.rfind('\t');
      if (tab == std::string_view::npos || line.substr(tab + 1) != "HEAD") continue;
      const std::string_view value = line.substr(0, tab);
      if (value.starts_with("ref: refs/heads/")) head.branch = std::string(value.substr(16));
      else if (is_object_id(value)) head.commit = std::string(value);
      else if (!value.starts_with("ref: ")) return Error::InvalidInput("origin answered its HEAD as " + debug_quoted(line));
    }
    if (head.branch) KORVEL_TRY(refuse_option_word(*head.branch, "branch"));
    return head;
  };
  KORVEL_TRY_ASSIGN(OriginHeadNow head, ask());
  if (head.commit.empty() || object_exists(RepoPair(dir), head.commit)) return head;
  {
    KORVEL_TRY_ASSIGN(locks::LockGuard lock, take_lock(dir, "korvel-fetch.lock"));
    // By name where HEAD names a branch: an advertised tip that moved meanwhile is no longer one
    // a server hands out by its id.
    KORVEL_TRY(run_git_checked({"fetch", "--no-tags", "--no-write-fetch-head", "--refmap=", "origin",
                                head.branch ? "refs/heads/" + *head.branch : head.commit},
                               dir));
  }
  if (object_exists(RepoPair(dir), head.commit)) return head;
  // Replaced on origin between the question and the fetch: what it holds now is asked again.
  KORVEL_TRY_ASSIGN(head, ask());
  if (head.commit.empty() || object_exists(RepoPair(dir), head.commit)) return head;
  return Error::InvalidInput("origin's HEAD moved to " + head.commit + " while it was fetched");
}

Result<bool> fetch_branch_from_path(const fs::path& dir, const fs::path& source, const std::string& branch) {
  std::string s = path_text(strip_verbatim_prefix(source));
  KORVEL_TRY(refuse_option_word(s, "source"));
  KORVEL_TRY(refuse_option_word(branch, "branch"));
  return exits_zero({"fetch", s, "refs/heads/" + branch + ":refs/heads/" + branch}, dir);
}

Result<bool> copy_missing_loose_objects(const fs::path& dir, const fs::path& source) {
  KORVEL_TRY_ASSIGN(fs::path from_common, git_common_dir(source));
  KORVEL_TRY_ASSIGN(fs::path to_common, git_common_dir(dir));
  const fs::path from = from_common / "objects", to = to_common / "objects";
  // Only a repository that borrows dir's objects: any other's loose objects are its own history,
  // which dir has no use for.
  std::ifstream alternates(from / "info" / "alternates");
  bool borrows = false, borrows_elsewhere = false;
  for (std::string line; std::getline(alternates, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::error_code same;
    if (fs::equivalent(fs::path(line).is_absolute() ? fs::path(line) : from / line, to, same) && !same)
      borrows = true;
    else
      borrows_elsewhere = true;
  }
  if (!borrows) return false;
  // What it borrows from anywhere else is no object dir holds.
  bool whole = !borrows_elsewhere;
  auto hex = [](const std::string& s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  std::error_code ec;
  for (fs::directory_iterator pack(from / "pack", ec), end; !ec && pack != end; pack.increment(ec))
    if (pack->path().extension() == ".pack") whole = false;
  ec.clear();
  for (fs::directory_iterator fan(from, ec), end; !ec && fan != end; fan.increment(ec)) {
    const std::string prefix = fan->path().filename().string();
    if (!hex(prefix, 2)) continue;
    for (fs::directory_iterator obj(fan->path(), ec); !ec && obj != end; obj.increment(ec)) {
      const std::string rest = obj->path().filename().string();
      if (!hex(rest, 38) && !hex(rest, 62)) continue;
      const fs::path target = to / prefix / rest;
      std::error_code e;
      if (fs::exists(target, e) || e) {
        if (e) whole = false;
        continue;
      }
      // Written beside its place and renamed into it, as git writes one: never seen half-written.
      fs::create_directories(target.parent_path(), e);
      const fs::path temporary = to / prefix / ("tmp_obj_korvel_" + rest);
      if (e || !fs::copy_file(obj->path(), temporary, fs::copy_options::overwrite_existing, e) || e) {
        fs::remove(temporary, e);
        whole = false;
        continue;
      }
      fs::rename(temporary, target, e);
      if (e) {
        fs::remove(temporary, e);
        whole = false;
      }
    }
    if (ec) break;
  }
  return whole && !ec;
}

Result<bool> fetch_branch_into(const fs::path& dir, const fs::path& source, const std::string& branch) {
  std::string s = path_text(strip_verbatim_prefix(source));
  KORVEL_TRY(refuse_option_word(s, "source"));
  KORVEL_TRY(refuse_option_word(branch, "branch"));
  return exits_zero({"fetch", s, "+refs/heads/" + branch + ":refs/heads/" + branch}, dir);
}

Result<bool> fetch_refspec(const fs::path& dir, const std::string& source, const std::string& branch,
                           const std::string& destination) {
  std::string s = fs::path(source).is_absolute() ? path_text(strip_verbatim_prefix(source)) : source;
  // A source such as --upload-pack=<command> would run a command.
  KORVEL_TRY(refuse_option_word(s, "source"));
  KORVEL_TRY(refuse_option_word(branch, "branch"));
  return exits_zero({"fetch", s, "+refs/heads/" + branch + ":" + destination}, dir);
}

Result<void> pin_object_retention(const fs::path& dir) {
  // Pinned by an earlier command: writing the same values again would change nothing.
  if (native_refs::local_config_holds(dir, {{"gc.auto", "0"}, {"gc.pruneexpire", "never"}})) return ok();
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, take_lock(dir, "korvel-retention.lock"));
  KORVEL_TRY(run_git_checked({"config", "gc.auto", "0"}, dir));
  KORVEL_TRY(run_git_checked({"config", "gc.pruneExpire", "never"}, dir));
  return ok();
}

Result<PushOutcome> push_porcelain(const fs::path& dir, const std::vector<std::string>& given, const EnvPairs& env) {
  // Every push sends exactly the references it names: no annotated tag that push.followTags
  // would send along, and no submodule commit that push.recurseSubmodules would push to another
  // remote. Neither was checked against the boundary. The user's own check that every submodule
  // commit is on a remote of its submodule pushes nothing more, so it is honoured: asked only
  // where the checkout has submodules at all.
  std::vector<std::string> args = given;
  if (!args.empty() && args[0] == "push") {
    std::string recurse = "--recurse-submodules=no";
    std::error_code ec;
    if (fs::exists(dir / ".gitmodules", ec)) {
      KORVEL_TRY_ASSIGN(GitOutput setting, run_git({"config", "--get", "push.recurseSubmodules"}, dir));
      if (trimmed_text(setting.out) == "check") recurse = "--recurse-submodules=check";
    }
    auto at = std::find(args.begin(), args.end(), "--porcelain");
    args.insert(at == args.end() ? args.begin() + 1 : at + 1, {"--no-follow-tags", recurse});
  }
  KORVEL_TRY_ASSIGN(GitOutput out, run_git(args, dir, env));
  std::string text = out.out + out.err;
  if (out.code == 0) return PushOutcome(PushAccepted{std::move(text)});
  return PushOutcome(PushRejected{std::move(text), rejected_ref_names(out.out), out.read_problems, out.code});
}

Result<PushOutcome> push_with_lease(const fs::path& dir, const std::string& reference,
                                    const std::optional<std::string>& expected, const EnvPairs& env) {
  KORVEL_TRY(refuse_option_word(reference, "reference"));
  if (!expected) return push_porcelain(dir, {"push", "--porcelain", "origin", reference}, env);
  return push_porcelain(dir, {"push", "--force-with-lease=" + reference + ":" + *expected, "--porcelain", "origin", reference},
                        env);
}

Result<void> refuse_moved_since_checked(const fs::path& dir, const std::string& branch, const std::string& checked) {
  const std::optional<std::string> now = read_fresh([&] { return resolve_commit(dir, "refs/heads/" + branch); });
  if (now == std::optional<std::string>(checked)) return ok();
  return Error::SyncConflict(fmt::format(
      "{} moved in {} while what it held was checked: it was at {} and is {} now, which nothing checked. Nothing "
      "was pushed; run the command again to check and push what it holds now",
      branch, path_text(dir), checked, now ? "at " + *now : std::string("gone")));
}

namespace {

Result<PushOutcome> push_checked_commit(const fs::path& dir, const std::string& branch, const std::string& checked,
                                        bool verify, const EnvPairs& env) {
  KORVEL_TRY(refuse_option_word(checked, "commit"));
  KORVEL_TRY(refuse_moved_since_checked(dir, branch, checked));
  std::vector<std::string> args{"push", "--porcelain"};
  if (!verify) args.push_back("--no-verify");
  args.insert(args.end(), {"origin", checked + ":refs/heads/" + branch});
  return push_porcelain(dir, args, env);
}

}  // namespace

Result<PushOutcome> push_branch_no_verify(const fs::path& dir, const std::string& branch, const std::string& checked) {
  return push_checked_commit(dir, branch, checked, false, {});
}

Result<PushOutcome> push_checked_branch(const fs::path& dir, const std::string& branch, const std::string& checked,
                                        const EnvPairs& env) {
  return push_checked_commit(dir, branch, checked, true, env);
}

Result<PushOutcome> push_built_onto_branch(const fs::path& dir, const std::string& branch, const std::string& commit,
                                           const std::string& local, const EnvPairs& env) {
  KORVEL_TRY(refuse_option_word(commit, "commit"));
  KORVEL_TRY(refuse_moved_since_checked(dir, branch, local));
  return push_porcelain(dir, {"push", "--porcelain", "origin", commit + ":refs/heads/" + branch}, env);
}

namespace {

// Whether git, naming a remote's ref by `spelling` on the destination side of a push, takes
// `name` for it, and whether as a strong match (git's own rules: the spelling is tried as is and
// under refs/, refs/tags/, refs/heads/, refs/remotes/ and refs/remotes/.../HEAD).
enum class SpellingMatch { None, Weak, Strong };

SpellingMatch spelling_match(std::string_view spelling, std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"", ""}, {"refs/", ""}, {"refs/tags/", ""}, {"refs/heads/", ""}, {"refs/remotes/", ""}, {"refs/remotes/", "/HEAD"}};
  bool matched = false;
  for (const auto& [prefix, suffix] : kRules)
    matched = matched || (name.size() == prefix.size() + spelling.size() + suffix.size() && name.starts_with(prefix) &&
                          name.substr(prefix.size(), spelling.size()) == spelling && name.ends_with(suffix));
  if (!matched) return SpellingMatch::None;
  const bool strong = name.size() == spelling.size() || spelling.size() + 5 == name.size() ||
                      name.starts_with("refs/heads/") || name.starts_with("refs/tags/");
  return strong ? SpellingMatch::Strong : SpellingMatch::Weak;
}

// A spelling of refs/heads/{branch} that names that ref alone among the origin's refs, or none.
// git reads a push's destination by its tail, so refs/heads/zz is ambiguous beside a branch
// called refs/heads/zz; heads/zz is not.
Result<std::optional<std::string>> unambiguous_spelling(const fs::path& dir, const std::string& branch) {
  KORVEL_TRY_ASSIGN(GitOutput out, run_git({"ls-remote", "origin"}, dir));
  if (out.code != 0 || !out.out_valid) return std::optional<std::string>();
  std::vector<std::string_view> names;
  for (auto line : split_lines(out.out)) {
    auto tab = line.find('\t');
    if (tab != std::string_view::npos) names.push_back(line.substr(tab + 1));
  }
  const std::string ref = "refs/heads/" + branch;
  for (const std::string& spelling : {ref, "heads/" + branch, branch}) {
    std::size_t strong = 0;
    bool target = false;
    for (std::string_view name : names) {
      if (spelling_match(spelling, name) != SpellingMatch::Strong) continue;
      ++strong;
      target = target || name == ref;
    }
    if (strong == 1 && target) return std::optional<std::string>(spelling);
  }
  return std::optional<std::string>();
}

}  // namespace

Result<PushOutcome> push_delete_with_lease(const fs::path& dir, const std::string& branch, const std::string& expected) {
  const std::string ref = "refs/heads/" + branch;
  auto push = [&](const std::string& spelling) {
    return push_porcelain(dir, {"push", "--porcelain", "--no-verify", "--force-with-lease=" + ref + ":" + expected,
                                "--delete", "origin", spelling});
  };
  KORVEL_TRY_ASSIGN(PushOutcome outcome, push(ref));
  // git refuses before it sends anything when the name is ambiguous on the origin; another
  // spelling may name the branch alone.
  const auto* refused = std::get_if<PushRejected>(&outcome);
  if (!refused || refused->text.find("matches more than one") == std::string::npos) return outcome;
  KORVEL_TRY_ASSIGN(std::optional<std::string> spelling, unambiguous_spelling(dir, branch));
  if (!spelling || *spelling == ref) return outcome;
  return push(*spelling);
}

Result<PushOutcome> push_with_lease_no_verify(const fs::path& dir, const std::string& branch, const std::string& commit) {
  KORVEL_TRY(refuse_option_word(commit, "commit"));
  std::string ref = "refs/heads/" + branch;
  KORVEL_TRY_ASSIGN(PushOutcome outcome, push_porcelain(dir, {"push", "--porcelain", "--no-verify",
                                                              "--force-with-lease=" + ref + ":", "origin",
                                                              commit + ":" + ref}));
  // git checks no lease when there is nothing to update: a branch origin already has at this very
  // commit comes back "[up to date]" with exit 0. The branch was there, which this push refuses.
  if (auto* accepted = std::get_if<PushAccepted>(&outcome)) {
    for (auto line : split_lines(accepted->text)) {
      auto fields = split_all(line, '\t');
      if (fields.size() >= 2 && fields[0] == "=" && fields[1].size() > ref.size() &&
          fields[1].substr(fields[1].size() - ref.size() - 1) == ":" + ref) {
        return PushOutcome(PushRejected{std::move(accepted->text), {ref}, {}});
      }
    }
  }
  return outcome;
}

std::optional<std::string> push_rejection_reason(const PushOutcome& outcome) {
  const auto* r = std::get_if<PushRejected>(&outcome);
  if (!r) return std::nullopt;
  for (auto line : split_lines(r->text)) {
    if (line.substr(0, 2) != "!\t") continue;
    auto fields = split_all(line, '\t');
    if (fields.size() < 3) return std::nullopt;
    return std::string(fields[2]);
  }
  return std::nullopt;
}

}  // namespace korvel::git
