// Reading an event filter from one YAML document (a JSON text is read by the same reader).

#include "base64/base64.hpp"
#include "journal/filter/filter.hpp"
#include "records/tagged.hpp"
#include "records/yaml.hpp"

namespace korvel::journal::filter {

namespace {

using records::YamlError;
using records::YamlNode;
using records::YamlResult;
using records::YamlStatus;

// A matcher's members collected into an in-memory value, scalars typed as the YAML reader types
// them (a quoted scalar is always a text).
Value to_value(const YamlNode& n) {
  // Sequences and mappings are converted too, though no matcher field accepts one: keeping them
  // lets the field readers report the type they found.
  if (n.is_sequence()) {
    Value out = Value::array();
    for (const auto& item : n.items) out.push(to_value(item));
    return out;
  }
  if (n.is_mapping()) {
    Value out = Value::object();
    for (const auto& e : n.entries) out.push_member(e.key.text, to_value(e.value));
    return out;
  }
  // Quoting decides the type: `node: 12` becomes a number, which `read_match_fields` refuses,
  // while `node: "12"` stays a text and is accepted.
  if (!n.plain()) return Value(n.text);
  auto s = records::yaml_resolve(n);
  switch (s.kind) {
    case records::YamlScalarValue::Kind::Null: return Value();
    case records::YamlScalarValue::Kind::Bool: return Value(s.b);
    case records::YamlScalarValue::Kind::Int:
      // An integer too large for the reader's integer types keeps its written digits as a text
      // instead of being cut to fit.
      if (s.int_overflow) return Value(n.text);
      return s.negative ? Value(static_cast<long long>(s.i)) : Value(s.u);
    case records::YamlScalarValue::Kind::Float: return Value(s.f);
    case records::YamlScalarValue::Kind::String: break;
  }
  return Value(n.text);
}

// Removes the key from the map, so that the later pass over the selectors does not meet it as an
// unknown field. A missing key and a null value both give an empty optional, so `kind: ~` means
// the same as leaving `kind` out. The error text starts with the key, because the caller only
// knows the position of the whole matcher.
JsonResult<std::optional<std::string>> take_text(Value& map, std::string_view key) {
  auto v = map.take(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) {
    auto inner = records::invalid_type(records::describe_found(*v), "a string");
    return records::json_error_from_string(std::string(key) + ": " + inner.message);
  }
  return std::optional<std::string>(std::move(v->as_string()));
}

YamlError at(const YamlNode& node, const JsonError& e) { return records::yaml_error_at(node, e.message); }

// Turns one list item into a matcher. The order matters: `source` and `kind` are taken out of the
// collected members first, and `read_match_fields` then refuses whatever is left that is not a
// selector. Positions are lost in the conversion to a value, so errors from those readers point at
// the matcher's own node.
YamlResult<Matcher> read_matcher(const YamlNode& node) {
  if (!node.is_mapping()) return records::yaml_error_at(node, "invalid type: " + records::yaml_found(node) + ", expected a map");
  // A repeated key inside one matcher is refused like any other repeated key.
  for (std::size_t i = 0; i < node.entries.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (node.entries[j].key.text == node.entries[i].key.text)
        return records::yaml_error_at(node.entries[i].key, records::duplicate_field(node.entries[i].key.text).message);
  // Comes after the check for repeated keys, which needs the nodes to point at the later entry:
  // with keys node, step, node it is the third that is reported.
  Value members = to_value(node);
  Matcher m;
  auto source = read_matcher_source(members);
  if (!source) return at(node, source.error());
  m.source = std::move(*source);
  auto kind = read_matcher_kind(members);
  if (!kind) return at(node, kind.error());
  m.kind = std::move(*kind);
  auto fields = read_match_fields(members);
  if (!fields) return at(node, fields.error());
  m.fields = std::move(*fields);
  return m;
}

// Appends to `out` as it goes, so a failure can leave the earlier matchers in it; `read_filter`
// then returns the error and drops the half-filled filter.
YamlStatus read_list(const YamlNode& node, std::vector<Matcher>& out) {
  // A list key with nothing after it counts as an empty list.
  if (node.is_null()) return {};
  if (node.is_scalar() && node.tag == "tag:yaml.org,2002:binary") {
    // The reader presents a binary scalar as its bytes; the first one is no matcher.
    auto bytes = base64::decode_lenient(node.text);
    if (!bytes) return records::yaml_error_at(node, "invalid base64 in a binary scalar");
    // A binary scalar that decodes to no bytes has no first item to refuse, so it reads as an
    // empty list.
    if (bytes->empty()) return {};
    return records::yaml_error_at(node, records::matcher_from_binary_byte(static_cast<std::uint8_t>((*bytes)[0])).message);
  }
  if (!node.is_sequence())
    return records::yaml_error_at(node, "invalid type: " + records::yaml_found(node) + ", expected a sequence");
  for (const auto& item : node.items) {
    auto m = read_matcher(item);
    if (!m) return std::move(m).error();
    out.push_back(std::move(*m));
  }
  return {};
}

}  // namespace

JsonResult<std::optional<std::string>> read_matcher_source(Value& map) { return take_text(map, "source"); }
JsonResult<std::optional<std::string>> read_matcher_kind(Value& map) { return take_text(map, "kind"); }

// Expects an object from which `source` and `kind` were already taken; either one still present
// would be refused as unknown.
JsonResult<MatchFields> read_match_fields(const Value& map) {
  MatchFields f;
  for (const auto& m : map.as_object()) {
    if (m.key == "significance") {
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) return records::invalid_type(records::describe_found(m.value), "a string");
      auto s = significance_from_name(m.value.as_string());
      if (!s) return records::json_error_from_string(s.error().message());
      f.significance = *s;
    } else if (m.key == "phase") {
      // Null is not skipped here as it is for the other selectors; the value goes to
      // `phase_from_json_value` as it stands.
      auto p = records::phase_from_json_value(m.value);
      if (!p) return std::move(p).error();
      f.phase = *p;
    } else {
      std::optional<std::string>* field = nullptr;
      if (m.key == "run_id") field = &f.run_id;
      else if (m.key == "node") field = &f.node;
      else if (m.key == "step") field = &f.step;
      else if (m.key == "member") field = &f.member;
      else if (m.key == "persona") field = &f.persona;
      // Tested before the null check, so an unknown key is refused even when it has no value.
      if (field == nullptr)
        return records::unknown_field(m.key, {"significance", "phase", "run_id", "node", "step", "member", "persona"});
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) return records::invalid_type(records::describe_found(m.value), "a string");
      *field = m.value.as_string();
    }
  }
  return f;
}

YamlResult<Filter> read_filter(std::string_view text) {
  auto doc = records::parse_yaml(text);
  if (!doc) return std::move(doc).error();
  // An empty text, one of comments only and "~" are no mapping: refused like any other
  // non-mapping rather than taken for a filter that admits everything.
  Filter f;
  records::YamlRecordSpec spec{"struct Filter", {"include", "exclude"}, /*refuse_unknown=*/true, {}};
  // `field` is the position in the spec's name list, so 0 is `include` and 1 is `exclude`;
  // reordering the names there means changing this choice too.
  auto st = records::read_mapping(*doc, spec, [&](std::size_t field, const YamlNode& v) -> YamlStatus {
    return read_list(v, field == 0 ? f.include : f.exclude);
  });
  if (!st) return std::move(st).error();
  return f;
}

}  // namespace korvel::journal::filter
