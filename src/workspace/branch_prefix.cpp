#include "workspace/branch_prefix.hpp"

#include <fmt/format.h>

#include <system_error>

#include "git/new_branch_name.hpp"
#include "git/refs.hpp"
#include "home_files/home_files.hpp"
#include "platform/system.hpp"
#include "records/yaml.hpp"
#include "platform/read_file.hpp"
#include "text/quote.hpp"
#include "utf8/utf8.hpp"
#include "workspace/branch_names.hpp"
#include "yaml/document_version.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

namespace {

constexpr const char* kShippedDefault = "the shipped default";

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

records::YamlResult<BranchesFile> bind_branches_file(const records::YamlNode& document) {
  BranchesFile file;
  records::YamlRecordSpec spec{"struct BranchesFile", {"version", "prefix"}, false, {"version"}};
  auto status = records::read_mapping(document, spec, [&](std::size_t field, const records::YamlNode& value) {
    if (field == 0) {
      auto version = records::yaml_read_u32(value);
      if (!version) return records::YamlStatus(std::move(version).error());
      file.version = *version;
    } else {
      auto prefix = records::yaml_read_string(value);
      if (!prefix) return records::YamlStatus(std::move(prefix).error());
      file.prefix = std::move(prefix).value();
    }
    return records::YamlStatus{};
  });
  if (!status) return std::move(status).error();
  return file;
}

bool kept_in_branch_name(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

}  // namespace

Result<std::optional<BranchesFile>> read_branches_file(const fs::path& path) {
  if (!regular_file_at(path)) return std::optional<BranchesFile>{};
  const std::string shown = path.string();
  platform::FileRead read = platform::read_file(path, platform::file_kinds::kBranchesFile);
  if (!read.ok())
    return Error::InvalidInput(fmt::format("cannot read the branches file at {}: {}", shown, read.reason()));
  if (!utf8::valid(read.text))
    return Error::InvalidInput(
        fmt::format("cannot read the branches file at {}: stream did not contain valid UTF-8", shown));
  auto malformed = [&](const records::YamlError& e) {
    return Error::InvalidInput(fmt::format("the branches file at {} is malformed: {}", shown, e.display()));
  };
  auto document = records::parse_yaml(read.text);
  if (!document) return malformed(document.error());
  if (auto version = yaml::document_version(*document); version && *version < kOldestBranchesFileVersion)
    return Error::InvalidInput(fmt::format("the branches file at {} declares version {}; this build reads version {} and newer",
                                           shown, *version, kOldestBranchesFileVersion));
  auto file = bind_branches_file(*document);
  if (!file) return malformed(file.error());
  return std::optional<BranchesFile>(std::move(file).value());
}

Result<BranchPrefix> resolve_branch_prefix(const std::optional<std::string>& option) {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  const fs::path file_path = home / "branches.yml";
  BranchPrefix candidate{"", kShippedDefault};
  KORVEL_TRY_ASSIGN(std::optional<BranchesFile> file, read_branches_file(file_path));
  if (file) candidate = {file->prefix, fmt::format("prefix: of {}", file_path.string())};
  const std::string variable(kBranchPrefixVariable);
  if (auto value = platform::get_env(variable.c_str())) {
    if (!utf8::valid(*value))
      return Error::InvalidInput(fmt::format(
          "{} is set to bytes that are not text: a branch prefix is the namespace every branch of this host is cut "
          "under, so it has to be something a person can type back. Unset it, or set it to that namespace",
          variable));
    candidate = {*value, fmt::format("{} in the environment", variable)};
  }
  if (option) candidate = {*option, "--branch-prefix on this open"};
  if (!candidate.prefix.empty()) {
    const std::string joined = candidate.prefix + "branch";
    if (!git::is_acceptable_branch_name(joined))
      return Error::InvalidInput(fmt::format(
          "the branch prefix {} (from {}) cannot start a branch name git accepts: it would cut {}, which git refuses",
          text::quoted(candidate.prefix), candidate.from, text::quoted(joined)));
  }
  return candidate;
}

Result<std::string> compose_branch_name(std::string_view prefix, std::string_view requested) {
  std::string mapped;
  mapped.reserve(requested.size());
  for (std::size_t i = 0; i < requested.size();) {
    const auto c = static_cast<unsigned char>(requested[i]);
    if (kept_in_branch_name(c)) {
      mapped.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "-" per character, whatever its length in bytes.
    utf8::next(requested, i);
    mapped.push_back('-');
  }
  std::string joined;
  BranchComponents segments(mapped);
  while (auto segment = segments.next()) {
    if (!joined.empty()) joined.push_back('/');
    joined += *segment;
  }
  if (joined.empty())
    return Error::InvalidInput(fmt::format(
        "the branch name {} has nothing in it a branch name can be made of: every character git would refuse is "
        "replaced, and what is left is empty. Propose a name carrying at least one letter, digit or underscore",
        text::quoted(requested)));
  std::string composed = std::string(prefix) + joined;
  if (!git::is_acceptable_branch_name(composed))
    return Error::InvalidInput(fmt::format(
        "the branch name {} becomes {} once it is sanitized and prefixed, and git would not accept that as a branch "
        "name",
        text::quoted(requested), text::quoted(composed)));
  return composed;
}

Result<std::string> check_branch_name(std::string name) {
  git::CheckedBranchName checked = git::checked_branch_name(name);
  if (!checked.ok) return Error::InvalidInput(checked.text + ": it is not a valid branch name");
  return name;
}

Result<std::string> check_branch_name(std::string_view name) { return check_branch_name(std::string(name)); }

Result<std::string> check_requested_branch_name(std::string_view name) {
  git::CheckedBranchName checked = git::checked_new_branch_name(std::string(name));
  if (!checked.ok) return Error::InvalidInput(checked.text + ": it is not a valid branch name");
  return std::string(name);
}

}  // namespace korvel::workspace
