#pragma once
// A repository's release declaration, "release-targets.toml" at its root: what it publishes
// (`[[target]]`), what it no longer publishes (`[[retired]]`) and the probe script that says
// which release is out. Reading locates and parses the file, settles its schema version,
// refuses keys that version does not declare, binds the records (every value passing its
// check as it is read) and checks the entries against each other. Nothing is written or kept.
//
//   auto d = declaration::read_declaration("path/to/repository");   // Result<Declaration>
//   if (!d) return d.error();                                         // invalid input
//   for (const auto& t : d->target) use(t.name, t.id.text());
//
// Every refusal is invalid input whose text names the file (its path as given) and the entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "declaration/declaration_values.hpp"
#include "declaration/release_values.hpp"
#include "error/error.hpp"
#include "records/json.hpp"

namespace korvel::declaration {

inline constexpr std::string_view kFileName = "release-targets.toml";
inline constexpr std::uint32_t kOldestSchemaVersion = 1;
inline constexpr std::uint32_t kLatestSchemaVersion = 3;

struct DeclaredTarget {
  declaration::TargetIdentifier id;
  declaration::TargetName name;
  DeclarationProse what;
  DeclarationProse published_by;
  std::optional<DeclarationPath> manifest;
  std::vector<declaration::TargetIdentifier> covers;
  std::optional<declaration::AdoptionInstructions> adoption_instructions;
  friend bool operator==(const DeclaredTarget&, const DeclaredTarget&) = default;
};

struct RetiredArtifact {
  declaration::TargetIdentifier id;
  DeclarationProse why;
  friend bool operator==(const RetiredArtifact&, const RetiredArtifact&) = default;
};

struct Declaration {
  std::uint32_t schema_version = 0;
  std::optional<DeclarationPath> probe;
  std::vector<DeclaredTarget> target;
  std::vector<RetiredArtifact> retired;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};

// `path` is a repository's root directory (the file is looked for in it) or the declaration
// file itself, relative to the working directory when relative.
Result<Declaration> read_declaration(std::string_view path);
// The whole document; `path` is used in the messages only.
Result<Declaration> parse_declaration(std::string_view text, std::string_view path);
// The refusal of a key that the declared version does not declare at its place ("the
// document", "[[target]] 2", ...); `latest_keys` are the keys the latest version declares there.
Error refuse_undeclared_key(std::string_view path, std::string_view place, std::string_view key, std::int64_t version,
                            const std::vector<std::string_view>& latest_keys);
// The checks across entries, in their fixed order; the first contradiction is the error.
Result<void> check_declaration(const Declaration& declaration, std::string_view path);

// Appends the declaration as one JSON object; fails only on a path that is not UTF-8.
records::JsonStatus declaration_to_json(records::JsonWriter& writer, const Declaration& declaration);

}  // namespace korvel::declaration
