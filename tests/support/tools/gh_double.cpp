// A stand-in for `gh` in tests: a small stateful GitHub over local bare repositories.
// The host state is the JSON file named by KORVEL_GH_DOUBLE_STATE (written back after every
// change); every argument vector is appended to KORVEL_GH_DOUBLE_LOG as one compact JSON
// array per line. What it answers, and how it fails, is listed in tests/support/GH_DOUBLE.md.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "../github_ids.hpp"
#include "processes/processes.hpp"
#include "records/json.hpp"

namespace {

using korvel::records::Value;
using Args = std::vector<std::string>;

struct Answer {
  int exit = 0;
  std::string out, err;
};

std::string compact(const Value& v) { return korvel::records::to_compact(v); }

// ---------------------------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------------------------

Value g_state;
bool g_dirty = false;

Value& member(Value& object, std::string_view key, Value fallback) {
  if (!object.find(key)) object.set(key, std::move(fallback));
  return *object.find(key);
}

std::string text_of(const Value& v, std::string_view key, std::string fallback = {}) {
  const Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : fallback;
}

bool flag_of(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}

std::uint64_t uint_of(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_uint() ? static_cast<std::uint64_t>(m->as_uint()) : 0;
}

bool old_gh() { return flag_of(g_state, "old_gh"); }

// The host side of a repository: its pulls, runs, rules and protection.
Value* hosted(const std::string& slug) {
  Value* all = g_state.find("hosted");
  return all ? all->find(slug) : nullptr;
}

bool repo_exists(const std::string& slug) {
  const Value* repos = g_state.find("repos");
  return hosted(slug) || (repos && repos->find(slug));
}

Value* pull_of(const std::string& slug, std::uint64_t number) {
  Value* repo = hosted(slug);
  Value* pulls = repo ? repo->find("pulls") : nullptr;
  if (!pulls || !pulls->is_array()) return nullptr;
  for (Value& p : pulls->as_array())
    if (uint_of(p, "number") == number) return &p;
  return nullptr;
}

std::string now_text() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// ---------------------------------------------------------------------------------------------
// gh's failure forms
// ---------------------------------------------------------------------------------------------

Answer usage_error(const std::string& first_line, const std::string& command) {
  return {1, "", first_line + "\n\nUsage:  gh " + command + " [flags]\n\n"};
}

Answer unknown_flag(const std::string& flag, const std::string& command) {
  if (flag.size() >= 2 && flag[0] == '-' && flag[1] != '-')
    return usage_error("unknown shorthand flag: '" + flag.substr(1, 1) + "' in " + flag, command);
  return usage_error("unknown flag: " + flag, command);
}

Answer unknown_field(const std::string& field, const std::vector<std::string>& available) {
  std::string err = "Unknown JSON field: \"" + field + "\"\nAvailable fields:\n";
  for (const auto& f : available) err += "  " + f + "\n";
  return {1, "", err};
}

Answer http_error(int status, const std::string& message) {
  Value body = Value::object();
  body.set("message", Value(message));
  body.set("documentation_url", Value("https://docs.github.com/rest"));
  body.set("status", Value(std::to_string(status)));
  return {1, compact(body), "gh: " + message + " (HTTP " + std::to_string(status) + ")\n"};
}

Answer no_pull(std::uint64_t number) {
  return {1, "",
          "GraphQL: Could not resolve to a PullRequest with the number of " + std::to_string(number) +
              ". (repository.pullRequest)\n"};
}

Answer no_repo(const std::string& slug) {
  return {1, "", "GraphQL: Could not resolve to a Repository with the name '" + slug + "'. (repository)\n"};
}

// ---------------------------------------------------------------------------------------------
// Flag parsing
// ---------------------------------------------------------------------------------------------

struct FlagSpec {
  std::string long_name;
  char short_name = 0;
  bool takes_value = false;
  bool repeatable = false;
};

struct Parsed {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> values;  // by long name
  std::optional<Answer> refusal;
  bool has(const std::string& name) const { return values.count(name) > 0; }
  std::string value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? std::string() : it->second.back();
  }
};

Parsed parse_flags(const Args& args, std::size_t from, const std::vector<FlagSpec>& specs, const std::string& command) {
  Parsed p;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      p.positional.push_back(a);
      continue;
    }
    std::string name, inline_value;
    bool has_inline = false;
    const FlagSpec* spec = nullptr;
    if (a[1] == '-') {
      name = a.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_inline = true;
      }
      for (const auto& s : specs)
        if (s.long_name == name) spec = &s;
    } else {
      for (const auto& s : specs)
        if (s.short_name == a[1]) spec = &s;
      if (spec && a.size() > 2) {
        inline_value = a.substr(2);
        has_inline = true;
      }
    }
    if (!spec) {
      p.refusal = unknown_flag(a[1] == '-' ? "--" + name : a, command);
      return p;
    }
    std::string value;
    if (spec->takes_value) {
      if (has_inline) {
        value = inline_value;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        p.refusal = usage_error("flag needs an argument: --" + spec->long_name, command);
        return p;
      }
    }
    p.values[spec->long_name].push_back(value);
  }
  return p;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

std::optional<std::uint64_t> number_arg(const std::string& s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoull(s);
}

// ---------------------------------------------------------------------------------------------
// git in the bare origin
// ---------------------------------------------------------------------------------------------

struct GitRun {
  int code = -1;
  std::string out, err;
};

GitRun git(const std::string& dir, const Args& args) {
  korvel::platform::ProcessSpec spec;
  spec.argv = {"git", "-C", dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG_COUNT"})
    spec.env_overrides[name] = std::nullopt;
  spec.env_overrides["GIT_AUTHOR_NAME"] = "GitHub";
  spec.env_overrides["GIT_AUTHOR_EMAIL"] = "noreply@github.com";
  spec.env_overrides["GIT_COMMITTER_NAME"] = "GitHub";
  spec.env_overrides["GIT_COMMITTER_EMAIL"] = "noreply@github.com";
  spec.env_overrides["GIT_CONFIG_NOSYSTEM"] = "1";
  auto ran = korvel::processes::run(spec, std::nullopt, korvel::processes::kDefaultOutputLimit);
  GitRun r;
  if (!ran) return r;
  r.code = ran->exit.form == korvel::platform::ChildExit::Form::Exited ? ran->exit.value : 128;
  r.out = ran->stdout_bytes;
  r.err = ran->stderr_bytes;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r;
}

std::string origin_of(const std::string& slug) {
  Value* repo = hosted(slug);
  return repo ? text_of(*repo, "origin") : std::string();
}

// The commit a branch points at: in the origin when there is one, else in "branches".
std::optional<std::string> branch_tip(const std::string& slug, const std::string& branch) {
  std::string origin = origin_of(slug);
  if (!origin.empty()) {
    GitRun r = git(origin, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
    if (r.code == 0) return r.out;
    return std::nullopt;
  }
  Value* repo = hosted(slug);
  const Value* branches = repo ? repo->find("branches") : nullptr;
  const Value* tip = branches ? branches->find(branch) : nullptr;
  if (tip && tip->is_string()) return tip->as_string();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Pull requests
// ---------------------------------------------------------------------------------------------

const std::vector<std::string> kPrFields = {
    "additions",   "assignees",  "author",       "autoMergeRequest", "baseRefName",   "body",
    "changedFiles", "closed",    "closedAt",     "comments",         "commits",       "createdAt",
    "deletions",   "files",      "headRefName",  "headRefOid",       "headRepository", "headRepositoryOwner",
    "id",          "isCrossRepository", "isDraft", "labels",         "latestReviews", "maintainerCanModify",
    "mergeCommit", "mergeStateStatus", "mergeable", "mergedAt",      "mergedBy",      "milestone",
    "number",      "potentialMergeCommit", "projectCards", "reactionGroups", "reviewDecision", "reviewRequests",
    "reviews",     "state",      "statusCheckRollup", "title",       "updatedAt",     "url"};

std::string pull_url(const std::string& slug, std::uint64_t n) {
  return "https://github.com/" + slug + "/pull/" + std::to_string(n);
}

// The repository a pull request's head branch lives in: a fork's ("head_repo"), else its own.
std::string head_slug(const std::string& slug, const Value& pull) {
  std::string fork = text_of(pull, "head_repo");
  return fork.empty() ? slug : fork;
}

// The head commit a pull request shows: its branch's tip while open; once merged or closed, the
// head it had then (GitHub keeps it), else the branch's tip.
std::string pull_head_oid(const std::string& slug, const Value& pull) {
  if (const Value* fixed = pull.find("head_oid"); fixed) return fixed->is_string() ? fixed->as_string() : "";
  if (text_of(pull, "state") != "OPEN") {
    if (std::string merged = text_of(pull, "merged_head"); !merged.empty()) return merged;
    if (std::string closed = text_of(pull, "closed_head"); !closed.empty()) return closed;
  }
  if (auto tip = branch_tip(head_slug(slug, pull), text_of(pull, "head"))) return *tip;
  return "";
}

// `headRepositoryOwner` or `headRepository` of a pull, with ids of GitHub's shape.
Value head_repository_field(const std::string& slug, const Value& pull, bool owner) {
  const std::string of = head_slug(slug, pull);
  const std::size_t slash = of.find('/');
  Value v = Value::object();
  if (owner) {
    v.set("id", Value("U_" + of.substr(0, slash)));
    v.set("login", Value(of.substr(0, slash)));
  } else {
    v.set("id", Value("R_" + of));
    v.set("name", Value(slash == std::string::npos ? of : of.substr(slash + 1)));
  }
  return v;
}

std::optional<Value> pr_field(const std::string& slug, const Value& pull, const std::string& field) {
  std::uint64_t n = uint_of(pull, "number");
  if (field == "number") return Value(n);
  if (field == "url") return Value(pull_url(slug, n));
  if (field == "state") return Value(text_of(pull, "state", "OPEN"));
  if (field == "title") return Value(text_of(pull, "title"));
  if (field == "body") return Value(text_of(pull, "body"));
  if (field == "headRefName") return Value(text_of(pull, "head"));
  if (field == "baseRefName") return Value(text_of(pull, "base"));
  if (field == "headRefOid") return Value(pull_head_oid(slug, pull));
  if (field == "headRepositoryOwner") return head_repository_field(slug, pull, true);
  if (field == "headRepository") return head_repository_field(slug, pull, false);
  if (field == "isCrossRepository") return Value(head_slug(slug, pull) != slug);
  if (field == "isDraft") return Value(flag_of(pull, "draft"));
  if (field == "closed") return Value(text_of(pull, "state", "OPEN") != "OPEN");
  if (field == "mergeCommit") {
    std::string commit = text_of(pull, "merge_commit");
    if (commit.empty()) return Value(nullptr);
    Value v = Value::object();
    v.set("oid", Value(commit));
    return v;
  }
  if (field == "mergedAt") {
    std::string at = text_of(pull, "merged_at");
    return at.empty() ? Value(nullptr) : Value(at);
  }
  if (field == "mergeable") return Value(text_of(pull, "mergeable", "MERGEABLE"));
  if (field == "mergeStateStatus") return Value(text_of(pull, "merge_state_status", "CLEAN"));
  if (field == "autoMergeRequest") {
    if (!flag_of(pull, "auto_merge")) return Value(nullptr);
    Value v = Value::object();
    v.set("mergeMethod", Value("SQUASH"));
    return v;
  }
  if (field == "statusCheckRollup") {
    const Value* rollup = pull.find("rollup");
    return rollup ? *rollup : Value(nullptr);
  }
  return std::nullopt;
}

// The `--json` answer of one pull request, or gh's refusal of an unknown field.
std::optional<Answer> pr_json(const std::string& slug, const Value& pull, const std::string& fields, Value& out) {
  out = Value::object();
  for (const std::string& f : split(fields, ',')) {
    bool known = false;
    for (const auto& k : kPrFields) known = known || k == f;
    if (!known) return unknown_field(f, kPrFields);
    if (auto v = pr_field(slug, pull, f)) out.set(f, std::move(*v));
    else out.set(f, Value(nullptr));
  }
  return std::nullopt;
}

// The pull request a `pr` subcommand names by number with --repo, or gh's refusal.
struct PullTarget {
  std::string slug;
  std::optional<std::uint64_t> number;
  Value* pull = nullptr;
  std::optional<Answer> refusal;
};

PullTarget pull_target(const Parsed& p) {
  PullTarget t;
  t.slug = p.value("repo");
  t.number = p.positional.size() == 1 ? number_arg(p.positional[0]) : std::nullopt;
  if (!repo_exists(t.slug)) t.refusal = no_repo(t.slug);
  else if (!(t.pull = t.number ? pull_of(t.slug, *t.number) : nullptr)) t.refusal = no_pull(t.number.value_or(0));
  return t;
}


bool fine_grained_token() { return text_of(g_state, "token") == "fine-grained"; }

Answer pr_view(const Args& args) {
  Parsed p = parse_flags(args, 2, {{"repo", 'R', true}, {"json", 0, true}, {"jq", 'q', true}, {"web", 'w'},
                                   {"comments", 'c'}, {"template", 't', true}},
                         "pr view [<number> | <url> | <branch>]");
  if (p.refusal) return *p.refusal;
  std::string slug = p.value("repo");
  if (p.positional.size() != 1 || slug.empty()) return {1, "", "gh double: pr view needs a number and --repo\n"};
  auto n = number_arg(p.positional[0]);
  if (!repo_exists(slug)) return no_repo(slug);
  Value* pull = n ? pull_of(slug, *n) : nullptr;
  if (!pull) return n ? no_pull(*n) : Answer{1, "", "no pull requests found for branch \"" + p.positional[0] + "\"\n"};
  std::string fields = p.value("json");
  if (fields.empty()) return {0, text_of(*pull, "title") + "\n", ""};
  if (fine_grained_token() && fields.find("statusCheckRollup") != std::string::npos)
    return {1, "",
            "GraphQL: Resource not accessible by personal access token "
            "(repository.pullRequest.statusCheckRollup.nodes.0.commit.statusCheckRollup)\n"};
  Value out;
  if (auto refusal = pr_json(slug, *pull, fields, out)) return *refusal;
  return {0, compact(out) + "\n", ""};
}

Answer pr_list(const Args& args) {
  Parsed p = parse_flags(args, 2, {{"repo", 'R', true}, {"head", 'H', true}, {"base", 'B', true},
                                   {"state", 's', true}, {"json", 0, true}, {"limit", 'L', true},
                                   {"jq", 'q', true}, {"author", 'A', true}, {"label", 'l', true, true}},
                         "pr list");
  if (p.refusal) return *p.refusal;
  std::string slug = p.value("repo");
  if (!repo_exists(slug)) return no_repo(slug);
  std::string state = p.has("state") ? p.value("state") : "open";
  Value list = Value::array();
  Value* repo = hosted(slug);
  Value* pulls = repo ? repo->find("pulls") : nullptr;
  if (pulls && pulls->is_array()) {
    for (Value& stored : pulls->as_array()) {
      // A list lagging the pull's own state answers and filters by the state it lags at.
      Value pull = stored;
      if (std::string lag = text_of(stored, "listed_as"); !lag.empty()) pull.set("state", Value(lag));
      std::string s = text_of(pull, "state", "OPEN");
      bool state_ok = state == "all" || (state == "open" && s == "OPEN") || (state == "closed" && s == "CLOSED") ||
                      (state == "merged" && s == "MERGED");
      if (!state_ok) continue;
      if (p.has("head") && text_of(pull, "head") != p.value("head")) continue;
      if (p.has("base") && text_of(pull, "base") != p.value("base")) continue;
      Value out;
      if (p.has("json")) {
        if (auto refusal = pr_json(slug, pull, p.value("json"), out)) return *refusal;
      }
      list.push(std::move(out));
    }
  }
  if (!p.has("json")) return {0, "", ""};
  return {0, compact(list) + "\n", ""};
}

std::optional<std::string> read_text_file(const std::string& path);

Answer pr_create(const Args& args) {
  Parsed p = parse_flags(args, 2, {{"repo", 'R', true}, {"head", 'H', true}, {"base", 'B', true},
                                   {"title", 't', true}, {"body", 'b', true}, {"body-file", 'F', true},
                                   {"draft", 'd'}, {"fill", 'f'}, {"label", 'l', true, true},
                                   {"reviewer", 'r', true, true}, {"assignee", 'a', true, true}},
                         "pr create");
  if (p.refusal) return *p.refusal;
  std::string slug = p.value("repo"), head = p.value("head"), base = p.value("base");
  Value* repo = hosted(slug);
  if (!repo) return no_repo(slug);
  Value& pulls = member(*repo, "pulls", Value::array());
  std::uint64_t next = 1;
  for (const Value& pull : pulls.as_array()) {
    next = std::max(next, uint_of(pull, "number") + 1);
    if (text_of(pull, "state", "OPEN") == "OPEN" && head_slug(slug, pull) == slug && text_of(pull, "head") == head &&
        text_of(pull, "base") == base)
      return {1, "",
              "a pull request for branch \"" + head + "\" into branch \"" + base + "\" already exists:\n" +
                  pull_url(slug, uint_of(pull, "number")) + "\n"};
  }
  if (!branch_tip(slug, head) || !branch_tip(slug, base))
    return {1, "",
            "pull request create failed: GraphQL: Head sha can't be blank, Base sha can't be blank, Head ref must be "
            "a branch (createPullRequest)\n"};
  next = std::max(next, uint_of(*repo, "next_number"));
  std::string body = p.value("body");
  if (p.has("body-file")) {
    auto read = read_text_file(p.value("body-file"));
    if (!read) return {1, "", "open " + p.value("body-file") + ": no such file or directory\n"};
    body = *read;
  }
  Value pull = Value::object();
  pull.set("number", Value(next));
  pull.set("head", Value(head));
  pull.set("base", Value(base));
  pull.set("title", Value(p.value("title")));
  pull.set("body", Value(body));
  pull.set("draft", Value(p.has("draft")));
  pull.set("state", Value("OPEN"));
  pulls.push(std::move(pull));
  repo->set("next_number", Value(next + 1));
  g_dirty = true;
  std::string out = pull_url(slug, next) + "\n";
  if (const Value* after = repo->find("create_warning"); after && after->is_string()) out += after->as_string();
  return {0, out, ""};
}

// Squashes the head into the base of the origin, with the subject GitHub writes.
std::optional<Answer> squash_merge(const std::string& slug, Value& pull) {
  std::uint64_t n = uint_of(pull, "number");
  std::string subject = text_of(pull, "title") + " (#" + std::to_string(n) + ")";
  std::string origin = origin_of(slug);
  std::string head_oid = pull_head_oid(slug, pull);
  std::string commit;
  if (!origin.empty()) {
    std::string base = text_of(pull, "base");
    GitRun base_tip = git(origin, {"rev-parse", "--verify", "-q", "refs/heads/" + base});
    if (base_tip.code != 0 || head_oid.empty()) return Answer{1, "", "gh double: the origin lacks the base or head\n"};
    // A fork's head reaches the base repository as GitHub keeps it there: refs/pull/N/head.
    if (std::string fork = origin_of(head_slug(slug, pull)); head_slug(slug, pull) != slug && !fork.empty())
      git(origin, {"fetch", "-q", fork, "+refs/heads/" + text_of(pull, "head") + ":refs/pull/" + std::to_string(n) + "/head"});
    GitRun tree = git(origin, {"merge-tree", "--write-tree", base_tip.out, head_oid});
    if (tree.code != 0)
      return Answer{1, "",
                    "X Pull request " + slug + "#" + std::to_string(n) +
                        " is not mergeable: the merge commit cannot be cleanly created.\n"};
    std::string tree_id = tree.out.substr(0, tree.out.find('\n'));
    GitRun made = git(origin, {"commit-tree", tree_id, "-p", base_tip.out, "-m", subject});
    if (made.code != 0) return Answer{1, "", "gh double: commit-tree failed: " + made.err};
    GitRun moved = git(origin, {"update-ref", "refs/heads/" + base, made.out, base_tip.out});
    if (moved.code != 0) return Answer{1, "", "gh double: update-ref failed: " + moved.err};
    commit = made.out;
  } else {
    std::ostringstream fake;
    fake << std::hex << (0x5a5a0000u + n);
    commit = std::string(40 - fake.str().size(), 'c') + fake.str();
  }
  pull.set("merged_head", Value(head_oid));
  pull.set("state", Value("MERGED"));
  pull.set("merge_commit", Value(commit));
  pull.set("merged_at", Value(now_text()));
  pull.set("merged_subject", Value(subject));
  pull.set("auto_merge", Value(false));
  g_dirty = true;
  return std::nullopt;
}

Answer pr_merge(const Args& args) {
  Parsed p = parse_flags(args, 2, {{"repo", 'R', true}, {"squash", 's'}, {"merge", 'm'}, {"rebase", 'r'},
                                   {"auto", 0}, {"disable-auto", 0}, {"delete-branch", 'd'}, {"admin", 0},
                                   {"subject", 't', true}, {"body", 'b', true}, {"match-head-commit", 0, true}},
                         "pr merge [<number> | <url> | <branch>]");
  if (p.refusal) return *p.refusal;
  PullTarget target = pull_target(p);
  if (target.refusal) return *target.refusal;
  const std::string& slug = target.slug;
  Value* pull = target.pull;
  std::optional<std::uint64_t> n = target.number;
  std::string state = text_of(*pull, "state", "OPEN");
  if (state == "MERGED") return {1, "", "X Pull request " + slug + "#" + std::to_string(*n) + " was already merged\n"};
  if (state != "OPEN") return {1, "", "X Pull request " + slug + "#" + std::to_string(*n) + " is closed\n"};
  // A person's push that reaches the head between the caller's last look and this merge.
  Value* head_repo = hosted(head_slug(slug, *pull));
  Value* pushes = head_repo ? head_repo->find("push_on_merge") : nullptr;
  if (std::string pushed = pushes ? text_of(*pushes, text_of(*pull, "head")) : ""; !pushed.empty()) {
    GitRun moved = git(origin_of(head_slug(slug, *pull)), {"update-ref", "refs/heads/" + text_of(*pull, "head"), pushed});
    if (moved.code != 0) return {1, "", "gh double: push_on_merge failed: " + moved.err};
    pushes->set(text_of(*pull, "head"), Value(""));
    g_dirty = true;
  }
  // GitHub compares the head it would merge with the one the caller names, and refuses a mismatch.
  if (p.has("match-head-commit") && p.value("match-head-commit") != pull_head_oid(slug, *pull))
    return {1, "", "Message: Head branch was modified. Review and try the merge again., Locations: [{Line:1 Column:58}]\n"};
  Value* repo = hosted(slug);
  if (p.has("auto")) {
    if (repo && repo->find("auto_merge_allowed") && !flag_of(*repo, "auto_merge_allowed"))
      return {1, "", "Message: Auto merge is not allowed for this repository, Locations: [{Line:1 Column:58}]\n"};
    if (flag_of(*pull, "blocked") || flag_of(*pull, "draft")) {
      pull->set("auto_merge", Value(true));
      if (p.has("match-head-commit")) pull->set("auto_merge_head", Value(p.value("match-head-commit")));
      g_dirty = true;
      return {0, "", ""};
    }
  } else if (flag_of(*pull, "blocked") || flag_of(*pull, "draft")) {
    return {1, "",
            "X Pull request " + slug + "#" + std::to_string(*n) +
                " is not mergeable: the base branch policy prohibits the merge.\n"};
  }
  if (auto failed = squash_merge(slug, *pull)) return *failed;
  return {0, "", ""};
}

Answer pr_ready(const Args& args) {
  Parsed p = parse_flags(args, 2, {{"repo", 'R', true}, {"undo", 0}}, "pr ready [<number> | <url> | <branch>]");
  if (p.refusal) return *p.refusal;
  PullTarget target = pull_target(p);
  if (target.refusal) return *target.refusal;
  const std::string& slug = target.slug;
  Value* pull = target.pull;
  std::optional<std::uint64_t> n = target.number;
  if (!flag_of(*pull, "draft"))
    return {0, "", "! Pull request " + slug + "#" + std::to_string(*n) + " is already \"ready for review\"\n"};
  pull->set("draft", Value(false));
  g_dirty = true;
  return {0, "", "✓ Pull request " + slug + "#" + std::to_string(*n) + " is marked as \"ready for review\"\n"};
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Answer pr_edit(const Args& args) {
  Parsed p = parse_flags(args, 2, {{"repo", 'R', true}, {"title", 't', true}, {"body", 'b', true},
                                   {"body-file", 'F', true}, {"base", 'B', true}},
                         "pr edit [<number> | <url> | <branch>]");
  if (p.refusal) return *p.refusal;
  PullTarget target = pull_target(p);
  if (target.refusal) return *target.refusal;
  const std::string& slug = target.slug;
  Value* pull = target.pull;
  std::optional<std::uint64_t> n = target.number;
  if (p.has("body-file")) {
    auto body = read_text_file(p.value("body-file"));
    if (!body) return {1, "", "open " + p.value("body-file") + ": no such file or directory\n"};
    pull->set("body", Value(*body));
  }
  if (p.has("body")) pull->set("body", Value(p.value("body")));
  if (p.has("title")) pull->set("title", Value(p.value("title")));
  if (p.has("base")) pull->set("base", Value(p.value("base")));
  g_dirty = true;
  return {0, pull_url(slug, *n) + "\n", ""};
}

Answer pr_checks(const Args& args) {
  std::vector<FlagSpec> specs = {{"repo", 'R', true}, {"required", 0}, {"watch", 0}, {"interval", 'i', true},
                                 {"fail-fast", 0}, {"web", 'w'}};
  if (!old_gh()) {
    specs.push_back({"json", 0, true});
    specs.push_back({"jq", 'q', true});
  }
  Parsed p = parse_flags(args, 2, specs, "pr checks [<number> | <url> | <branch>]");
  if (p.refusal) return *p.refusal;
  PullTarget target = pull_target(p);
  if (target.refusal) return *target.refusal;
  Value* pull = target.pull;
  static const std::vector<std::string> kFields = {"bucket", "completedAt", "description", "event", "link",
                                                   "name",   "startedAt",   "state",       "workflow"};
  std::vector<std::string> fields;
  if (p.has("json"))
    for (const std::string& f : split(p.value("json"), ',')) {
      bool known = false;
      for (const auto& k : kFields) known = known || k == f;
      if (!known) return unknown_field(f, kFields);
      fields.push_back(f);
    }
  const Value* checks = pull->find("checks");
  std::string head = text_of(*pull, "head");
  if (!checks || !checks->is_array() || checks->as_array().empty())
    return {1, "", "no checks reported on the '" + head + "' branch\n"};
  Value list = Value::array();
  for (const Value& check : checks->as_array()) {
    if (p.has("required") && !flag_of(check, "required")) continue;
    Value out = Value::object();
    for (const auto& f : fields) {
      const Value* v = check.find(f);
      out.set(f, v ? *v : Value(""));
    }
    list.push(std::move(out));
  }
  if (list.as_array().empty()) return {1, "", "no required checks reported on the '" + head + "' branch\n"};
  return {static_cast<int>(uint_of(*pull, "checks_exit")), compact(list) + "\n", ""};
}

// ---------------------------------------------------------------------------------------------
// Jobs, runs and logs
// ---------------------------------------------------------------------------------------------

const Value* job_by_id(const std::string& slug, std::uint64_t id) {
  Value* repo = hosted(slug);
  const Value* runs = repo ? repo->find("runs") : nullptr;
  if (!runs || !runs->is_array()) return nullptr;
  for (const Value& run : runs->as_array())
    if (const Value* jobs = run.find("jobs"); jobs && jobs->is_array())
      for (const Value& job : jobs->as_array())
        if (uint_of(job, "id") == id) return &job;
  return nullptr;
}

std::vector<FlagSpec> escape_flag(std::vector<FlagSpec> specs) {
  if (!old_gh()) specs.push_back({"allow-escape-sequences", 0});
  return specs;
}

Answer run_view(const Args& args) {
  Parsed p = parse_flags(args, 2,
                         escape_flag({{"repo", 'R', true}, {"log", 0}, {"log-failed", 0}, {"job", 'j', true},
                                      {"verbose", 'v'}, {"exit-status", 0}, {"web", 'w'}}),
                         "run view [<run-id>]");
  if (p.refusal) return *p.refusal;
  std::string slug = p.value("repo");
  auto id = number_arg(p.value("job"));
  const Value* job = id ? job_by_id(slug, *id) : nullptr;
  if (!job) return http_error(404, "Not Found");
  return {0, text_of(*job, "log"), ""};
}

// ---------------------------------------------------------------------------------------------
// gh api
// ---------------------------------------------------------------------------------------------

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> query_of(const std::string& query) {
  std::map<std::string, std::string> q;
  if (query.empty()) return q;
  for (const std::string& part : split(query, '&')) {
    auto eq = part.find('=');
    q[part.substr(0, eq)] = eq == std::string::npos ? "" : part.substr(eq + 1);
  }
  return q;
}

// A list answer of the Actions API: the first per_page entries, and how many there are.
Value listed(const std::string& key, const std::vector<Value>& all, const std::map<std::string, std::string>& query,
             std::optional<std::uint64_t> total_override) {
  std::size_t per_page = query.count("per_page") ? std::stoul(query.at("per_page")) : 30;
  Value out = Value::object();
  out.set("total_count", Value(static_cast<std::uint64_t>(total_override.value_or(all.size()))));
  Value list = Value::array();
  for (std::size_t i = 0; i < all.size() && i < per_page; ++i) list.push(all[i]);
  out.set(key, std::move(list));
  return out;
}

std::optional<std::uint64_t> total_override(const Value& repo, const std::string& key) {
  const Value* totals = repo.find("total_counts");
  const Value* t = totals ? totals->find(key) : nullptr;
  if (t && t->is_uint()) return static_cast<std::uint64_t>(t->as_uint());
  return std::nullopt;
}

Value rest_pull(const std::string& slug, const Value& pull) {
  Value out = Value::object();
  std::uint64_t n = uint_of(pull, "number");
  out.set("number", Value(n));
  std::string state = text_of(pull, "state", "OPEN");
  out.set("state", Value(state == "OPEN" ? "open" : "closed"));
  out.set("title", Value(text_of(pull, "title")));
  out.set("body", Value(text_of(pull, "body")));
  out.set("html_url", Value(pull_url(slug, n)));
  Value head = Value::object();
  head.set("ref", Value(text_of(pull, "head")));
  head.set("sha", Value(pull_head_oid(slug, pull)));
  out.set("head", std::move(head));
  Value base = Value::object();
  base.set("ref", Value(text_of(pull, "base")));
  out.set("base", std::move(base));
  out.set("merged", Value(state == "MERGED"));
  return out;
}

// -f key=value and -F key=value (with @file read whole, as gh does).
std::optional<std::map<std::string, std::string>> api_fields(const Parsed& p, Answer& failure) {
  std::map<std::string, std::string> fields;
  for (const char* kind : {"raw-field", "field"}) {
    auto it = p.values.find(kind);
    if (it == p.values.end()) continue;
    for (const std::string& kv : it->second) {
      auto eq = kv.find('=');
      if (eq == std::string::npos) {
        failure = {1, "", "field \"" + kv + "\" requires a value separated by an '=' sign\n"};
        return std::nullopt;
      }
      std::string value = kv.substr(eq + 1);
      if (std::string(kind) == "field" && !value.empty() && value[0] == '@') {
        auto content = read_text_file(value.substr(1));
        if (!content) {
          failure = {1, "", "open " + value.substr(1) + ": no such file or directory\n"};
          return std::nullopt;
        }
        value = *content;
      }
      fields[kv.substr(0, eq)] = value;
    }
  }
  return fields;
}

// ---------------------------------------------------------------------------------------------
// GraphQL: the standings and review documents, known from the golden files byte for byte
// ---------------------------------------------------------------------------------------------

std::string golden(const char* name) {
  return read_text_file(std::string(KORVEL_TEST_DATA_DIR) + "/github/" + name).value_or("");
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The pieces every standings document is made of, cut from the golden documents.
struct StandingsPieces {
  std::string head, declarations, pull, selection, fragment;  // `pull` is alias c0, number 7
  std::string piece(std::size_t i, std::uint64_t n, bool review) const {
    std::string p = replace_all(pull, "(number: 7)", "(number: " + std::to_string(n) + ")");
    p = replace_all(p, "(pullRequestNumber: 7)", "(pullRequestNumber: " + std::to_string(n) + ")");
    p = " c" + std::to_string(i) + ": " + p.substr(5);
    if (review) p = p.substr(0, p.size() - 2) + selection + " }";
    return p;
  }
  std::string document(const std::vector<std::uint64_t>& numbers, bool review, bool decl) const {
    std::string d = head + (decl ? declarations : "");
    for (std::size_t i = 0; i < numbers.size(); ++i) d += piece(i, numbers[i], review);
    return d + " } }" + (review ? fragment : "");
  }
};

const StandingsPieces& pieces() {
  static const StandingsPieces p = [] {
    StandingsPieces s;
    const std::string later = golden("standings_later_batch.graphql");
    const std::string first = golden("standings_first_batch.graphql");
    const std::string review = golden("review_batch_first.graphql");
    s.head = later.substr(0, later.find(" c0: "));
    const std::size_t c0 = first.find(" c0: "), c1 = first.find(" c1: ");
    s.declarations = first.substr(s.head.size(), c0 - s.head.size());
    s.pull = first.substr(c0, c1 - c0);
    s.fragment = review.substr(review.rfind(" fragment "));
    const std::size_t r0 = review.find(" c0: "), r1 = review.find(" c1: ");
    std::string plain = replace_all(s.pull, "7)", "3)");
    std::string with = review.substr(r0, r1 - r0);
    s.selection = with.substr(plain.size() - 2, with.size() - plain.size());
    return s;
  }();
  return p;
}

// The numbers of the pull requests a standings document asks about, in alias order.
std::vector<std::uint64_t> aliased_numbers(const std::string& doc) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0;; ++i) {
    const std::string mark = " c" + std::to_string(i) + ": pullRequest(number: ";
    std::size_t at = doc.find(mark);
    if (at == std::string::npos) return out;
    out.push_back(std::strtoull(doc.c_str() + at + mark.size(), nullptr, 10));
  }
}

// One page of a list, with "cursor:{offset}" cursors; a "stuck_cursor" pull hands the
// cursor it was asked from back with another page promised.
Value page_of(const Value* list, std::size_t first, const std::string& after, bool stuck) {
  std::size_t start = after.rfind("cursor:", 0) == 0 ? std::strtoull(after.c_str() + 7, nullptr, 10) : 0;
  std::size_t total = list && list->is_array() ? list->as_array().size() : 0;
  Value nodes = Value::array();
  std::size_t end = start;
  for (; end < total && end < start + first; ++end) nodes.push(list->as_array()[end]);
  Value info = Value::object();
  if (stuck && !after.empty()) {
    info.set("hasNextPage", Value(true));
    info.set("endCursor", Value(after));
  } else {
    info.set("hasNextPage", Value(end < total));
    info.set("endCursor", end > start ? Value("cursor:" + std::to_string(end)) : Value(nullptr));
  }
  Value out = Value::object();
  out.set("pageInfo", std::move(info));
  out.set("nodes", std::move(nodes));
  return out;
}

Value thread_node(const Value& thread, const std::string& comments_after, bool stuck) {
  Value t = Value::object();
  for (const char* key : {"id", "isResolved", "isOutdated", "path", "line"})
    t.set(key, thread.find(key) ? *thread.find(key) : Value(nullptr));
  t.set("comments", page_of(thread.find("comments"), 50, comments_after, stuck));
  return t;
}

// The review feedback of a pull request from `after` cursors (empty: the first page).
void add_review(Value& node, const Value& pull, const std::map<std::string, std::string>& after,
                const std::set<std::string>& asked) {
  auto cursor = [&](const char* k) { return after.count(k) ? after.at(k) : std::string(); };
  bool stuck = flag_of(pull, "stuck_cursor");
  if (asked.count("reviewThreads")) {
    Value threads = page_of(pull.find("threads"), 50, cursor("threadsAfter"), stuck);
    Value nodes = Value::array();
    for (const Value& t : threads.find("nodes")->as_array()) nodes.push(thread_node(t, "", false));
    threads.set("nodes", std::move(nodes));
    node.set("reviewThreads", std::move(threads));
  }
  if (asked.count("comments")) node.set("comments", page_of(pull.find("comments"), 100, cursor("conversationAfter"), stuck));
  if (asked.count("reviews")) node.set("reviews", page_of(pull.find("reviews"), 50, cursor("reviewsAfter"), stuck));
}

// The rollup of a pull's head: one page of 100 contexts from a cursor, with their total count;
// null when the pull has no contexts.
Value rollup_of(const Value& pull, const std::string& after) {
  const Value* contexts = pull.find("contexts");
  if (!contexts || !contexts->is_array()) return Value(nullptr);
  Value c = page_of(contexts, 100, after, flag_of(pull, "stuck_cursor"));
  c.set("totalCount", Value(static_cast<unsigned long long>(contexts->as_array().size())));
  Value rollup = Value::object();
  rollup.set("contexts", std::move(c));
  return rollup;
}

Value standing_node(const std::string& slug, const Value& pull, bool review) {
  Value node = Value::object();
  for (const char* f : {"url", "number", "state", "isDraft", "body", "baseRefName", "headRefName", "headRefOid",
                        "mergedAt", "mergeCommit"})
    node.set(f, *pr_field(slug, pull, f));
  if (flag_of(pull, "base_deleted")) {
    node.set("baseRef", Value(nullptr));
  } else {
    Value base = Value::object();
    base.set("name", Value(text_of(pull, "base")));
    node.set("baseRef", std::move(base));
  }
  if (flag_of(pull, "head_deleted")) {
    node.set("headRef", Value(nullptr));
  } else {
    Value target = Value::object();
    target.set("statusCheckRollup", rollup_of(pull, ""));
    Value head = Value::object();
    head.set("target", std::move(target));
    node.set("headRef", std::move(head));
  }
  if (review) add_review(node, pull, {}, {"reviewThreads", "comments", "reviews"});
  return node;
}

Value rate_limit(const Value& repo) {
  Value r = Value::object();
  const Value* cost = repo.find("graphql_cost");
  r.set("cost", cost ? *cost : Value(1));
  return r;
}

// What gh does with an answer carrying "errors": prints the body, names the errors, exits 1.
Answer graphql_errors(Value data, const std::vector<std::pair<std::string, std::string>>& errors) {
  Value body = Value::object();
  body.set("data", std::move(data));
  Value list = Value::array();
  std::string err;
  for (const auto& [message, path] : errors) {
    Value e = Value::object();
    e.set("type", Value("NOT_FOUND"));
    e.set("message", Value(message));
    list.push(std::move(e));
    err += "GraphQL: " + message + " (" + path + ")\n";
  }
  body.set("errors", std::move(list));
  return {1, compact(body) + "\n", err};
}

Answer no_repository_graphql(const std::string& slug) {
  Value data = Value::object();
  data.set("repository", Value(nullptr));
  return graphql_errors(std::move(data), {{"Could not resolve to a Repository with the name '" + slug + "'.", "repository"}});
}

Answer standings_graphql(const std::string& slug, const std::vector<std::uint64_t>& numbers, bool review, bool decl) {
  Value* repo = hosted(slug);
  if (!repo) return no_repository_graphql(slug);
  Value r = Value::object();
  if (decl) {
    std::string def = text_of(*repo, "default_branch", "main");
    Value d = Value::object();
    d.set("name", Value(def));
    r.set("defaultBranchRef", repo->find("default_branch_deleted") ? Value(nullptr) : std::move(d));
    Value rulesets = page_of(repo->find("rulesets"), 25, "", false);
    Value nodes = Value::array();
    for (const Value& rs : rulesets.find("nodes")->as_array()) {
      Value node = rs;
      Value rules = page_of(rs.find("rules"), 25, "", false);
      rules.find("pageInfo")->take("endCursor");
      node.set("rules", std::move(rules));
      nodes.push(std::move(node));
    }
    rulesets.set("nodes", std::move(nodes));
    rulesets.find("pageInfo")->take("endCursor");
    r.set("rulesets", std::move(rulesets));
    Value rules = page_of(repo->find("branch_protection_rules"), 100, "", false);
    rules.find("pageInfo")->take("endCursor");
    r.set("branchProtectionRules", std::move(rules));
  }
  std::vector<std::pair<std::string, std::string>> errors;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string alias = "c" + std::to_string(i);
    const Value* pull = pull_of(slug, numbers[i]);
    if (!pull) {
      r.set(alias, Value(nullptr));
      errors.push_back({"Could not resolve to a PullRequest with the number of " + std::to_string(numbers[i]) + ".",
                        "repository." + alias});
      continue;
    }
    r.set(alias, standing_node(slug, *pull, review));
  }
  Value data = Value::object();
  data.set("rateLimit", rate_limit(*repo));
  data.set("repository", std::move(r));
  if (!errors.empty()) return graphql_errors(std::move(data), errors);
  Value out = Value::object();
  out.set("data", std::move(data));
  return {0, compact(out) + "\n", ""};
}

// The pull a query names by owner, name and number, with the answer's data begun (its rate
// limit) and the repository node to fill; a repository or pull the host lacks is answered as
// GraphQL answers it.
struct AskedPull {
  std::string slug;
  std::uint64_t number = 0;
  const Value* pull = nullptr;
  Value data;
  Value repository;
};

std::variant<Answer, AskedPull> asked_pull(const std::map<std::string, std::string>& f) {
  auto get = [&](const char* k) { return f.count(k) ? f.at(k) : std::string(); };
  AskedPull asked;
  asked.slug = get("owner") + "/" + get("name");
  Value* repo = hosted(asked.slug);
  if (!repo) return no_repository_graphql(asked.slug);
  auto number = number_arg(get("number"));
  asked.pull = number ? pull_of(asked.slug, *number) : nullptr;
  asked.data = Value::object();
  asked.data.set("rateLimit", rate_limit(*repo));
  asked.repository = Value::object();
  if (!asked.pull) {
    asked.repository.set("pullRequest", Value(nullptr));
    asked.data.set("repository", std::move(asked.repository));
    return graphql_errors(std::move(asked.data),
                          {{"Could not resolve to a PullRequest with the number of " + get("number") + ".",
                            "repository.pullRequest"}});
  }
  asked.number = *number;
  return asked;
}

// A later page of a pull's rollup; the head commit is answered beside it ("rollup_head" stands
// for a head pushed since the first page).
Answer rollup_page_graphql(const std::map<std::string, std::string>& f) {
  auto get = [&](const char* k) { return f.count(k) ? f.at(k) : std::string(); };
  auto asked = asked_pull(f);
  if (auto* refused = std::get_if<Answer>(&asked)) return std::move(*refused);
  auto& [slug, number, pull, data, r] = std::get<AskedPull>(asked);
  Value node = Value::object();
  if (flag_of(*pull, "head_deleted")) {
    node.set("headRef", Value(nullptr));
  } else {
    Value target = Value::object();
    const std::string moved = text_of(*pull, "rollup_head");
    target.set("oid", moved.empty() ? *pr_field(slug, *pull, "headRefOid") : Value(moved));
    target.set("statusCheckRollup", rollup_of(*pull, get("after")));
    Value head = Value::object();
    head.set("target", std::move(target));
    node.set("headRef", std::move(head));
  }
  r.set("pullRequest", std::move(node));
  data.set("repository", std::move(r));
  Value out = Value::object();
  out.set("data", std::move(data));
  return {0, compact(out) + "\n", ""};
}

Answer review_graphql(const std::map<std::string, std::string>& f) {
  auto get = [&](const char* k) { return f.count(k) ? f.at(k) : std::string(); };
  auto asked_for = asked_pull(f);
  if (auto* refused = std::get_if<Answer>(&asked_for)) return std::move(*refused);
  auto& [slug, number, pull, data, r] = std::get<AskedPull>(asked_for);
  Value node = Value::object();
  node.set("url", Value(pull_url(slug, number)));
  std::set<std::string> asked;
  if (get("threads") == "true") asked.insert("reviewThreads");
  if (get("conversation") == "true") asked.insert("comments");
  if (get("reviews") == "true") asked.insert("reviews");
  add_review(node, *pull, f, asked);
  r.set("pullRequest", std::move(node));
  data.set("repository", std::move(r));
  if (get("inThread") == "true") {
    Value thread(nullptr);
    if (const Value* threads = pull->find("threads"); threads && threads->is_array())
      for (const Value& t : threads->as_array())
        if (text_of(t, "id") == get("thread")) thread = thread_node(t, get("threadCommentsAfter"), flag_of(*pull, "stuck_cursor"));
    if (thread.is_null()) {
      data.set("thread", Value(nullptr));
      return graphql_errors(std::move(data), {{"Could not resolve to a node with the global id of '" + get("thread") + "'",
                                               "thread"}});
    }
    thread.take("isResolved");
    thread.take("isOutdated");
    thread.take("path");
    thread.take("line");
    data.set("thread", std::move(thread));
  }
  Value out = Value::object();
  out.set("data", std::move(data));
  return {0, compact(out) + "\n", ""};
}

constexpr std::string_view kAutoMergeDocument =
    "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) { autoMergeAllowed } }";

Answer api_graphql(const std::map<std::string, std::string>& fields) {
  std::string query = fields.count("query") ? fields.at("query") : "";
  if (query == kAutoMergeDocument) {
    std::string slug = (fields.count("owner") ? fields.at("owner") : "") + "/" +
                       (fields.count("name") ? fields.at("name") : "");
    Value* repo = hosted(slug);
    if (!repo) {
      Value body = *korvel::records::parse_json(
          R"({"data":{"repository":null},"errors":[{"type":"NOT_FOUND","path":["repository"]}]})");
      return {1, compact(body), "gh: Could not resolve to a Repository with the name '" + slug + "'.\n"};
    }
    Value out = Value::object();
    Value data = Value::object();
    Value r = Value::object();
    r.set("autoMergeAllowed", Value(flag_of(*repo, "auto_merge_allowed")));
    data.set("repository", std::move(r));
    out.set("data", std::move(data));
    return {0, compact(out) + "\n", ""};
  }
  if (query == golden("review_read.graphql")) return review_graphql(fields);
  if (query == golden("rollup_page.graphql")) return rollup_page_graphql(fields);
  const std::vector<std::uint64_t> numbers = aliased_numbers(query);
  const bool review = query.find(" fragment ThreadComment") != std::string::npos;
  const bool decl = query.find(" defaultBranchRef ") != std::string::npos;
  if (!numbers.empty() && query == pieces().document(numbers, review, decl)) {
    std::string slug = (fields.count("owner") ? fields.at("owner") : "") + "/" + (fields.count("name") ? fields.at("name") : "");
    return standings_graphql(slug, numbers, review, decl);
  }
  return {64, "", "gh double: no GraphQL document of this form is answered\n"};
}

std::string node_id(const std::string& prefix, std::uint64_t database_id) {
  return korvel::test_support::comment_node_id(prefix, database_id);
}

std::uint64_t next_comment_id(Value& repo) {
  std::uint64_t id = repo.find("next_comment_id") ? uint_of(repo, "next_comment_id") : 9000;
  repo.set("next_comment_id", Value(id + 1));
  return id;
}

// A comment as the GraphQL answers list it, and the REST object a post answers with.
Value new_comment(const std::string& prefix, std::uint64_t id, const std::string& body, const std::string& url) {
  Value c = Value::object();
  c.set("id", Value(node_id(prefix, id)));
  c.set("databaseId", Value(id));
  Value author = Value::object();
  author.set("login", Value(text_of(g_state, "user", "octocat")));
  c.set("author", std::move(author));
  c.set("body", Value(body));
  c.set("url", Value(url));
  c.set("createdAt", Value(now_text()));
  c.set("updatedAt", Value(now_text()));
  c.set("lastEditedAt", Value(nullptr));
  return c;
}

Value rest_comment(const Value& c) {
  Value out = Value::object();
  out.set("id", *c.find("databaseId"));
  out.set("node_id", *c.find("id"));
  out.set("html_url", *c.find("url"));
  out.set("body", *c.find("body"));
  return out;
}

// POST repos/S/pulls/N/comments/ID/replies: into the thread whose first comment is ID.
Answer post_thread_reply(const std::string& slug, Value& repo, Value& pull, std::uint64_t parent,
                         const std::map<std::string, std::string>& fields) {
  Value* threads = pull.find("threads");
  if (threads && threads->is_array())
    for (Value& t : threads->as_array()) {
      Value* comments = t.find("comments");
      if (!comments || !comments->is_array()) continue;
      for (const Value& c : comments->as_array()) {
        if (uint_of(c, "databaseId") != parent) continue;
        if (const Value* to = c.find("replyTo"); to && !to->is_null()) {
          Answer refused = http_error(422, "Validation Failed");
          refused.err = "gh: Parent comment not found (HTTP 422)\n";
          return refused;
        }
        const std::uint64_t id = next_comment_id(repo);
        Value reply = new_comment("PRRC", id, fields.count("body") ? fields.at("body") : "",
                                  pull_url(slug, uint_of(pull, "number")) + "#discussion_r" + std::to_string(id));
        Value to = Value::object();
        to.set("id", *c.find("id"));
        to.set("databaseId", Value(parent));
        reply.set("replyTo", std::move(to));
        Value out = rest_comment(reply);
        out.set("in_reply_to_id", Value(parent));
        comments->push(std::move(reply));
        g_dirty = true;
        return {0, compact(out) + "\n", ""};
      }
    }
  return http_error(404, "Not Found");
}

// POST repos/S/issues/N/comments: a conversation comment.
Answer post_conversation_comment(const std::string& slug, Value& repo, Value& pull,
                                 const std::map<std::string, std::string>& fields) {
  const std::uint64_t id = next_comment_id(repo);
  Value c = new_comment("IC", id, fields.count("body") ? fields.at("body") : "",
                        pull_url(slug, uint_of(pull, "number")) + "#issuecomment-" + std::to_string(id));
  Value out = rest_comment(c);
  member(pull, "comments", Value::array()).push(std::move(c));
  g_dirty = true;
  return {0, compact(out) + "\n", ""};
}

Answer api(const Args& args) {
  Parsed p = parse_flags(args, 1,
                         escape_flag({{"method", 'X', true}, {"raw-field", 'f', true, true}, {"field", 'F', true, true},
                                      {"jq", 'q', true}, {"paginate", 0}, {"header", 'H', true, true},
                                      {"include", 'i'}, {"silent", 0}, {"input", 0, true}, {"hostname", 0, true},
                                      {"template", 't', true}, {"cache", 0, true}, {"preview", 'p', true, true}}),
                         "api <endpoint>");
  if (p.refusal) return *p.refusal;
  if (p.positional.size() != 1) return usage_error("accepts 1 arg(s), received " + std::to_string(p.positional.size()), "api <endpoint>");
  Answer failure;
  auto fields = api_fields(p, failure);
  if (!fields) return failure;
  std::string endpoint = p.positional[0];
  std::string method = p.has("method") ? p.value("method") : (fields->empty() ? "GET" : "POST");
  if (endpoint == "graphql") return api_graphql(*fields);
  if (endpoint == "user") {
    std::string login = text_of(g_state, "user", "octocat");
    if (p.has("jq")) {
      if (p.value("jq") != ".login") return {1, "", "gh double: only the jq expression .login is answered\n"};
      return {0, login + "\n", ""};
    }
    Value u = Value::object();
    u.set("login", Value(login));
    return {0, compact(u) + "\n", ""};
  }
  std::string path = endpoint, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  auto q = query_of(query);
  std::vector<std::string> seg = split(path, '/');
  if (seg.size() < 3 || seg[0] != "repos") return http_error(404, "Not Found");
  std::string slug = seg[1] + "/" + seg[2];
  if (seg.size() == 3 && method == "GET") {
    const Value* repos = g_state.find("repos");
    const Value* repo = repos ? repos->find(slug) : nullptr;
    if (!repo) return http_error(404, "Not Found");
    return {0, compact(*repo) + "\n", ""};
  }
  Value* repo = hosted(slug);
  if (!repo) return http_error(404, "Not Found");
  // repos/S/pulls/N with PATCH
  if (seg.size() == 5 && seg[3] == "pulls") {
    auto n = number_arg(seg[4]);
    Value* pull = n ? pull_of(slug, *n) : nullptr;
    if (!pull) return http_error(404, "Not Found");
    if (method == "PATCH") {
      if (fields->count("state")) {
        std::string want = fields->at("state");
        if (text_of(*pull, "state") == "MERGED") return http_error(422, "Validation Failed");
        if (want != "open" && text_of(*pull, "state") == "OPEN") {
          if (auto tip = branch_tip(slug, text_of(*pull, "head"))) pull->set("closed_head", Value(*tip));
        }
        pull->set("state", Value(want == "open" ? "OPEN" : "CLOSED"));
      }
      if (fields->count("base")) {
        if (!branch_tip(slug, fields->at("base"))) return http_error(422, "Validation Failed");
        pull->set("base", Value(fields->at("base")));
      }
      if (fields->count("body")) pull->set("body", Value(fields->at("body")));
      if (fields->count("title")) pull->set("title", Value(fields->at("title")));
      g_dirty = true;
    }
    return {0, compact(rest_pull(slug, *pull)) + "\n", ""};
  }
  if (method == "POST" && seg.size() == 8 && seg[3] == "pulls" && seg[5] == "comments" && seg[7] == "replies") {
    auto n = number_arg(seg[4]);
    auto parent = number_arg(seg[6]);
    Value* pull = n ? pull_of(slug, *n) : nullptr;
    if (!pull || !parent) return http_error(404, "Not Found");
    return post_thread_reply(slug, *repo, *pull, *parent, *fields);
  }
  if (method == "POST" && seg.size() == 6 && seg[3] == "issues" && seg[5] == "comments") {
    auto n = number_arg(seg[4]);
    Value* pull = n ? pull_of(slug, *n) : nullptr;
    if (!pull) return http_error(404, "Not Found");
    return post_conversation_comment(slug, *repo, *pull, *fields);
  }
  if (method != "GET") return http_error(404, "Not Found");
  // repos/S/actions/runs?head_sha=H
  if (seg.size() == 5 && seg[3] == "actions" && seg[4] == "runs") {
    std::vector<Value> runs;
    if (const Value* all = repo->find("runs"); all && all->is_array())
      for (const Value& run : all->as_array()) {
        if (q.count("head_sha") && run.find("head_sha") && text_of(run, "head_sha") != q["head_sha"]) continue;
        Value r = run;
        r.take("jobs");
        runs.push_back(std::move(r));
      }
    return {0, compact(listed("workflow_runs", runs, q, total_override(*repo, "workflow_runs"))) + "\n", ""};
  }
  // repos/S/actions/runs/ID/jobs
  if (seg.size() == 7 && seg[3] == "actions" && seg[4] == "runs" && seg[6] == "jobs") {
    auto id = number_arg(seg[5]);
    const Value* all = repo->find("runs");
    if (id && all && all->is_array())
      for (const Value& run : all->as_array()) {
        if (uint_of(run, "id") != *id) continue;
        std::vector<Value> jobs;
        if (const Value* js = run.find("jobs"); js && js->is_array())
          for (const Value& job : js->as_array()) {
            Value j = job;
            j.take("log");
            jobs.push_back(std::move(j));
          }
        return {0, compact(listed("jobs", jobs, q, total_override(*repo, "jobs"))) + "\n", ""};
      }
    return http_error(404, "Not Found");
  }
  // repos/S/actions/jobs/ID/logs
  if (seg.size() == 7 && seg[3] == "actions" && seg[4] == "jobs" && seg[6] == "logs") {
    auto id = number_arg(seg[5]);
    const Value* job = id ? job_by_id(slug, *id) : nullptr;
    if (!job) return http_error(404, "Not Found");
    return {0, text_of(*job, "log"), ""};
  }
  // repos/S/commits/H/check-suites
  if (seg.size() == 6 && seg[3] == "commits" && seg[5] == "check-suites") {
    if (flag_of(*repo, "check_suites_forbidden")) return http_error(403, "Resource not accessible by integration");
    std::vector<Value> suites;
    if (const Value* all = repo->find("check_suites"); all && all->is_array())
      for (const Value& s : all->as_array())
        if (!s.find("head_sha") || text_of(s, "head_sha") == seg[4]) suites.push_back(s);
    return {0, compact(listed("check_suites", suites, q, total_override(*repo, "check_suites"))) + "\n", ""};
  }
  // repos/S/rules/branches/B?per_page=&page=
  if (seg.size() == 6 && seg[3] == "rules" && seg[4] == "branches") {
    std::string branch = percent_decode(seg[5]);
    const Value* rules = repo->find("rules");
    const Value* list = rules ? rules->find(branch) : nullptr;
    if (list && !list->is_array()) return {0, compact(*list) + "\n", ""};
    std::size_t per_page = q.count("per_page") ? std::stoul(q["per_page"]) : 30;
    std::size_t page = q.count("page") ? std::stoul(q["page"]) : 1;
    Value out = Value::array();
    if (list)
      for (std::size_t i = (page - 1) * per_page; i < list->as_array().size() && i < page * per_page; ++i)
        out.push(list->as_array()[i]);
    return {0, compact(out) + "\n", ""};
  }
  // repos/S/branches/B/protection/required_status_checks
  if (seg.size() == 7 && seg[3] == "branches" && seg[5] == "protection" && seg[6] == "required_status_checks") {
    if (flag_of(*repo, "protection_forbidden")) return http_error(403, "Resource not accessible by integration");
    std::string branch = percent_decode(seg[4]);
    const Value* protection = repo->find("protection");
    const Value* entry = protection ? protection->find(branch) : nullptr;
    if (!entry) return http_error(404, "Branch not protected");
    return {0, compact(*entry) + "\n", ""};
  }
  return http_error(404, "Not Found");
}

Answer repo_view(const Args& args) {
  Parsed p = parse_flags(args, 2, {{"json", 0, true}, {"jq", 'q', true}, {"web", 'w'}, {"branch", 'b', true}},
                         "repo view [<repository>]");
  if (p.refusal) return *p.refusal;
  // No release of gh offers autoMergeAllowed here.
  static const std::vector<std::string> kFields = {"deleteBranchOnMerge", "isPrivate", "mergeCommitAllowed", "name",
                                                   "nameWithOwner", "rebaseMergeAllowed", "squashMergeAllowed",
                                                   "visibility"};
  std::string slug = p.positional.empty() ? "" : p.positional[0];
  Value out = Value::object();
  for (const std::string& f : split(p.value("json"), ',')) {
    bool known = false;
    for (const auto& k : kFields) known = known || k == f;
    if (!known) return unknown_field(f, kFields);
    if (f == "nameWithOwner") out.set(f, Value(slug));
  }
  if (!repo_exists(slug)) return no_repo(slug);
  return {0, compact(out) + "\n", ""};
}

Answer version() {
  std::string v = text_of(g_state, "version", old_gh() ? "2.23.0" : "2.60.0");
  return {0, "gh version " + v + " (2024-01-01)\nhttps://github.com/cli/cli/releases/tag/v" + v + "\n", ""};
}

std::optional<Answer> answer(const Args& args) {
  auto is = [&](std::initializer_list<const char*> words) {
    if (args.size() < words.size()) return false;
    std::size_t i = 0;
    for (const char* w : words)
      if (args[i++] != w) return false;
    return true;
  };
  if (is({"--version"})) return version();
  if (is({"api"})) return api(args);
  if (is({"pr", "view"})) return pr_view(args);
  if (is({"pr", "list"})) return pr_list(args);
  if (is({"pr", "create"})) return pr_create(args);
  if (is({"pr", "merge"})) return pr_merge(args);
  if (is({"pr", "ready"})) return pr_ready(args);
  if (is({"pr", "edit"})) return pr_edit(args);
  if (is({"pr", "checks"})) return pr_checks(args);
  if (is({"run", "view"})) return run_view(args);
  if (is({"repo", "view"})) return repo_view(args);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Scripts, the log and the state file
// ---------------------------------------------------------------------------------------------

bool args_match(const Value& entry, const Args& args) {
  const Value* want = entry.find("args");
  if (!want || !want->is_array()) return false;
  bool is_prefix = flag_of(entry, "prefix");
  const auto& list = want->as_array();
  if (list.size() > args.size() || (!is_prefix && list.size() != args.size())) return false;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i].is_string() || list[i].as_string() != args[i]) return false;
  return true;
}

void save_state(const char* file) {
  std::string tmp = std::string(file) + ".gh-double-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << korvel::records::to_pretty(g_state);
  }
  std::filesystem::rename(tmp, file);
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  if (const char* log = std::getenv("KORVEL_GH_DOUBLE_LOG")) {
    Value line = Value::array();
    for (const auto& a : args) line.push(Value(a));
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << compact(line) << "\n";
  }
  const char* file = std::getenv("KORVEL_GH_DOUBLE_STATE");
  g_state = Value::object();
  // Calls run concurrently: each one reads, changes and writes the state under an exclusive lock
  // on a sibling file, so no change is lost and no two pulls get one number.
  int lock_fd = -1;
  if (file) {
    lock_fd = ::open((std::string(file) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) {
      std::cerr << "gh double: cannot lock the state file " << file << "\n";
      return 70;
    }
  }
  const auto unlock = [&lock_fd] {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  };
  if (file) {
    std::string text = read_text_file(file).value_or("");
    auto parsed = korvel::records::parse_json(text);
    if (!parsed) {
      std::cerr << "gh double: the state file " << file << " is not JSON: " << parsed.error().display() << "\n";
      return 70;
    }
    g_state = std::move(parsed).value();
  }
  std::optional<Answer> reply;
  if (Value* script = g_state.find("script"); script && script->is_array()) {
    for (Value& entry : script->as_array()) {
      if (!args_match(entry, args)) continue;
      if (const Value* times = entry.find("times"); times && times->is_uint()) {
        std::uint64_t used = uint_of(entry, "used");
        if (used >= times->as_uint()) continue;
        entry.set("used", Value(used + 1));
        g_dirty = true;
      }
      Answer a;
      a.out = text_of(entry, "stdout");
      a.err = text_of(entry, "stderr");
      if (const Value* exit = entry.find("exit"); exit && exit->is_integer())
        a.exit = static_cast<int>(exit->is_uint() ? static_cast<std::int64_t>(exit->as_uint()) : exit->as_int());
      if (const Value* hang = entry.find("hang_seconds"); hang && hang->is_number()) {
        const std::chrono::duration<double> bound(hang->is_float() ? hang->as_float()
                                                                    : static_cast<double>(hang->as_uint()));
        const std::string until = text_of(entry, "hang_until");
        // A slow answer holds no lock while it sleeps.
        if (g_dirty && file) save_state(file);
        g_dirty = false;
        unlock();
        if (until.empty()) {
          std::this_thread::sleep_for(bound);
        } else {
          const auto end = std::chrono::steady_clock::now() + bound;
          while (!std::filesystem::exists(until) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      reply = std::move(a);
      break;
    }
  }
  if (!reply) reply = answer(args);
  if (g_dirty && file) save_state(file);
  unlock();
  if (!reply) {
    std::cerr << "gh double: no handler for this call:";
    for (const auto& a : args) std::cerr << " " << a;
    std::cerr << "\n";
    return 64;
  }
  std::cout << reply->out << std::flush;
  std::cerr << reply->err << std::flush;
  return reply->exit;
}
