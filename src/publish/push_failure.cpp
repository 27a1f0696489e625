#include "publish/push_failure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "gate_run/gate_run.hpp"
#include "platform/process.hpp"
#include "processes/processes.hpp"
#include "publish/publication_output.hpp"
#include "shell_words/shell_words.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::publish {

namespace {

constexpr std::string_view kRemote = "remote:";
constexpr std::string_view kPrerequisite = "korvel: host-prerequisite:";
constexpr std::string_view kGone = "(gone with the publication worktree this ran in)";

// Lines split at line feeds, each without a trailing carriage return; a final line feed does
// not make an empty last line.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

const std::string& push_text(const git::PushOutcome& push) {
  return std::visit([](const auto& p) -> const std::string& { return p.text; }, push);
}

std::string whole_output_sentence(const merge_path::PreservedLog& stored) {
  std::optional<std::string> artifact;
  if (stored.artifact)
    artifact = fmt::format("artifact {} — `{}`", *stored.artifact,
                           shell_words::command_line({"korvel", "artifact", "cat", *stored.artifact}));
  std::optional<std::string> file;
  if (stored.file) file = "preserved at " + stored.file->string();
  if (artifact && file) return fmt::format(" Its whole output is {}, and {}.", *artifact, *file);
  if (artifact) return fmt::format(" Its whole output is {}.", *artifact);
  if (file) return fmt::format(" Its whole output is {}.", *file);
  return " What it wrote could not be stored anywhere, so the excerpt below is all that survives of it.";
}

std::string nothing_written_detail(const git::PushOutcome& push) {
  const auto* rejected = std::get_if<git::PushRejected>(&push);
  if (!rejected || !rejected->exit_code) return "nothing was recorded about how the push itself ended";
  std::string detail = "the push " + processes::describe_exit(platform::ChildExit::exited(*rejected->exit_code));
  if (!rejected->read_problems.empty())
    detail += fmt::format(", and its output could not be read whole ({})", text::join(rejected->read_problems, "; "));
  return detail;
}

bool is_word_end(char32_t c) {
  return text::is_white_space(c) || c == '"' || c == '\'' || c == ')' || c == ',' || c == ';' || c == '`';
}

}  // namespace

std::optional<std::string> host_prerequisite(std::string_view output) {
  for (std::string_view raw : output_lines(output)) {
    std::string_view line = text::trim_white_space(raw);
    if (line.size() < kRemote.size()) continue;
    if (line.substr(0, kRemote.size()) == kRemote) line = text::trim_white_space(line.substr(kRemote.size()));
    if (line.size() <= 25 || line.substr(0, kPrerequisite.size()) != kPrerequisite) continue;
    std::string_view what = text::trim_white_space(line.substr(kPrerequisite.size()));
    if (what.empty()) continue;
    while (!what.empty() && what.back() == '.') what.remove_suffix(1);
    return std::string(what);
  }
  return std::nullopt;
}

Error describe_push_failure(const std::string& subject, const git::PushOutcome& push,
                            const merge_path::PreservedLog& stored,
                            const std::optional<std::filesystem::path>& gone_worktree) {
  const std::string& written = push_text(push);
  std::string reason;
  if (auto porcelain = git::push_rejection_reason(push)) {
    reason = *porcelain;
  } else if (const auto lines = output_lines(written); !lines.empty()) {
    reason = std::string(text::trim_white_space(lines.back()));
  }
  const std::string sentence = whole_output_sentence(stored);
  const std::string_view output = text::trim_white_space(written);

  if (output.empty()) {
    return Error::PushRejected(blank_gone_worktree(
        fmt::format("{} was rejected by the merge path, and the merge path wrote nothing: {}.{}", subject,
                    nothing_written_detail(push), sentence),
        gone_worktree));
  }
  const std::string quote =
      " It said:\n" + gate_run::printable_output(output_excerpt(output, "the whole of it is where this refusal says"));
  if (auto missing = host_prerequisite(output)) {
    return Error::HostPrerequisiteMissing(blank_gone_worktree(
        fmt::format("{} was refused by the merge path because this host is missing a prerequisite: {}.{}{}", subject,
                    *missing, sentence, quote),
        gone_worktree));
  }
  return Error::PushRejected(blank_gone_worktree(
      fmt::format("{} was rejected by the merge path: {}.{}{}", subject, reason, sentence, quote), gone_worktree));
}

std::string blank_gone_worktree(std::string_view message, const std::optional<std::filesystem::path>& worktree) {
  if (!worktree) return std::string(message);
  const std::string path = worktree->string();
  if (path.empty()) return std::string(message);
  std::string out;
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t found = message.find(path, at);
    if (found == std::string_view::npos) break;
    out.append(message.substr(at, found - at));
    std::size_t end = found;
    while (end < message.size()) {
      std::size_t next = end;
      if (is_word_end(utf8::next(message, next))) break;
      end = next;
    }
    std::size_t word_end = end;
    while (word_end > found && message[word_end - 1] == '.') --word_end;
    out.append(kGone);
    at = std::max(word_end, found + path.size());
  }
  out.append(message.substr(at));
  return out;
}

}  // namespace korvel::publish
