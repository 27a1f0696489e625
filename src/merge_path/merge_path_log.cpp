#include "merge_path/merge_path_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "naming/naming.hpp"
#include "platform/system.hpp"
#include "stream/artifact.hpp"

namespace korvel::merge_path {

namespace {

namespace fs = std::filesystem;
using records::Value;

constexpr std::uint32_t kLastNumber = 9999;

void warn(const std::string& line) {
  std::fputs(("korvel: warning: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The gate logs of a directory in number order; empty when it cannot be listed.
std::vector<std::pair<std::uint32_t, fs::path>> gate_logs(const fs::path& dir) {
  std::vector<std::pair<std::uint32_t, fs::path>> logs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (auto n = gate_log_number(it->path())) logs.emplace_back(*n, it->path());
  std::sort(logs.begin(), logs.end());
  return logs;
}

Result<fs::path> write_gate_log(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error::io_error("create", dir.string(), ec);
  const auto existing = gate_logs(dir);
  std::uint32_t n = existing.empty() ? 1 : existing.back().first + 1;
  for (;; ++n) {
    if (n > kLastNumber)
      return Error::InvalidInput(fmt::format(
          "cannot claim a preserved merge-path log number under {}: ten thousand attempts is not a branch's history",
          dir.string()));
    const fs::path file = dir / fmt::format("gate-{:04}.log", n);
    const int fd = platform::open_cloexec(file, O_WRONLY | O_CREAT | O_EXCL);
    if (fd == -EEXIST) continue;
    if (fd < 0) return error::io_error_errno("preserve the merge-path log at", file.string(), -fd);
    const std::string redacted = stream::redact_with_environment(text);
    std::size_t written = 0;
    int failure = 0;
    while (written < redacted.size()) {
      const ssize_t w = ::write(fd, redacted.data() + written, redacted.size() - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      written += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure) return error::io_error_errno("preserve the merge-path log at", file.string(), failure);
    return file;
  }
}

void keep_within_bound(const fs::path& dir) {
  auto logs = gate_logs(dir);
  for (std::size_t i = 0; logs.size() - i > kKeptGateLogs; ++i) {
    std::error_code ec;
    fs::remove(logs[i].second, ec);
    if (ec)
      warn(fmt::format("the preserved merge-path log at {} is past the retention bound and could not be removed: {}",
                       logs[i].second.string(), error::os_error_text(ec.value())));
  }
}

}  // namespace

std::optional<std::uint32_t> gate_log_number(const fs::path& entry) {
  const std::string name = entry.filename().string();
  if (name.size() != 13 || name.compare(0, 5, "gate-") != 0 || name.compare(9, 4, ".log") != 0) return std::nullopt;
  std::uint32_t n = 0;
  for (std::size_t i = 5; i < 9; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(name[i] - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

fs::path gate_log_dir(const fs::path& run_root, const std::string& branch) {
  return run_root / "gate-logs" / naming::path_safe_name(branch);
}

PreservedLog preserve_merge_path_log(stream::EventStream& stream, const std::string& branch,
                                     const git::PushOutcome& push, const std::optional<fs::path>& run_root,
                                     records::Phase phase, const std::optional<std::string>& head) {
  const bool accepted = std::holds_alternative<git::PushAccepted>(push);
  const std::string& text = std::visit([](const auto& p) -> const std::string& { return p.text; }, push);
  PreservedLog kept;
  std::vector<journal::ArtifactRef> artifacts;
  auto lost = [&](const Error& e) {
    warn(fmt::format("the push of {} is recorded without what it wrote: {}", branch, e.fmt()));
  };
  if (auto stored = stream::store_artifact("log", text); stored.ok()) {
    kept.artifact = stored->id;
    artifacts.push_back(*stored);
  } else {
    lost(stored.error());
  }
  if (run_root) {
    const fs::path dir = gate_log_dir(*run_root, branch);
    if (auto file = write_gate_log(dir, text); file.ok()) {
      kept.file = *file;
      keep_within_bound(dir);
    } else {
      lost(file.error());
    }
  }
  Value payload = Value::object();
  payload.set("branch", Value(branch));
  payload.set("remote", Value("origin"));
  payload.set("accepted", Value(accepted));
  payload.set("output", Value(text));
  if (kept.file) payload.set("preserved_log", Value(kept.file->string()));
  if (head) payload.set("head", Value(*head));
  stream::record_operation_event(stream, journal::EventKind::Push, phase, std::move(payload), std::move(artifacts),
                                 accepted ? journal::EventOutcome::none() : journal::EventOutcome::failed());
  return kept;
}

}  // namespace korvel::merge_path
