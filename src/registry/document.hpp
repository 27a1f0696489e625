#pragma once
// The registry of repository identities and their checkouts, as held in registry.json.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "records/json.hpp"

namespace korvel::registry {

enum class Visibility : std::uint8_t { Public, Private, Unknown };
enum class Observation : std::uint8_t { Host, Override, Unknown };

struct Identity {
  std::string origin;
  std::string gate;
  Visibility visibility = Visibility::Unknown;
  Observation observation = Observation::Unknown;
  std::optional<std::string> observed_at{};
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Checkout {
  std::string path;  // absolute
  std::string identity;
  friend bool operator==(const Checkout&, const Checkout&) = default;
};

inline constexpr std::uint32_t kRegistryVersion = 7;
inline constexpr std::uint32_t kOldestRegistryVersion = 2;
inline constexpr const char* kNoGate = "<no-op>";

struct Registry {
  std::uint32_t version = kRegistryVersion;
  std::map<std::string, Identity> identities;  // by identity key
  std::map<std::string, Checkout> checkouts;   // by alias
  std::optional<std::string> rules;
  friend bool operator==(const Registry&, const Registry&) = default;
};

// Members of a read document that this build does not decode, with their places,
// so that a write puts them back beside the record that carried them.
struct KeptKeys {
  std::vector<records::Member> members;  // in read order
  std::vector<std::pair<std::string, KeptKeys>> inside;
  std::vector<KeptKeys> elements;
  bool empty() const { return members.empty() && inside.empty() && elements.empty(); }
};

std::string_view visibility_word(Visibility v);
std::string_view observation_word(Observation o);
// The word of a visibility as a JSON string.
std::string visibility_text(Visibility v);

// What a read of registry.json builds: the version, the rules, and the members of identities
// and checkouts this build reads; every other member is kept as its text (Shape).
const records::Shape& document_shape();
// Decodes a document of the current form; the error is the reader's reason.
records::JsonResult<Registry> decode(const records::Value& document);
// The document value with the written key order (no kept keys).
records::Value encode(const Registry& registry);
KeptKeys kept_keys(const records::Value& read, const records::Value& encoded);
void apply_kept_keys(records::Value& encoded, const KeptKeys& kept);
// The bytes of registry.json.
Result<std::string> serialize(const Registry& registry, const KeptKeys& kept);

}  // namespace korvel::registry
