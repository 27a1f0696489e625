#include "workspaces/workspace_settings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>

#include "home_files/home_files.hpp"
#include "platform/read_file.hpp"
#include "registry/identity_key.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/unicode_text.hpp"
#include "repository_match/repository_match.hpp"
#include "text/quote.hpp"

namespace korvel::workspaces {
namespace {

constexpr const char* kShipped = "the shipped default";

bool is_drive(std::string_view e) {
  return e.size() >= 2 && e[1] == ':' && ((e[0] >= 'A' && e[0] <= 'Z') || (e[0] >= 'a' && e[0] <= 'z'));
}

bool parse_u32_digits(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

// The text before any document content: true when the file holds only comments and blanks.
bool holds_no_document(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string_view t = registry::trim_unicode_white_space(line);
    if (!t.empty() && t[0] != '#') return false;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return true;
}

struct FileLayer {
  std::string path;
  WorkspacesFile file;
};

Result<std::optional<FileLayer>> read_file_layer() {
  KORVEL_TRY_ASSIGN(std::filesystem::path home, home_files::home_dir());
  std::filesystem::path file = home / "workspaces.yml";
  std::string path = file.string();
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<FileLayer>{};
  platform::FileRead read = platform::read_file(file, platform::file_kinds::kHostConfig);
  if (!read.ok())
    return Error::InvalidInput(fmt::format("cannot read the workspaces file at {}: {}", path, read.reason()));
  if (!registry::is_valid_utf8(read.text))
    return Error::InvalidInput(
        fmt::format("cannot read the workspaces file at {}: stream did not contain valid UTF-8", path));
  std::string_view text = read.text;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto malformed = [&](std::string_view why) {
    return Error::InvalidInput(fmt::format("the workspaces file at {} is malformed: {}", path, why));
  };
  if (holds_no_document(text)) return malformed("the file holds no YAML document");
  auto doc = records::parse_yaml(text);
  if (!doc) return malformed(doc.error().display());
  if (const records::YamlNode* version = doc->find("version"); version && version->plain()) {
    records::YamlScalarValue v = records::yaml_resolve(*version);
    if (v.kind == records::YamlScalarValue::Kind::Int && !v.negative && v.u == 0)
      return Error::InvalidInput(
          fmt::format("the workspaces file at {} declares version 0; this build reads version 1 and newer", path));
  }
  auto parsed = read_workspaces_file(*doc);
  if (!parsed) return malformed(parsed.error().display());
  FileLayer layer{path, std::move(parsed).value()};
  auto check = [&](std::string_view label, const std::vector<std::string>* entries, std::uint32_t pool,
                   const Bound& overflow) -> Result<void> {
    if (entries)
      for (const std::string& entry : *entries)
        if (auto fault = delete_entry_fault(entry))
          return Error::InvalidInput(fmt::format(
              "the workspaces file at {} names {} under delete in {}, which {}; a delete entry is a relative path "
              "inside the worktree",
              path, text::quoted(entry), label, *fault));
    if (pool == 0 && is_count(overflow, 0))
      return Error::InvalidInput(fmt::format(
          "the workspaces file at {} has {} combining pool: 0 with overflow: 0, which admits no session at all: raise "
          "one of them",
          path, label));
    return ok();
  };
  const WorkspacesDefault& d = layer.file.default_section;
  KORVEL_TRY(check("default", &d.delete_entries, d.pool, d.overflow));
  for (std::size_t i = 0; i < layer.file.rules.size(); ++i) {
    const WorkspaceRule& r = layer.file.rules[i];
    KORVEL_TRY(check(fmt::format("rule {}", i + 1), r.delete_entries ? &*r.delete_entries : nullptr,
                     r.pool.value_or(d.pool), r.overflow.value_or(d.overflow)));
  }
  return std::optional<FileLayer>(std::move(layer));
}

}  // namespace

std::optional<std::string_view> delete_entry_fault(std::string_view e) {
  if (e.empty()) return "is empty";
  if (e[0] == '/' || e[0] == '\\') return "is an absolute path";
  if (is_drive(e) && e.size() >= 3 && (e[2] == '/' || e[2] == '\\')) return "is an absolute path";
  if (is_drive(e)) return "climbs out of the worktree";
  std::size_t start = 0;
  bool names_something = false;
  bool names_git = false;
  while (start <= e.size()) {
    std::size_t at = e.find_first_of("/\\", start);
    if (at == std::string_view::npos) at = e.size();
    const std::string_view component = e.substr(start, at - start);
    if (component == "..") return "climbs out of the worktree";
    if (!component.empty() && component != ".") names_something = true;
    // Compared without case: on a case-blind disk ".GIT" is the same directory.
    if (component.size() == 4 && component[0] == '.' && (component[1] | 0x20) == 'g' &&
        (component[2] | 0x20) == 'i' && (component[3] | 0x20) == 't')
      names_git = true;
    start = at + 1;
  }
  // Deleting the worktree itself, or a repository's own files, would take every commit and
  // nested repository in it with the build state.
  if (!names_something) return "names the worktree itself";
  if (names_git) return "names a repository's .git";
  return std::nullopt;
}

Result<WorkspaceSettings> load_settings(const registry::ResolvedRepository& repository,
                                        const WorkspaceOverrides& overrides) {
  KORVEL_TRY_ASSIGN(std::optional<FileLayer> layer, read_file_layer());
  WorkspaceSettings s;
  const WorkspaceRule* rule = nullptr;
  std::string rule_source;
  if (layer) {
    registry::IdentityKey key = registry::identity_key_of(repository);
    for (std::size_t i = 0; i < layer->file.rules.size() && !rule; ++i)
      if (repository_match::matches(layer->file.rules[i].match, key, repository.checkout)) {
        rule = &layer->file.rules[i];
        rule_source = fmt::format("{} of {}", fmt::format("rule {}", i + 1), layer->path);
      }
    std::string default_source = fmt::format("{} of {}", "default:", layer->path);
    const WorkspacesDefault& d = layer->file.default_section;
    if (rule && rule->pool) s.pool = *rule->pool, s.pool_source = rule_source;
    else s.pool = d.pool, s.pool_source = default_source;
    if (rule && rule->overflow) s.overflow = *rule->overflow, s.overflow_source = rule_source;
    else s.overflow = d.overflow, s.overflow_source = default_source;
    s.delete_entries = rule && rule->delete_entries ? *rule->delete_entries : d.delete_entries;
    if (rule && rule->maintain) s.maintain = rule->maintain, s.maintain_source = rule_source;
    else s.maintain = d.maintain, s.maintain_source = default_source;
  } else {
    s.pool_source = s.overflow_source = s.maintain_source = kShipped;
  }
  s.configured_pool = s.pool;

  if (const char* raw = std::getenv("KORVEL_POOL")) {
    std::string value = registry::lossy_utf8(raw);
    std::uint32_t pool = 0;
    if (!parse_u32_digits(registry::trim_unicode_white_space(value), pool))
      return Error::InvalidInput(
          fmt::format("KORVEL_POOL must be a non-negative integer, not {}", text::quoted(value)));
    s.pool = pool;
    s.pool_source = "KORVEL_POOL in the environment";
  }
  if (const char* raw = std::getenv("KORVEL_OVERFLOW")) {
    std::string value = registry::lossy_utf8(raw);
    auto bound = parse_bound(registry::trim_unicode_white_space(value));
    if (!bound) return Error::InvalidInput(fmt::format("KORVEL_OVERFLOW is not a bound: {}", bound.error().message()));
    s.overflow = *bound;
    s.overflow_source = "KORVEL_OVERFLOW in the environment";
  }
  if (overrides.pool) s.pool = *overrides.pool, s.pool_source = "--pool on this open";
  if (overrides.overflow) s.overflow = *overrides.overflow, s.overflow_source = "--overflow on this open";
  if (s.pool == 0 && is_count(s.overflow, 0))
    return Error::InvalidInput(fmt::format(
        "no session of {} can be admitted: pool is 0 (from {}) and overflow is 0 (from {}), which together admit "
        "nothing; raise one of them",
        repository.identity, s.pool_source, s.overflow_source));
  s.wants_pool = s.pool > 0 || std::holds_alternative<std::uint32_t>(s.overflow) || s.configured_pool > 0 ||
                 !s.delete_entries.empty() || s.maintain.has_value();
  return s;
}

}  // namespace korvel::workspaces
