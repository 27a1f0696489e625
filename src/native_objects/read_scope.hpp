#pragma once
// Per-thread read scope: the flag that opens the native readers, the depth that opens the git
// runner's read cache, the read-cache bypass flag and the fresh-read budget. Every value here
// belongs to the calling thread only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvel::native_objects {

// What one git question answers: the same fields the git runner's output carries.
struct GitAnswer {
  std::string out;                         // standard output
  std::string err;                         // standard error
  std::vector<std::string> read_problems;  // one text per output stream whose reading failed
  std::int32_t code = 0;                   // exit code
  friend bool operator==(const GitAnswer&, const GitAnswer&) = default;
};

class ReadCacheScope {
 public:
  static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

  // Closing (destruction) runs the scope's exit steps on every path out of the scope.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : kind_(std::exchange(other.kind_, Kind::None)), saved_flag_(other.saved_flag_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class ReadCacheScope;
    enum class Kind { None, Native, Answers };
    Guard(Kind kind, bool saved) : kind_(kind), saved_flag_(saved) {}
    Kind kind_;
    bool saved_flag_;
  };

  // Opens the native readers and the runner's read cache. Nests.
  [[nodiscard]] static Guard open_native();
  // Opens only the runner's read cache; the native readers stay as they are.
  [[nodiscard]] static Guard open_answers();

  static bool native_open();
  static std::uint64_t depth();
  static bool bypass();

  // Runs `read` with the bypass flag set and the thread's caches emptied first; the flag is
  // restored on every path.
  template <class F>
  static auto read_fresh(F&& read) {
    BypassRestore restore;
    begin_fresh_read();
    return std::forward<F>(read)();
  }

  static std::uint64_t fresh_read_budget();
  static void set_fresh_read_budget(std::uint64_t budget);
  // Takes one unit of the budget; false (nothing taken) when it is spent.
  static bool take_fresh_read();

  // Lowers the depth by one; at zero empties the git read cache (through the hook the git layer
  // registers) and the native caches. This is the whole of the git layer's scope leaving; the
  // git layer may call it directly.
  static void leave_depth();
  // The git layer registers the function that empties its two read-cache maps of this thread.
  static void set_read_cache_emptier(void (*emptier)());
  // The answer cache registers the function that forgets its store descriptions and verdicts of
  // this thread; closing a native scope and starting a fresh read run it after emptying the
  // native caches (leaving the depth does not).
  static void set_answer_cache_emptier(void (*emptier)());

 private:
  struct BypassRestore {
    BypassRestore();
    ~BypassRestore();
    bool saved;
  };
  static void begin_fresh_read();
};

}  // namespace korvel::native_objects
