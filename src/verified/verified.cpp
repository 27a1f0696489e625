#include "verified/verified.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/grammar.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/worktrees.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "merge_path/merge_path.hpp"
#include "platform/read_file.hpp"
#include "utf8/utf8.hpp"
#include "workspace/session_holds.hpp"

namespace korvel::verified {

namespace fs = std::filesystem;

namespace {

std::string pair_key(std::string_view identity, std::string_view branch) {
  std::string key;
  key.append(identity).append("\n").append(branch);
  return key;
}

bool is_lower_hex_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void warn(std::string_view text) {
  std::string line = fmt::format("korvel: warning: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void warn_unread(std::string_view branch, std::string_view error) {
  warn(fmt::format("what verified {} could not be read back, so publishing it again verifies it again: {}", branch,
                   error));
}

void warn_unrecorded(std::string_view branch, std::string_view error) {
  warn(fmt::format("the verified boundary of {} could not be recorded, so publishing it again verifies it again: {}",
                   branch, error));
}

// "hook {name} {digest}" lines of an absolute hooks directory, by name.
Result<std::vector<std::pair<std::string, std::string>>> hook_digests(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> hooks;
  auto listing_error = [&](const std::error_code& ec) { return error::io_error("list the hooks in", git::path_text(dir), ec); };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return hooks;
  if (ec) return listing_error(ec);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return listing_error(ec);
    const fs::path entry = it->path();
    std::error_code stat_ec;
    fs::file_status status = fs::status(entry, stat_ec);  // follows links
    if (stat_ec || !fs::is_regular_file(status)) continue;
    platform::FileRead text = platform::read_file(entry, platform::file_kinds::kHook);
    if (!text.ok()) return error::io_error_owned(git::path_text(entry), "read the hook", text.reason());
    hooks.emplace_back(utf8::lossy(entry.filename().native()), ids::sha256_hex(text.text));
  }
  if (ec) return listing_error(ec);
  std::sort(hooks.begin(), hooks.end());
  return hooks;
}

}  // namespace

Result<fs::path> record_path(std::string_view identity, std::string_view branch) {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  return home / "verified" / (ids::sha256_hex(pair_key(identity, branch)) + ".json");
}

void forget_record(std::string_view identity, std::string_view branch) {
  auto path = record_path(identity, branch);
  if (!path.ok()) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

Result<std::string> inputs_digest(const std::optional<fs::path>& hooks_path, std::string_view base,
                                  const trailers::TrailerKeys& keys) {
  std::string text = fmt::format("korvel {}\n", cli::kVersion);
  for (const auto& [name, value] : merge_path::comparison_env(std::string(base)))
    text += fmt::format("env {}={}\n", name, value);
  text += fmt::format("trailers {}\n{}\n", keys.landed_commit_key, keys.incomplete_step_line);
  if (!hooks_path) {
    text += "hooks none\n";
  } else if (hooks_path->is_relative()) {
    text += fmt::format("hooks in-tree {}\n", git::path_text(*hooks_path));
  } else {
    text += fmt::format("hooks {}\n", git::path_text(*hooks_path));
    KORVEL_TRY_ASSIGN(auto hooks, hook_digests(*hooks_path));
    for (const auto& [name, digest] : hooks) text += fmt::format("hook {} {}\n", name, digest);
  }
  return ids::sha256_hex(text);
}

std::optional<std::string> malformed_field(const Boundary& record) {
  if (!workspace::parse_object_id(record.tip)) return "tip";
  if (!git::is_acceptable_branch_name(record.base)) return "base";
  if (!workspace::parse_object_id(record.base_commit)) return "base_commit";
  if (!is_lower_hex_digest(record.inputs)) return "inputs";
  return std::nullopt;
}

Result<std::string> record_text(const Boundary& record) {
  auto text = records::to_json(record, records::JsonWriter::Style::Pretty);
  if (!text) return records::json_error_text(text.error());
  return *text + "\n";
}

void record_verified_publication(const VerifiedPublication& publication, std::string_view tip,
                                 std::string_view change, std::string_view change_url) {
  const std::string& branch = publication.branch;
  std::string base_ref = git::remote_tracking_ref(publication.work_checkout, publication.base);
  auto base_commit = git::resolve_commit(publication.work_checkout, base_ref);
  if (!base_commit) return;
  auto hooks = git::configured_hooks_path(publication.worktree);
  if (!hooks.ok()) return warn_unread(branch, hooks.error().fmt());
  auto inputs = inputs_digest(*hooks, publication.base, publication.trailer_keys);
  if (!inputs.ok()) return warn_unread(branch, inputs.error().fmt());
  Boundary record{publication.identity, branch,          std::string(tip),   publication.base,
                  *base_commit,         std::move(*inputs), std::string(change), std::string(change_url)};
  auto path = record_path(publication.identity, branch);
  if (!path.ok()) return warn_unrecorded(branch, path.error().fmt());
  auto dir = home_files::create_dir_all(path->parent_path());
  if (!dir.ok()) return warn_unrecorded(branch, dir.error().message());
  auto text = record_text(record);
  if (!text.ok()) return warn_unrecorded(branch, text.error().message());
  auto written = home_files::write_atomically(*path, *text);
  if (!written.ok()) return warn_unrecorded(branch, written.error().message());
}

ReadRecord read_record(std::string_view identity, std::string_view branch) {
  auto path = record_path(identity, branch);
  if (!path.ok()) return Unreadable{path.error().message()};
  const std::string where = git::path_text(*path);
  platform::FileRead file = platform::read_file(*path, platform::file_kinds::kStateRecord);
  if (!file.ok()) {
    if (file.absent()) return NoRecord{};
    return Unreadable{fmt::format("{}: {}", where, file.reason())};
  }
  if (!utf8::valid(file.text)) return Unreadable{where + ": stream did not contain valid UTF-8"};
  auto record = records::from_json_text<Boundary>(file.text);
  if (!record) return Unreadable{fmt::format("{}: {}", where, record.error().display())};
  if (record->identity != identity || record->branch != branch)
    return Unreadable{where + " records another branch's publication"};
  if (auto field = malformed_field(*record)) return Unreadable{fmt::format("{} records a {} that is not one", where, *field)};
  return std::move(*record);
}

}  // namespace korvel::verified
