#include "processes/processes.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "ids/ids.hpp"
#include "platform/system.hpp"
#include "text/quote.hpp"

namespace korvel::processes {

void reader_thread_main(std::shared_ptr<Reader::Shared> shared, platform::Fd pipe, std::optional<std::size_t> keep) {
  try {
    shared->result = drain_pipe(shared->stop, std::move(pipe), keep, nullptr, &shared->overflowed);
  } catch (...) {
    shared->result.reset();  // the joiner reports the abnormal end
  }
  shared->done.store(true, std::memory_order_release);
}

Reader start_reader(platform::Fd pipe, std::optional<std::size_t> keep) {
  Reader r;
  r.shared_ = std::make_shared<Reader::Shared>();
  r.thread_ = std::thread(reader_thread_main, r.shared_, std::move(pipe), keep);
  return r;
}

Reader start_reader(platform::Fd pipe, PipeSink sink) {
  Reader r;
  r.shared_ = std::make_shared<Reader::Shared>();
  r.thread_ = std::thread(
      [](std::shared_ptr<Reader::Shared> shared, platform::Fd fd, PipeSink s) {
        try {
          shared->result = drain_pipe(shared->stop, std::move(fd), std::nullopt, &s);
        } catch (...) {
          shared->result.reset();
        }
        shared->done.store(true, std::memory_order_release);
      },
      r.shared_, std::move(pipe), std::move(sink));
  return r;
}

PipeOutput join_reader(Reader& reader) {
  if (!reader.shared_) return PipeOutput{{}, "the reader of this stream ended abnormally"};
  reader.shared_->stop.store(true, std::memory_order_release);
  if (reader.thread_.joinable()) reader.thread_.join();
  auto shared = std::move(reader.shared_);
  if (!shared->result) return PipeOutput{{}, "the reader of this stream ended abnormally"};
  return std::move(*shared->result);
}

Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    if (shared_) join_reader(*this);
    shared_ = std::move(o.shared_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

Reader::~Reader() {
  if (shared_) join_reader(*this);
}

std::string describe_exit(const ChildExit& exit) {
  if (exit.form == ChildExit::Form::Exited) return "exited with status " + std::to_string(exit.value);
  const char* name = nullptr;
  switch (exit.value) {
    case 1: name = "SIGHUP"; break;
    case 2: name = "SIGINT"; break;
    case 3: name = "SIGQUIT"; break;
    case 4: name = "SIGILL"; break;
    case 6: name = "SIGABRT"; break;
    case 8: name = "SIGFPE"; break;
    case 9: name = "SIGKILL"; break;
    case 11: name = "SIGSEGV"; break;
    case 13: name = "SIGPIPE"; break;
    case 14: name = "SIGALRM"; break;
    case 15: name = "SIGTERM"; break;
    default: break;
  }
  std::string text = "was terminated by signal " + std::to_string(exit.value);
  if (name) text += std::string(" (") + name + ")";
  return text;
}

std::string now_timestamp() { return ids::timestamp(platform::system_now()); }

Result<std::size_t> output_limit_setting(const char* variable, std::uint64_t unset) {
  const char* raw = std::getenv(variable);
  if (!raw) return static_cast<std::size_t>(unset);
  const std::string_view text(raw);
  std::uint64_t value = 0;
  bool read = !text.empty() && text.size() <= 18;
  for (char c : text) {
    if (c < '0' || c > '9') read = false;
    if (read) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!read || value == 0)
    return Error::InvalidInput(fmt::format("{} must be a whole number of bytes above zero, not {}", variable,
                                           text::quoted(text)));
  return static_cast<std::size_t>(value);
}

std::string overflow_text(std::string_view command, std::string_view program, bool on_stdout, std::size_t keep,
                          std::string_view variable) {
  return fmt::format("{} failed: {} printed more than {} bytes to its standard {}, and was stopped there (raise the "
                     "bound with {})",
                     command, program, keep, on_stdout ? "output" : "error", variable);
}

Result<RunOutput> run(const platform::ProcessSpec& spec, std::optional<std::chrono::milliseconds> timeout,
                      std::size_t keep, int* start_errno) {
  using std::chrono::steady_clock;
  // How often a running child is looked at for a stream past its limit; its end is seen at once.
  constexpr auto kLook = std::chrono::milliseconds(20);
  KORVEL_TRY_ASSIGN(platform::Child child, platform::spawn(spec, start_errno));
  Reader out = start_reader(std::move(child.stdout_fd()), keep);
  Reader err = start_reader(std::move(child.stderr_fd()), keep);
  RunOutput result;
  std::optional<steady_clock::time_point> deadline;
  if (timeout) deadline = steady_clock::now() + *timeout;
  std::optional<ChildExit> ended;
  while (!ended) {
    // A child that prints without end is ended as soon as it passes what is kept of it.
    if (out.overflowed() || err.overflowed()) {
      ended = child.kill_and_wait();
      break;
    }
    const auto now = steady_clock::now();
    if (deadline && now >= *deadline) {
      result.timed_out = true;
      ended = child.kill_and_wait();
      break;
    }
    ended = child.wait_until(deadline ? std::min(*deadline, now + kLook) : now + kLook);
  }
  result.exit = *ended;
  PipeOutput o = join_reader(out);
  PipeOutput e = join_reader(err);
  result.stdout_overflowed = o.cut > 0;
  result.stderr_overflowed = e.cut > 0;
  result.stdout_bytes = std::move(o.bytes);
  result.stdout_failure = std::move(o.failure);
  result.stderr_bytes = std::move(e.bytes);
  result.stderr_failure = std::move(e.failure);
  return result;
}

}  // namespace korvel::processes
