#pragma once
// The per-thread read cache of git answers: kept while a read scope is open on the thread,
// emptied before a command that may write, and never shared between threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/runner.hpp"
#include "native_objects/read_scope.hpp"

namespace korvel::git {

struct ReadCacheKey {
  std::vector<std::string> args;
  std::optional<std::string> dir;  // the directory, components normalised
  EnvPairs env;
  friend bool operator==(const ReadCacheKey&, const ReadCacheKey&) = default;
};

bool is_read_only_query(const std::vector<std::string>& args);
ReadCacheKey read_cache_key(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
                            const EnvPairs& env);
void remember_answer(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
                     const EnvPairs& env, const GitOutput& output);

// The scope of this thread lives in the native read scope (native_objects::ReadCacheScope):
// open it with ReadScope (answers only) or NativeScope (native readers too).
void leave_read_cache_scope();
std::uint64_t read_cache_depth();
bool read_cache_bypass();
bool native_scope_open();
// Empties this thread's two maps (called when the outermost scope closes).
void empty_thread_read_cache();
// Inside a scope: a fact about another repository that nothing this program does changes (the
// branch a remote names as its HEAD), kept until the outermost scope closes. Outside every scope
// nothing is kept.
std::optional<std::string> scope_fact(const std::string& key);
void remember_scope_fact(const std::string& key, const std::string& value);
// Inside a scope: forgets what this thread remembers that something other than its own git
// commands may have changed (the answer map and the native caches; answers about full ids stay).
// Called when the thread is granted a lock, after it ran a program that is not git, and after it
// removed a directory that may hold a repository. Outside every scope it does nothing.
void forget_thread_answers();

class ReadScope {
 public:
  ReadScope() : guard_(native_objects::ReadCacheScope::open_answers()) {}

 private:
  native_objects::ReadCacheScope::Guard guard_;
};

class NativeScope {
 public:
  NativeScope() : guard_(native_objects::ReadCacheScope::open_native()) {}

 private:
  native_objects::ReadCacheScope::Guard guard_;
};

// Runs `read` with the bypass flag set and the thread's repository caches forgotten first;
// the flag is restored on every path.
template <class F>
auto read_fresh(F&& read) {
  return native_objects::ReadCacheScope::read_fresh(std::forward<F>(read));
}

namespace read_cache_detail {
// Before a run: the answer the cache already holds, if any.
std::optional<GitOutput> consult(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
                                 const EnvPairs& env);
// The clearing a command that may write demands, run just before it starts and again once it
// has run: what was read while it was being prepared (its hook shims) must not outlive it.
void forget_before_or_after_write(const std::vector<std::string>& args);
// Counts children actually started on this thread (for tests and benchmarks).
std::uint64_t& children_started();
}  // namespace read_cache_detail

}  // namespace korvel::git
