#include "probe/runner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "error/error.hpp"
#include "platform/adoption.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "platform/read_file.hpp"
#include "processes/processes.hpp"
#include "stream/stream.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"
#include "git/read_cache.hpp"

namespace korvel::probe {

namespace {

using release::NoRelease;
using release::NotAnswered;
using release::Released;
using release::ReleaseAnswer;

constexpr std::size_t kSaidLimit = 400;
// What is kept of each of a probe's streams: a version line is short, and a probe that prints
// without end must not take the memory with it.
constexpr std::size_t kKeptHead = 64 * 1024;
constexpr auto kPoll = std::chrono::milliseconds(20);

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::vector<std::string> probe_environment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "SYSTEMROOT", "USERPROFILE"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

std::string first_characters(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    utf8::next(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// A bound of any size: a deadline past what the clock can hold is the clock's last instant.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start, std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

std::string exit_reason(const std::string& label, std::int32_t code, std::string_view err) {
  // Secrets are taken out before the cut, so no part of one survives at the edge.
  std::string said = stream::redact_with_environment(text::trim_white_space(utf8::lossy(err)));
  said = std::string(text::trim_white_space(said));
  if (said.empty()) return fmt::format("{} exited {}", label, code);
  return fmt::format("{} exited {} and said {}", label, code, first_characters(said, kSaidLimit));
}

ReleaseAnswer judge_output(std::string_view out, const std::string& label) {
  if (!utf8::valid(out)) return NotAnswered{fmt::format("{} printed bytes that are not text", label)};
  if (text::trim_white_space(out).empty()) return NoRelease{};
  std::optional<std::string> candidate;
  std::size_t pos = 0;
  while (pos <= out.size()) {
    std::size_t lf = out.find('\n', pos);
    std::string_view line = out.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = text::trim_white_space(line);
    if (!trimmed.empty()) {
      if (candidate)
        return NotAnswered{fmt::format(
            "{} printed more than one line; a probe answers with the one version that is released right now", label)};
      candidate = std::string(trimmed);
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  std::size_t i = 0;
  while (i < candidate->size())
    if (is_control(utf8::next(*candidate, i)))
      return NotAnswered{fmt::format("{} printed control characters, which no version holds", label)};
  return Released{*candidate};
}

ReleaseAnswer run_probe(const ProbeCommand& command, std::uint64_t timeout_seconds, const std::string& label) {
  platform::ProcessSpec spec;
  spec.argv.push_back(command.program);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  spec.cwd = command.cwd;
  spec.env = probe_environment();
  spec.own_process_group = true;
  // What the probe starts and leaves behind, in another group or session too, comes back here
  // and ends with the probe.
  platform::AdoptionScope adoption;
  int start_errno = 0;
  auto spawned = platform::spawn(spec, &start_errno);
  // A probe may change any repository: nothing this thread read before it is taken on trust.
  git::forget_thread_answers();
  if (!spawned.ok()) {
    std::string why = start_errno ? error::os_error_text(start_errno) : spawned.error().message();
    return NotAnswered{fmt::format("{} could not be started: {}", label, why)};
  }
  platform::Child child = std::move(spawned).value();
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = deadline_after(started, timeout_seconds);
  processes::Reader out = processes::start_reader(std::move(child.stdout_fd()), kKeptHead);
  processes::Reader err = processes::start_reader(std::move(child.stderr_fd()), kKeptHead);

  int query_error = 0;
  for (;;) {
    bool ended = false;
    query_error = platform::query_ended_unreaped(child.pid(), ended);
    if (query_error != 0 || ended) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      child.kill_and_wait();
      adoption.end_group_and_adopted(child.pid());
      processes::join_reader(out);
      processes::join_reader(err);
      return NotAnswered{fmt::format("{} timed out after {}s", label, timeout_seconds)};
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (query_error != 0) {
    child.kill();
    adoption.end_group_and_adopted(child.pid());
    processes::join_reader(out);
    processes::join_reader(err);
    return NotAnswered{fmt::format("{} could not be collected: {}", label, error::os_error_text(query_error))};
  }
  // The probe has ended; what it started may still hold the pipes. They get until the same
  // deadline, then everything it started is ended so the readers can finish.
  while ((!out.finished() || !err.finished()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPoll);
  platform::kill_group(child.pid());
  platform::ChildExit exit = child.wait();
  adoption.end_group_and_adopted(child.pid());
  processes::PipeOutput o = processes::join_reader(out);
  processes::PipeOutput e = processes::join_reader(err);

  std::int32_t code = exit.form == platform::ChildExit::Form::Exited ? exit.value : 128 + exit.value;
  if (code != 0) return NotAnswered{exit_reason(label, code, e.bytes)};
  if (o.cut > 0)
    return NotAnswered{fmt::format(
        "{} printed {} bytes, of which only the first {} were kept, so no version was read from it; a probe answers "
        "with the one version that is released right now",
        label, o.bytes.size() + o.cut, platform::size_text(kKeptHead))};
  return judge_output(o.bytes, label);
}

}  // namespace korvel::probe
