#include "git/read_cache.hpp"

#include <map>

#include "git/native.hpp"
#include "locks/locks.hpp"
#include "native_objects/read_scope.hpp"
#include "git/git_text.hpp"

namespace korvel::git {

namespace {

std::string normal_dir(const std::filesystem::path& p) {
  // Equal component by component: drop empty and "." components.
  std::string out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "/") {
#pragma GCC diagnostic push  // g++ 12 takes the inlined one-byte assignment for an unbounded copy
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
      out = "/";
#pragma GCC diagnostic pop
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += s;
  }
  return out;
}

struct KeyLess {
  bool operator()(const ReadCacheKey& a, const ReadCacheKey& b) const {
    return std::tie(a.args, a.dir, a.env) < std::tie(b.args, b.dir, b.env);
  }
};

struct ThreadCache {
  std::map<ReadCacheKey, GitOutput, KeyLess> lasting;
  std::map<ReadCacheKey, GitOutput, KeyLess> answers;
  std::map<std::string, std::string> facts;
  std::uint64_t started = 0;
};

ThreadCache& tc() {
  thread_local ThreadCache cache;
  return cache;
}

bool has_two(const std::vector<std::string>& args, const char* a, const char* b) {
  return args.size() >= 2 && args[0] == a && args[1] == b;
}

// Lasting answers stay true whatever moves later, but only when every revision is a full id:
// a branch name can move within the scope.
bool lasting_words(const std::vector<std::string>& args) {
  if (has_two(args, "merge-base", "--is-ancestor")) {
    return args.size() == 4 && is_object_id(args[2]) && is_object_id(args[3]);
  }
  if (has_two(args, "cat-file", "-e")) {
    if (args.size() != 3) return false;
    std::string_view w = args[2];
    if (w.size() > 9 && w.substr(w.size() - 9) == "^{commit}") w.remove_suffix(9);
    return is_object_id(w);
  }
  return false;
}

}  // namespace

bool is_read_only_query(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& v = args[0];
  static const char* always[] = {"log", "diff", "show-ref", "rev-list", "rev-parse", "merge-base", "for-each-ref",
                                 "check-ref-format"};
  for (const char* a : always) {
    if (v == a) return true;
  }
  if (v == "cat-file") return args.size() >= 2 && args[1] == "-e";
  if (v == "remote") return args.size() >= 2 && args[1] == "get-url";
  if (v == "config") return args == std::vector<std::string>{"config", "--null", "--list", "--show-origin"};
  if (v == "--exec-path") return args.size() == 1;
  if (v == "symbolic-ref") {
    int plain = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].empty() || args[i][0] != '-') ++plain;
    }
    return plain == 1;
  }
  return false;
}

ReadCacheKey read_cache_key(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
                            const EnvPairs& env) {
  ReadCacheKey key{args, std::nullopt, env};
  if (dir) key.dir = normal_dir(*dir);
  return key;
}

void remember_answer(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
                     const EnvPairs& env, const GitOutput& output) {
  auto& c = tc();
  if (read_cache_depth() == 0 || read_cache_bypass() || !is_read_only_query(args)) return;
  auto key = read_cache_key(args, dir, env);
  bool lasting = (has_two(args, "merge-base", "--is-ancestor") && (output.code == 0 || output.code == 1)) ||
                 (has_two(args, "cat-file", "-e") && output.code == 0);
  if (lasting && lasting_words(args)) c.lasting[key] = output;
  c.answers[std::move(key)] = output;
}

void empty_thread_read_cache() {
  tc().answers.clear();
  tc().lasting.clear();
  tc().facts.clear();
}

std::optional<std::string> scope_fact(const std::string& key) {
  if (read_cache_depth() == 0 || read_cache_bypass()) return std::nullopt;
  auto it = tc().facts.find(key);
  if (it == tc().facts.end()) return std::nullopt;
  return it->second;
}

void remember_scope_fact(const std::string& key, const std::string& value) {
  if (read_cache_depth() == 0 || read_cache_bypass()) return;
  tc().facts[key] = value;
}

void forget_thread_answers() {
  if (read_cache_depth() == 0) return;
  tc().answers.clear();
  native::clear_thread_caches();
}

namespace {
const bool registered = [] {
  native_objects::ReadCacheScope::set_read_cache_emptier(&empty_thread_read_cache);
  locks::set_granted_hook(&forget_thread_answers);
  return true;
}();
}  // namespace

void leave_read_cache_scope() {
  (void)registered;
  native_objects::ReadCacheScope::set_read_cache_emptier(&empty_thread_read_cache);
  native_objects::ReadCacheScope::leave_depth();
}

std::uint64_t read_cache_depth() { return native_objects::ReadCacheScope::depth(); }
bool read_cache_bypass() { return native_objects::ReadCacheScope::bypass(); }
bool native_scope_open() { return native_objects::ReadCacheScope::native_open(); }

namespace read_cache_detail {

std::optional<GitOutput> consult(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
                                 const EnvPairs& env) {
  native_objects::ReadCacheScope::set_read_cache_emptier(&empty_thread_read_cache);
  auto& c = tc();
  if (read_cache_depth() == 0 || read_cache_bypass()) return std::nullopt;
  auto key = read_cache_key(args, dir, env);
  if (auto it = c.lasting.find(key); it != c.lasting.end()) return it->second;
  if (is_read_only_query(args)) {
    if (auto it = c.answers.find(key); it != c.answers.end()) return it->second;
    return std::nullopt;
  }
  // A command that may write empties the caches just before it starts (and again once it has
  // run): what its hook shims need is still answered from them.
  return std::nullopt;
}

void forget_before_or_after_write(const std::vector<std::string>& args) {
  auto& c = tc();
  if (read_cache_depth() == 0 || read_cache_bypass() || is_read_only_query(args)) return;
  if (!args.empty() && (args[0] == "ls-remote" || args[0] == "merge-tree")) return;
  c.answers.clear();
  if (args.empty() || args[0] != "status") native::clear_thread_caches();
}

std::uint64_t& children_started() { return tc().started; }

}  // namespace read_cache_detail

}  // namespace korvel::git
