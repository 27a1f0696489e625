#pragma once
// The per-thread read cache of git answers: kept while a read scope is open on the thread,
// emptied before a command that may write, and never shared between threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/runner.hpp"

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

// The scope of this thread. Every enter must be matched by a leave on the same thread.
void enter_read_cache_scope();
void leave_read_cache_scope();
std::uint64_t read_cache_depth();
bool read_cache_bypass();
// The native readers' flag of this thread (set by a native read scope).
bool native_scope_open();
void set_native_scope_open(bool open);

// A guard that opens the runner's read cache for its lifetime.
class ReadScope {
 public:
  ReadScope() { enter_read_cache_scope(); }
  ~ReadScope() { leave_read_cache_scope(); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

// Runs `read` with the bypass flag set and the thread's repository caches forgotten first;
// the flag is restored on every path.
void begin_fresh_read(bool& saved);
void end_fresh_read(bool saved);
template <class F>
auto read_fresh(F&& read) {
  struct Restore {
    bool saved = false;
    ~Restore() { end_fresh_read(saved); }
  } restore;
  begin_fresh_read(restore.saved);
  return read();
}

namespace read_cache_detail {
// Step 1 of a run: an answer from the cache, or the clearing a writing command demands.
std::optional<GitOutput> consult(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
                                 const EnvPairs& env);
// Counts children actually started on this thread (for tests and benchmarks).
std::uint64_t& children_started();
}  // namespace read_cache_detail

}  // namespace korvel::git
