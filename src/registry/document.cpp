#include "registry/document.hpp"

#include "records/bind.hpp"
#include "registry/identity_key.hpp"
#include "registry/unicode_text.hpp"

#include <unordered_map>

KORVEL_JSON_WORDS(korvel::registry::Visibility, "public", "private", "unknown");
KORVEL_JSON_WORDS(korvel::registry::Observation, "host", "override", "unknown");

template <>
struct korvel::records::JsonCodec<korvel::registry::Identity>
    : korvel::records::RecordCodec<korvel::registry::Identity> {
  using I = korvel::registry::Identity;
  static constexpr std::string_view type_name = "Identity";
  static constexpr bool deny_unknown = false;
  static const auto& fields() {
    static const auto f = records::fields(
        records::field("origin", &I::origin), records::field("gate", &I::gate),
        records::field("visibility", &I::visibility).default_value(korvel::registry::Visibility::Unknown),
        records::field("observation", &I::observation).default_value(korvel::registry::Observation::Unknown),
        records::field("observed_at", &I::observed_at).omit_if_absent());
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::registry::Checkout>
    : korvel::records::RecordCodec<korvel::registry::Checkout> {
  using C = korvel::registry::Checkout;
  static constexpr std::string_view type_name = "Checkout";
  static constexpr bool deny_unknown = false;
  static const auto& fields() {
    static const auto f = records::fields(records::field("path", &C::path), records::field("identity", &C::identity));
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::registry::Registry>
    : korvel::records::RecordCodec<korvel::registry::Registry> {
  using R = korvel::registry::Registry;
  static constexpr std::string_view type_name = "Registry";
  static constexpr bool deny_unknown = false;
  static const auto& fields() {
    static const auto f = records::fields(
        records::field("version", &R::version), records::field("identities", &R::identities),
        records::field("checkouts", &R::checkouts), records::field("rules", &R::rules).omit_if_absent());
    return f;
  }
};

namespace korvel::registry {

using records::Shape;
using records::Value;

std::string_view visibility_word(Visibility v) { return records::JsonCodec<Visibility>::word(v); }
std::string_view observation_word(Observation o) { return records::JsonCodec<Observation>::word(o); }
std::string visibility_text(Visibility v) { return records::to_compact(Value(visibility_word(v))); }

records::JsonResult<Registry> decode(const Value& document) { return records::from_json_value<Registry>(document); }

Value encode(const Registry& r) {
  Value doc = Value::object();
  doc.set("version", Value(r.version));
  Value identities = Value::object();
  for (const auto& [key, id] : r.identities) {
    Value v = Value::object();
    // A password or token in the address stays out of the file, whoever put it there.
    v.set("origin", Value(display_origin(id.origin)));
    v.set("gate", Value(id.gate));
    if (id.visibility != Visibility::Unknown) v.set("visibility", Value(visibility_word(id.visibility)));
    if (id.observation != Observation::Unknown) v.set("observation", Value(observation_word(id.observation)));
    if (id.observed_at) v.set("observed_at", Value(*id.observed_at));
    identities.push_member(key, std::move(v));
  }
  doc.set("identities", std::move(identities));
  Value checkouts = Value::object();
  for (const auto& [alias, c] : r.checkouts) {
    Value v = Value::object();
    v.set("path", Value(c.path));
    v.set("identity", Value(c.identity));
    checkouts.push_member(alias, std::move(v));
  }
  doc.set("checkouts", std::move(checkouts));
  if (r.rules) doc.set("rules", Value(*r.rules));
  return doc;
}

namespace {

// The first member of each key of an object, by key: a registry may hold many identities, and
// each of them is looked up.
template <class V>
std::unordered_map<std::string_view, V*> members_by_key(V& object) {
  std::unordered_map<std::string_view, V*> by_key;
  by_key.reserve(object.as_object().size());
  for (auto& m : object.as_object()) by_key.emplace(m.key, &m.value);
  return by_key;
}

template <class V>
V* member(const std::unordered_map<std::string_view, V*>& by_key, std::string_view key) {
  auto it = by_key.find(key);
  return it == by_key.end() ? nullptr : it->second;
}

}  // namespace

const Shape& document_shape() {
  static const Shape identity{{{"origin", nullptr}, {"gate", nullptr}, {"visibility", nullptr},
                               {"observation", nullptr}, {"observed_at", nullptr}}};
  static const Shape checkout{{{"path", nullptr}, {"identity", nullptr}}};
  static const Shape identities{{}, &identity};
  static const Shape checkouts{{}, &checkout};
  static const Shape root{
      {{"version", nullptr}, {"identities", &identities}, {"checkouts", &checkouts}, {"rules", nullptr}}};
  return root;
}

KeptKeys kept_keys(const Value& read, const Value& encoded) {
  KeptKeys kept;
  if (read.is_object() && encoded.is_object()) {
    const auto mine_by_key = members_by_key(encoded);
    for (const records::Member& m : read.as_object()) {
      const Value* mine = member(mine_by_key, m.key);
      if (!mine) {
        kept.members.push_back(m);
        continue;
      }
      KeptKeys inner = kept_keys(m.value, *mine);
      if (!inner.empty()) kept.inside.emplace_back(m.key, std::move(inner));
    }
  } else if (read.is_array() && encoded.is_array() && read.as_array().size() == encoded.as_array().size()) {
    for (std::size_t i = 0; i < read.as_array().size(); ++i)
      kept.elements.push_back(kept_keys(read.as_array()[i], encoded.as_array()[i]));
  }
  return kept;
}

void apply_kept_keys(Value& encoded, const KeptKeys& kept) {
  if (encoded.is_object()) {
    std::vector<const records::Member*> added;
    {
      const auto by_key = members_by_key(encoded);
      for (const auto& [key, inner] : kept.inside)
        if (Value* v = member(by_key, key)) apply_kept_keys(*v, inner);
      for (const records::Member& m : kept.members)
        if (!member(by_key, m.key)) added.push_back(&m);
    }
    for (const records::Member* m : added) encoded.push_member(m->key, m->value);
  } else if (encoded.is_array()) {
    auto& elements = encoded.as_array();
    for (std::size_t i = 0; i < elements.size() && i < kept.elements.size(); ++i)
      apply_kept_keys(elements[i], kept.elements[i]);
  }
}

Result<std::string> serialize(const Registry& registry, const KeptKeys& kept) {
  bool paths_valid = !registry.rules || is_valid_utf8(*registry.rules);
  for (const auto& [alias, c] : registry.checkouts) paths_valid = paths_valid && is_valid_utf8(c.path);
  if (!paths_valid)
    return Error::InvalidInput("cannot serialize the registry: path contains invalid UTF-8 characters");
  Value doc = encode(registry);
  apply_kept_keys(doc, kept);
  return records::to_pretty(doc) + "\n";
}

}  // namespace korvel::registry
