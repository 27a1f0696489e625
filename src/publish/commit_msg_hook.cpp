#include "publish/commit_msg_hook.hpp"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "gate_run/gate_run.hpp"
#include "git/hooks.hpp"
#include "git/runner.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::publish {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHook = "commit-msg";

// Trailing Unicode white space removed, the start kept as it is.
std::string trim_end(std::string_view s) {
  const std::string_view kept = text::trim_white_space(s);
  if (kept.empty()) return {};
  return std::string(s.substr(0, static_cast<std::size_t>(kept.data() - s.data()) + kept.size()));
}

// Removes the message file when the judgement ends, whichever way it ends.
struct MessageFile {
  fs::path path;
  ~MessageFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

Result<void> judge_subject_with_commit_msg_hook(const fs::path& checkout, const std::string& branch,
                                                const std::string& subject) {
  // The hook git runs on the merge path: a configured hooks path, the repository's own hooks, or
  // the project's tracked ones.
  KORVEL_TRY_ASSIGN(std::optional<fs::path> found, git::merge_path_hook(checkout, kHook));
  if (!found) return ok();
  // Where the base's hooks are in force, the copy it carries runs, not the work tree's.
  KORVEL_TRY_ASSIGN(fs::path scratch, git::git_path(checkout, "korvel-hooks-" + git::unique_suffix()));
  ScratchDir scratch_guard{scratch};
  KORVEL_TRY_ASSIGN(std::optional<fs::path> hooks, git::hooks_to_run(checkout, scratch));
  if (!hooks) return ok();
  const fs::path hook = *hooks / kHook;

  KORVEL_TRY_ASSIGN(fs::path message_path,
                    git::git_path(checkout, fmt::format("korvel-{}-{}", kHook, git::unique_suffix())));
  {
    std::ofstream out(message_path, std::ios::binary | std::ios::trunc);
    const std::string content = trim_end(subject) + "\n";
    if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (out) out.close();
    if (!out) {
      const int err = errno != 0 ? errno : EIO;
      std::error_code ignored;
      fs::remove(message_path, ignored);
      return error::io_error_errno("write the message judged by the commit-msg hook to", git::path_text(message_path), err);
    }
  }
  MessageFile guard{message_path};

  git::HookCommand command;
  command.program = git::strip_verbatim_prefix(hook).string();
  command.args = {git::strip_verbatim_prefix(message_path).string()};
  KORVEL_TRY_ASSIGN(command.unset, git::local_env_vars());
  const std::string label = fmt::format("the {} hook at {}", kHook, git::path_text(*found));
  KORVEL_TRY_ASSIGN(git::HookOutput ran, git::run_commit_msg_hook(std::move(command), checkout, label, *found));
  if (ran.code == 0) return ok();

  std::string said = utf8::lossy(ran.out) + utf8::lossy(ran.err);
  std::string shown = gate_run::printable_output(text::trim_white_space(said));
  if (shown.empty()) shown = "<no output>";
  return Error::GateFailed(fmt::format(
      "the repository's own commit-msg hook rejected the subject publishing {} would land, {} (exit {}). Reword the "
      "commit the subject comes from, or publish with an explicit title that satisfies it. The hook said:\n{}",
      branch, subject, static_cast<std::int32_t>(ran.code), shown));
}

}  // namespace korvel::publish
