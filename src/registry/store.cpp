#include "registry/store.hpp"

#include <fmt/format.h>

#include "home_files/home_files.hpp"
#include "locks/locks.hpp"
#include "platform/read_file.hpp"
#include "registry/unicode_text.hpp"
#include "text/quote.hpp"

namespace korvel::registry {
namespace {

using records::Value;

Error record_missing(const std::filesystem::path& path, std::string_view key) {
  return Error::InvalidInput(fmt::format("the registry at {} has a record missing its {}", path.string(), key));
}

const std::string* string_member(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

Result<Registry> upgrade(const std::filesystem::path& path, const Value& doc, std::uint64_t version) {
  Registry r;
  const Value* identities = doc.find("identities");
  if (!identities || !identities->is_object())
    return Error::InvalidInput(
        fmt::format("the version {} registry at {} must contain identities", version, path.string()));
  for (const records::Member& m : identities->as_object()) {
    const std::string* origin = m.value.is_object() ? string_member(m.value, "origin") : nullptr;
    if (!origin) return record_missing(path, "origin");
    Identity id;
    id.origin = *origin;
    if (version == 4) {
      const std::string* gate = string_member(m.value, "gate");
      if (!gate) return record_missing(path, "gate");
      id.gate = *gate;
    } else {
      id.gate = kNoGate;
    }
    r.identities.insert_or_assign(m.key, std::move(id));
  }
  const Value* checkouts = doc.find("checkouts");
  if (!checkouts || !checkouts->is_object())
    return Error::InvalidInput(
        fmt::format("the version {} registry at {} must contain checkouts", version, path.string()));
  for (const records::Member& m : checkouts->as_object()) {
    const std::string* identity = m.value.is_object() ? string_member(m.value, "identity") : nullptr;
    if (!identity) return record_missing(path, "identity");
    if (!r.identities.count(*identity))
      return Error::InvalidInput(
          fmt::format("registry checkout {} references unknown identity {}", m.key, *identity));
    const std::string* cpath = string_member(m.value, "path");
    if (!cpath) return record_missing(path, "path");
    r.checkouts.insert_or_assign(m.key, Checkout{*cpath, *identity});
  }
  return r;
}

Result<void> check_consistency(const std::filesystem::path& path, const Registry& r) {
  for (const auto& [alias, c] : r.checkouts) {
    if (!r.identities.count(c.identity))
      return Error::InvalidInput(fmt::format("the registry at {} has checkout {} referencing unknown identity {}",
                                             path.string(), alias, c.identity));
    if (c.path.empty() || c.path[0] != '/')
      return Error::InvalidInput(fmt::format("the registry at {} has checkout {} at {}, which is not an absolute path",
                                             path.string(), alias, c.path));
  }
  return ok();
}

// What this build does not read is kept as its text: a large member of its own costs a check,
// not a build, on every load.
const records::ParseOptions& read_options() {
  static const records::ParseOptions options = [] {
    records::ParseOptions o;
    o.shape = &document_shape();
    return o;
  }();
  return options;
}

// A link where the registry stands that leads nowhere: the registry it meant is elsewhere, and a
// fresh one written in its place would lose every registration.
std::optional<Error> dangling_link(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) || ec) return std::nullopt;
  const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  return error::io_error_owned(
      path.string(), "read",
      fmt::format("it is a symbolic link to {}, which does not exist; restore the registry there or remove the link. "
                  "Nothing was written",
                  ec ? std::string("an unreadable target") : text::escaped_controls(target.string())));
}

Error not_utf8_error(const std::filesystem::path& path) {
  return error::io_error_owned(path.string(), "read", "stream did not contain valid UTF-8");
}

// Reads the file for a writer: absent is a fresh registry; unreadable is refused so
// that nothing built from scratch replaces it.
Result<LoadedRegistry> read_for_update(const std::filesystem::path& path) {
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kRegistry);
  if (!file.ok()) {
    if (file.absent()) {
      if (auto refusal = dangling_link(path)) return *refusal;
      return LoadedRegistry{};
    }
    return error::io_error_owned(path.string(), "read", file.reason());
  }
  if (!is_valid_utf8(file.text)) return not_utf8_error(path);
  auto doc = records::parse_json(std::make_shared<const std::string>(std::move(file.text)), read_options());
  if (!doc) return not_json_error(path, doc.error().display());
  return parse(path, std::move(doc).value());
}

Result<void> write(const std::filesystem::path& path, Registry& r, const KeptKeys& kept) {
  if (r.version < 8) r.version = kRegistryVersion;
  KORVEL_TRY_ASSIGN(std::string bytes, serialize(r, kept));
  return home_files::write_atomically(path, bytes);
}

}  // namespace

Result<std::filesystem::path> registry_path() {
  KORVEL_TRY_ASSIGN(std::filesystem::path home, home_files::home_dir());
  return home / "registry.json";
}

Error not_json_error(const std::filesystem::path& path, std::string_view reason) {
  return Error::InvalidInput(fmt::format("the registry at {} is not JSON: {}", path.string(), reason));
}

Result<LoadedRegistry> parse(const std::filesystem::path& path, Value document, bool keep) {
  if (!document.is_object())
    return Error::InvalidInput(fmt::format("the registry at {} must be a JSON object", path.string()));
  const Value* version_value = document.find("version");
  if (!version_value || !version_value->is_uint())
    return Error::InvalidInput(fmt::format(
        "the registry at {} declares no version; version {} and newer are readable", path.string(),
        kOldestRegistryVersion));
  records::u128 version = version_value->as_uint();
  LoadedRegistry loaded;
  if (version < kOldestRegistryVersion) {
    return Error::InvalidInput(fmt::format("the registry at {} declares version {}; this build reads version {} and newer",
                                           path.string(), static_cast<unsigned>(version), kOldestRegistryVersion));
  } else if (version <= 4) {
    KORVEL_TRY_ASSIGN(loaded.registry, upgrade(path, document, static_cast<std::uint64_t>(version)));
    loaded.upgraded = true;
  } else {
    auto decoded = decode(document);
    if (!decoded)
      return Error::InvalidInput(
          fmt::format("cannot read the registry at {}: {}", path.string(), decoded.error().display()));
    loaded.registry = std::move(decoded).value();
    if (version == 5) {
      loaded.registry.version = kRegistryVersion;
      loaded.upgraded = true;
    }
  }
  KORVEL_TRY(check_consistency(path, loaded.registry));
  if (loaded.upgraded) {
    // Members retired by the upgrade are neither kept nor written back.
    if (Value* identities = document.find("identities"); identities && identities->is_object())
      for (records::Member& m : identities->as_object())
        if (m.value.is_object()) {
          m.value.take("workflow");
          m.value.take("repo_type");
        }
  }
  if (keep) loaded.kept = kept_keys(document, encode(loaded.registry));
  return loaded;
}

Result<Registry> load() {
  KORVEL_TRY_ASSIGN(std::filesystem::path path, registry_path());
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kRegistry);
  // Only what is absent reads as a fresh registry; what is there and cannot be read or decoded (no
  // permission, no file to read, larger than a registry may be, not UTF-8) is refused, in the
  // writers' words, rather than taken for a registry of nothing.
  if (file.absent()) {
    if (auto refusal = dangling_link(path)) return *refusal;
    return Registry{};
  }
  if (!file.ok()) return error::io_error_owned(path.string(), "read", file.reason());
  if (!is_valid_utf8(file.text)) return not_utf8_error(path);
  auto doc = records::parse_json(std::make_shared<const std::string>(std::move(file.text)), read_options());
  if (!doc) return not_json_error(path, doc.error().display());
  // What it keeps matters only to a writer, which reads the file again under the lock.
  KORVEL_TRY_ASSIGN(LoadedRegistry loaded, parse(path, std::move(doc).value(), false));
  if (!loaded.upgraded) return std::move(loaded.registry);
  // Upgrade what the file holds under the lock, so that a writer's change made
  // since the read above is not lost.
  Registry answer;
  KORVEL_TRY(update([&](Registry& r) -> Result<void> {
    answer = r;
    return ok();
  }));
  return answer;
}

Result<void> update(const std::function<Result<void>(Registry&)>& change) {
  KORVEL_TRY_ASSIGN(locks::LockGuard guard, locks::acquire("registry"));
  KORVEL_TRY_ASSIGN(std::filesystem::path path, registry_path());
  KORVEL_TRY_ASSIGN(LoadedRegistry loaded, read_for_update(path));
  KORVEL_TRY(change(loaded.registry));
  return write(path, loaded.registry, loaded.kept);
}

}  // namespace korvel::registry
