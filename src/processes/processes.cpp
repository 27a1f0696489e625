#include "processes/processes.hpp"

#include "ids/ids.hpp"
#include "platform/system.hpp"

namespace korvel::processes {

void reader_thread_main(std::shared_ptr<Reader::Shared> shared, platform::Fd pipe, std::optional<std::size_t> keep) {
  try {
    shared->result = drain_pipe(shared->stop, std::move(pipe), keep);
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

Result<RunOutput> run(const platform::ProcessSpec& spec, std::optional<std::chrono::milliseconds> timeout,
                      int* start_errno) {
  KORVEL_TRY_ASSIGN(platform::Child child, platform::spawn(spec, start_errno));
  Reader out = start_reader(std::move(child.stdout_fd()));
  Reader err = start_reader(std::move(child.stderr_fd()));
  RunOutput result;
  std::optional<ChildExit> ended;
  if (timeout) {
    ended = child.wait_for(*timeout);
    if (!ended) {
      result.timed_out = true;
      ended = child.kill_and_wait();
    }
  } else {
    ended = child.wait();
  }
  result.exit = *ended;
  PipeOutput o = join_reader(out);
  PipeOutput e = join_reader(err);
  result.stdout_bytes = std::move(o.bytes);
  result.stdout_failure = std::move(o.failure);
  result.stderr_bytes = std::move(e.bytes);
  result.stderr_failure = std::move(e.failure);
  return result;
}

}  // namespace korvel::processes
