#include "probe/probe_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <memory>
#include <thread>

#include "error/error.hpp"
#include "platform/process.hpp"
#include "platform/read_file.hpp"
#include "processes/processes.hpp"
#include "stream/stream.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"
#include "git/read_cache.hpp"

namespace korvel::probe {

namespace {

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

// What a probe printed, read as it arrives: each line trimmed of white space, blank lines
// skipped, and only then held to the limit, so that white space of any length around the one
// version never stands in the way of the answer. Every byte is still read, and text checked.
class OutputHead {
 public:
  void feed(std::string_view chunk) {
    total_ += chunk.size();
    for (char byte : chunk) {
      if (not_text_) return;
      take_byte(static_cast<unsigned char>(byte));
    }
  }
  void finish() {
    if (!partial_.empty()) not_text_ = true;
    end_line();
  }
  // Trimmed non-blank lines, each followed by a line feed; at most kKeptHead bytes of them.
  const std::string& kept() const { return kept_; }
  std::uint64_t cut() const { return cut_; }
  std::uint64_t total() const { return total_; }
  bool not_text() const { return not_text_; }

 private:
  static std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
  }
  void take_byte(unsigned char byte) {
    if (partial_.empty()) {
      want_ = sequence_length(byte);
      if (want_ == 0) {
        not_text_ = true;
        return;
      }
    }
    partial_.push_back(static_cast<char>(byte));
    if (partial_.size() < want_) return;
    if (!utf8::valid(partial_)) {
      not_text_ = true;
      return;
    }
    std::size_t i = 0;
    const char32_t c = utf8::next(partial_, i);
    take_char(c, partial_);
    partial_.clear();
  }
  void take_char(char32_t c, std::string_view bytes) {
    if (c == U'\n') return end_line();
    if (text::is_white_space(c)) {
      // White space inside a line is the line's; at its ends it is trimmed away.
      if (!line_started_) return;
      space_bytes_ += bytes.size();
      if (space_.size() <= kKeptHead) space_.append(bytes);
      return;
    }
    if (space_bytes_ > 0) {
      append(space_, space_bytes_);
      space_.clear();
      space_bytes_ = 0;
    }
    line_started_ = true;
    append(bytes, bytes.size());
  }
  void append(std::string_view bytes, std::uint64_t count) {
    const std::size_t used = kept_.size() + line_.size();
    const std::size_t room = used < kKeptHead ? kKeptHead - used : 0;
    const std::size_t take = std::min(room, bytes.size());
    line_.append(bytes.substr(0, take));
    cut_ += count - take;
  }
  void end_line() {
    if (line_started_) {
      kept_ += line_;
      kept_ += '\n';
    }
    line_.clear();
    space_.clear();
    space_bytes_ = 0;
    line_started_ = false;
  }

  std::string kept_, line_, space_, partial_;
  std::size_t want_ = 0;
  std::uint64_t space_bytes_ = 0, cut_ = 0, total_ = 0;
  bool line_started_ = false, not_text_ = false;
};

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
  // Everything the probe starts, in another group or session too, ends with the probe: at its
  // end, at its limit, and when this program is stopped.
  spec.contain_descendants = true;
  if (command.scratch_cwd) spec.remove_after = command.cwd;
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
  auto head = std::make_shared<OutputHead>();
  processes::Reader out =
      processes::start_reader(std::move(child.stdout_fd()), [head](std::string_view chunk) { head->feed(chunk); });
  processes::Reader err = processes::start_reader(std::move(child.stderr_fd()), kKeptHead);

  std::optional<platform::ChildExit> ended;
  while (!ended) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      child.kill_and_wait();
      child.end_descendants();
      processes::join_reader(out);
      processes::join_reader(err);
      return NotAnswered{fmt::format("{} timed out after {}s", label, timeout_seconds)};
    }
    ended = child.wait_until(std::min(deadline, now + kPoll));
  }
  if (child.exit_unknown()) {
    child.end_descendants();
    processes::join_reader(out);
    processes::join_reader(err);
    return NotAnswered{fmt::format("{} could not be collected: {}", label, error::os_error_text(ECHILD))};
  }
  // The probe has ended; what it started may still hold the pipes. They get until the same
  // deadline, then everything it started is ended so the readers can finish.
  while ((!out.finished() || !err.finished()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPoll);
  child.end_descendants();
  const platform::ChildExit exit = *ended;
  processes::join_reader(out);
  processes::PipeOutput e = processes::join_reader(err);

  std::int32_t code = exit.form == platform::ChildExit::Form::Exited ? exit.value : 128 + exit.value;
  if (code != 0) return NotAnswered{exit_reason(label, code, e.bytes)};
  head->finish();
  if (head->not_text()) return NotAnswered{fmt::format("{} printed bytes that are not text", label)};
  if (head->cut() > 0)
    return NotAnswered{fmt::format(
        "{} printed {} bytes, of which only the first {} were kept, so no version was read from it; a probe answers "
        "with the one version that is released right now",
        label, head->total(), platform::size_text(kKeptHead))};
  return judge_output(head->kept(), label);
}

}  // namespace korvel::probe
