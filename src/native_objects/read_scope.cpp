/*
 * Keeps the calling thread's read-scope state and empties caches as scopes close. Opening a scope
 * raises the depth and returns a guard, whose destructor undoes that step; the git read cache goes
 * only when the depth reaches zero. A fresh read instead empties the native and answer caches at
 * once and leaves the depth alone.
 */
#include "native_objects/read_scope.hpp"

#include "native_objects/repositories.hpp"

namespace korvel::native_objects {
namespace {
struct ScopeState {
  bool native = false;
  std::uint64_t depth = 0;
  bool bypass = false;
  std::uint64_t budget = ReadCacheScope::kUnlimited;
};
thread_local ScopeState t_scope;
void (*g_emptier)() = nullptr;
void (*g_answer_emptier)() = nullptr;

// The native caches, then what the answer cache knows of this thread.
void clear_native_and_answer_caches() {
  clear_thread_caches();
  if (g_answer_emptier != nullptr) g_answer_emptier();
}
}  // namespace

ReadCacheScope::Guard::~Guard() {
  switch (kind_) {
    case Kind::None:
      return;
    case Kind::Answers:
      leave_depth();
      return;
    case Kind::Native:
      // The caches are emptied at each native close, even a nested one, while the saved flag keeps
      // an outer native scope open.
      leave_depth();
      t_scope.native = saved_flag_;
      clear_native_and_answer_caches();
      return;
  }
}

ReadCacheScope::Guard ReadCacheScope::open_native() {
  bool saved = t_scope.native;
  t_scope.native = true;
  ++t_scope.depth;
  return Guard(Guard::Kind::Native, saved);
}

ReadCacheScope::Guard ReadCacheScope::open_answers() {
  ++t_scope.depth;
  return Guard(Guard::Kind::Answers, t_scope.native);
}

bool ReadCacheScope::native_open() { return t_scope.native; }
std::uint64_t ReadCacheScope::depth() { return t_scope.depth; }
bool ReadCacheScope::bypass() { return t_scope.bypass; }
std::uint64_t ReadCacheScope::fresh_read_budget() { return t_scope.budget; }
void ReadCacheScope::set_fresh_read_budget(std::uint64_t budget) { t_scope.budget = budget; }

bool ReadCacheScope::take_fresh_read() {
  if (t_scope.budget == 0) return false;
  // A budget of 2 grants two reads and then refuses, while kUnlimited is not counted down.
  if (t_scope.budget != kUnlimited) --t_scope.budget;
  return true;
}

void ReadCacheScope::leave_depth() {
  // The test keeps an extra call at zero from wrapping the counter; such a call still empties the
  // caches.
  if (t_scope.depth > 0) --t_scope.depth;
  if (t_scope.depth == 0) {
    if (g_emptier != nullptr) g_emptier();
    clear_thread_caches();
  }
}

void ReadCacheScope::set_read_cache_emptier(void (*emptier)()) { g_emptier = emptier; }
void ReadCacheScope::set_answer_cache_emptier(void (*emptier)()) { g_answer_emptier = emptier; }

ReadCacheScope::BypassRestore::BypassRestore() : saved(t_scope.bypass) { t_scope.bypass = true; }
ReadCacheScope::BypassRestore::~BypassRestore() { t_scope.bypass = saved; }

void ReadCacheScope::begin_fresh_read() { clear_native_and_answer_caches(); }

}  // namespace korvel::native_objects
