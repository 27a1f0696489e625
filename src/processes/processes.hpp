#pragma once
// Running child processes against a deadline: reader threads for their pipes, the
// description of how a child ended, and the one-call runner built on them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "processes/pipe_reader.hpp"
#include "platform/process.hpp"

namespace korvel::processes {

using ChildExit = platform::ChildExit;

// A started reader of one pipe. Join it (join_reader) once the child has ended or was killed.
class Reader {
 public:
  Reader() = default;
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();  // joins a reader nobody joined

  // True once the reader has met the end of its pipe (or failed): joining it then loses nothing.
  bool finished() const { return shared_ && shared_->done.load(std::memory_order_acquire); }
  // True once the stream went past the head the reader keeps.
  bool overflowed() const { return shared_ && shared_->overflowed.load(std::memory_order_acquire); }

  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<bool> overflowed{false};
    std::optional<PipeOutput> result;
  };

 private:
  friend Reader start_reader(platform::Fd pipe, std::optional<std::size_t> keep);
  friend Reader start_reader(platform::Fd pipe, PipeSink sink);
  friend PipeOutput join_reader(Reader& reader);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The entry of a reader thread: runs the reader body and leaves its output for the joiner.
void reader_thread_main(std::shared_ptr<Reader::Shared> shared, platform::Fd pipe,
                        std::optional<std::size_t> keep = std::nullopt);
// With `keep`, the reader keeps only the first `keep` bytes of the stream (drain_pipe).
Reader start_reader(platform::Fd pipe, std::optional<std::size_t> keep = std::nullopt);
// A reader that hands every chunk to `sink` on its own thread, in order, and keeps nothing.
Reader start_reader(platform::Fd pipe, PipeSink sink);
// Sets the stop flag, waits for the thread without a limit and returns what it read.
PipeOutput join_reader(Reader& reader);

// "exited with status N", "was terminated by signal N (NAME)" or "was terminated by signal N".
std::string describe_exit(const ChildExit& exit);

// The timestamp of the current system time.
std::string now_timestamp();

// The most of each stream of a child that run() keeps when its setting is unset: far above any
// answer the program reads, and still a bound on what a broken child costs.
inline constexpr std::uint64_t kDefaultOutputLimit = std::uint64_t{1} << 30;

// The byte limit a setting names (`variable`, a whole number of bytes above zero), or `unset`
// when it is unset. A value that is not such a number is refused, naming it.
Result<std::size_t> output_limit_setting(const char* variable, std::uint64_t unset = kDefaultOutputLimit);

// "{command} failed: {program} printed more than {keep} bytes to its standard output, and was
// stopped there (raise the bound with {variable})" (or standard error): the one wording of a
// child ended for printing too much.
std::string overflow_text(std::string_view command, std::string_view program, bool on_stdout, std::size_t keep,
                          std::string_view variable);

// What one run of a child gives back.
struct RunOutput {
  ChildExit exit;
  bool timed_out = false;  // the deadline passed and the child was killed
  // The stream went past the kept limit: the child was ended there and its output is no answer.
  bool stdout_overflowed = false;
  bool stderr_overflowed = false;
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<std::string> stdout_failure;  // a reader's failure note
  std::optional<std::string> stderr_failure;
};

// Spawns the child, drains both pipes while it runs, keeping at most `keep` bytes of each, waits
// for it at most `timeout` (none: no limit), kills it (its whole group when
// spec.own_process_group) when the deadline passes or as soon as a stream goes past `keep`, then
// joins both readers. Fails only when the child cannot be started (`start_errno` as for
// platform::spawn).
Result<RunOutput> run(const platform::ProcessSpec& spec, std::optional<std::chrono::milliseconds> timeout,
                      std::size_t keep, int* start_errno = nullptr);

}  // namespace korvel::processes
