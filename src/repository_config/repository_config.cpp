/*
 * Reads a repository's korvel.toml and settles which source its pool maintenance comes from.
 * `for_identity` first has the checkout confirmed, then looks for the file there and hands it to
 * `read`, which finds and loads the text and passes it to `parse`. `parse` checks the schema
 * version first, because that number picks the decoder: `strict` for version 1, `lenient` for a
 * later one. An empty optional travels back up as "valid, but declares no maintenance", which lets
 * `for_identity` go on to the host's rule; an error stops there as `Unreadable`.
 */
#include "repository_config/repository_config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>


#include "platform/read_file.hpp"
#include "registry/unicode_text.hpp"
#include "records/toml.hpp"
#include "workspaces/maintenance_toml.hpp"

namespace korvel::repository_config {
namespace {

using workspaces::Maintenance;
using MaybeMaintenance = std::optional<Maintenance>;

// The decoders know nothing of the file, so `parse` passes their errors through here to put its
// name in front.
Error prefixed(std::string_view file, const Error& reader) {
  return Error::InvalidInput(fmt::format("{}: {}", file, reader.message()));
}

Error unknown_field(std::string_view key, std::string_view expected) {
  return Error::InvalidInput(fmt::format("unknown field `{}`, expected {}", key, expected));
}

// Both fields are gathered as optionals first, so that a missing one can be told from a given one
// after the loop.
Result<MaybeMaintenance> strict_maintenance(const toml::node& node) {
  auto table = node.as_table();
  if (!table) return workspaces::toml_invalid_type(node, "struct KnownMaintenance");
  std::optional<workspaces::MaintenanceCommand> command;
  std::optional<records::Span> timeout;
  for (const auto& [key, value] : records::toml_entries_in_order(*table)) {
    if (key == "command") {
      KORVEL_TRY_ASSIGN(command, workspaces::command_from_toml(*value));
    } else if (key == "timeout") {
      KORVEL_TRY_ASSIGN(timeout, workspaces::span_from_toml(*value));
    } else {
      return unknown_field(key, "`command` or `timeout`");
    }
  }
  // Checked after the loop, so a bad value or an unknown field is reported ahead of a missing
  // command.
  if (!command) return Error::InvalidInput("missing field `command`");
  return MaybeMaintenance(Maintenance{std::move(*command), timeout.value_or(workspaces::default_maintenance_timeout())});
}

// Refuses each key it does not know, at the root and inside `pool`, so a misspelt name is an error
// and not a silent lack of maintenance.
Result<MaybeMaintenance> strict(const toml::table& root) {
  MaybeMaintenance found;
  for (const auto& [key, value] : records::toml_entries_in_order(root)) {
    // `parse` has already checked this value; it is named here so that it does not count as
    // unknown.
    if (key == "schema_version") continue;
    if (key != "pool") return unknown_field(key, "`schema_version` or `pool`");
    auto pool = value->as_table();
    if (!pool) return workspaces::toml_invalid_type(*value, "struct KnownPool");
    for (const auto& [pkey, pvalue] : records::toml_entries_in_order(*pool)) {
      if (pkey != "maintain") return unknown_field(pkey, "`maintain`");
      KORVEL_TRY_ASSIGN(found, strict_maintenance(*pvalue));
    }
  }
  // Still empty when there is no `pool`, or when `pool` is an empty table: both are valid files.
  return found;
}

// Looks up just `pool` and `maintain` and passes over other keys at those two levels, so a file of
// a later schema can carry more. A `pool` that is not a table is still an error.
Result<MaybeMaintenance> lenient(const toml::table& root) {
  const toml::node* pool_node = root.get("pool");
  if (!pool_node) return MaybeMaintenance{};
  auto pool = pool_node->as_table();
  if (!pool) return workspaces::toml_invalid_type(*pool_node, "struct Pool");
  const toml::node* maintain = pool->get("maintain");
  if (!maintain) return MaybeMaintenance{};
  KORVEL_TRY_ASSIGN(Maintenance m, workspaces::read_maintenance_toml(*maintain));
  return MaybeMaintenance(std::move(m));
}

}  // namespace

Result<std::optional<Maintenance>> parse(std::string_view text, std::string_view file_name) {
  auto parsed = records::toml_parse(text);
  if (!parsed) return Error::InvalidInput(fmt::format("{}: {}", file_name, parsed.error().display()));
  const toml::table& root = *parsed;
  const toml::node* version = root.get("schema_version");
  if (!version) return Error::InvalidInput(fmt::format("{}: missing field `schema_version`", file_name));
  // Gives null for anything but a TOML integer, so "1" in quotes or 1.0 is a type error and not
  // version 1.
  auto integer = version->as_integer();
  if (!integer) return prefixed(file_name, workspaces::toml_invalid_type(*version, "i64"));
  if (integer->get() < 1) {
    // Lines count line feeds only, so a file with CR LF endings gives the same line.
    return Error::InvalidInput(fmt::format("{}, line {}: schema_version must be at least 1", file_name,
                                           version->source().begin.line));
  }
  // An extra root key `cache` is refused under schema_version = 1 and passed over under
  // schema_version = 2.
  auto decoded = integer->get() == 1 ? strict(root) : lenient(root);
  if (!decoded.ok()) return prefixed(file_name, decoded.error());
  return std::move(decoded).value();
}

Result<std::optional<Maintenance>> read(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path file;
  if (std::filesystem::is_directory(path, ec)) file = path / "korvel.toml";
  else if (path.filename() == "korvel.toml") file = path;
  else file = path / "korvel.toml";
  std::string dir = file.parent_path().string();
  platform::FileRead read = platform::read_checkout_file(file, file.parent_path(), platform::file_kinds::kRepositoryConfig);
  std::string reason;
  // The text is checked only once the read has succeeded; both failures then share the message
  // below.
  if (!read.ok()) reason = read.reason();
  else if (!registry::is_valid_utf8(read.text)) reason = "stream did not contain valid UTF-8";
  std::string& text = read.text;
  if (!reason.empty()) return Error::InvalidInput(fmt::format("cannot read {} in {}: {}", file.string(), dir, reason));
  return parse(text, file.string());
}

// The words stand in the order of the alternatives of `MaintenanceSource`, since the index picks
// the word: index 1, `HostRule`, gives "host-rule". Reorder both together.
std::string_view source_word(const MaintenanceSource& source) {
  static constexpr std::string_view words[] = {"declared", "host-rule", "undeclared", "unreadable"};
  return words[source.index()];
}

MaintenanceSource for_identity(const registry::ResolvedRepository& repository,
                               const workspaces::WorkspaceSettings& settings, const CheckoutAtBase& checkout_at_base) {
  std::optional<std::filesystem::path> checkout;
  // An empty checkout text is handed on as no checkout, which leaves the answer to the caller's
  // check.
  if (!repository.checkout.empty()) checkout = repository.checkout;
  auto confirmed = checkout_at_base(checkout);
  if (auto* refusal = std::get_if<std::string>(&confirmed)) return Unreadable{*refusal};
  std::filesystem::path dir = std::get<std::filesystem::path>(confirmed);
  std::filesystem::path file = dir / "korvel.toml";
  struct stat st{};
  // lstat does not follow links, so a korvel.toml that is a dangling link counts as present and
  // goes on to `read`, not straight to the host's rule.
  if (::lstat(file.c_str(), &st) == 0) {
    auto read_back = read(file);
    if (!read_back.ok()) return Unreadable{read_back.error().fmt()};
    // A file without maintenance returns nothing here and falls through to the host's rule.
    if (*read_back) return Declared{file, **read_back};
  } else if (errno != ENOENT) {
    // Only ENOENT means there is no file. Any other failure, such as EACCES, ends here, because
    // the host's rule must not stand in for a declaration that could not be looked at.
    return Unreadable{fmt::format("cannot read {}: {}", file.string(), error::os_error_text(errno))};
  }
  if (settings.maintain) return HostRule{settings.maintain, settings.maintain_source};
  return Undeclared{dir};
}

}  // namespace korvel::repository_config
