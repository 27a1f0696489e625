/*
 * Turns parsed YAML nodes into settings records and writes those records back as YAML. A section
 * reader gives read_mapping a key list and a callback; the callback gets the index of the matched
 * key and passes the value to the reader for that setting, which returns a value or an error
 * placed at the node. When a section fails, its half-filled record is dropped and the error is
 * returned. The writers run the other way, key before value, and stop at the first failed status.
 * Key and word lists are matched by position, so their order matters.
 */
#include "records/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "trailers/trailers.hpp"

namespace korvel::records {

// The position of a key is what the fields_ functions return, so reordering a list changes what
// callers' indexes mean: in this one, "rules" is 2.
const std::vector<std::string_view> kWorkspacesRootKeys = {"version", "default", "rules"};
const std::vector<std::string_view> kPoolRuleKeys = {"pool", "overflow", "delete", "maintain"};
const std::vector<std::string_view> kRepoMatchKeys = {"host", "owner", "name", "path"};
const std::vector<std::string_view> kRulesRootKeys = {"version", "trailer_prefix", "rules", "default"};
const std::vector<std::string_view> kRulePolicyKeys = {"publication", "approvals", "drafts"};
const std::vector<std::string_view> kChecksKeys = {"wait_seconds"};
// read_drafts_node takes index 0 as disabled and any other index as warn_on_early_lift, so the
// order is fixed and a third key would need its own branch there.
const std::vector<std::string_view> kDraftsKeys = {"disabled", "warn_on_early_lift"};
const std::vector<std::string_view> kBranchesKeys = {"version", "prefix"};
const std::vector<std::string_view> kReleaseRulesRootKeys = {"version", "repositories", "default"};
const std::vector<std::string_view> kEventFilterKeys = {"include", "exclude"};

namespace {

FieldIndex index_in(const std::vector<std::string_view>& keys, std::string_view key) {
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - keys.begin());
}

// For sections that refuse unknown keys. The error names the key and the accepted ones but carries
// no position, since only the key's text arrives here.
YamlResult<std::size_t> strict_index(const std::vector<std::string_view>& keys, std::string_view key) {
  if (auto i = index_in(keys, key)) return *i;
  return yaml_error(fmt::format("unknown field `{}`, expected {}", key, expected_names_yaml(keys)));
}

}  // namespace

FieldIndex fields_workspaces_root(std::string_view k) { return index_in(kWorkspacesRootKeys, k); }
FieldIndex fields_pool_rule(std::string_view k) { return index_in(kPoolRuleKeys, k); }
FieldIndex fields_repo_match(std::string_view k) { return index_in(kRepoMatchKeys, k); }
FieldIndex fields_rules_root(std::string_view k) { return index_in(kRulesRootKeys, k); }
FieldIndex fields_branches(std::string_view k) { return index_in(kBranchesKeys, k); }
FieldIndex fields_release_rules_root(std::string_view k) { return index_in(kReleaseRulesRootKeys, k); }
YamlResult<std::size_t> fields_rule_policy(std::string_view k) { return strict_index(kRulePolicyKeys, k); }
YamlResult<std::size_t> fields_rule_policy_owned(std::string k) { return strict_index(kRulePolicyKeys, k); }
YamlResult<std::size_t> fields_checks(std::string_view k) { return strict_index(kChecksKeys, k); }
YamlResult<std::size_t> fields_drafts(std::string_view k) { return strict_index(kDraftsKeys, k); }
YamlResult<std::size_t> fields_event_filter(std::string_view k) { return strict_index(kEventFilterKeys, k); }

// The enumerator's value indexes the table, so the words must follow the enum's order: ChangeAuto
// is 2 and gives "change-auto". The list in read_merge_policy_node has to match, or written files
// would not read back.
std::string_view word(MergePolicy v) {
  static constexpr std::string_view w[] = {"local-direct", "change-open", "change-auto", "change-direct"};
  return w[static_cast<std::size_t>(v)];
}
std::string_view word(Approvals v) {
  static constexpr std::string_view w[] = {"required", "none"};
  return w[static_cast<std::size_t>(v)];
}

// ---------------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------------

YamlResult<std::string> read_trailer_prefix(const YamlNode& n) {
  auto s = yaml_read_string(n);
  if (!s) return s;
  trailers::PrefixCheck c = trailers::check_prefix(*s);
  if (!c.valid) return yaml_error_at(n, c.text);
  return s;
}

YamlResult<double> read_wait_seconds(const YamlNode& n) {
  if (!n.is_scalar()) return yaml_error_at(n, fmt::format("invalid type: {}, expected f64", yaml_found(n)));
  YamlScalarValue v = yaml_resolve(n);
  double d;
  // A quoted number without a tag counts as text, so "30" in quotes is refused here; a quoted
  // scalar with an explicit tag goes on to be judged by its resolved kind.
  if (n.style != ScalarStyle::Plain && n.tag.empty()) {
    return yaml_error_at(n, fmt::format("invalid type: {}, expected f64", yaml_found(n)));
  } else if (v.kind == YamlScalarValue::Kind::Float) {
    d = v.f;
  } else if (v.kind == YamlScalarValue::Kind::Int && !v.int_overflow) {
    // The sign is kept apart from the magnitude and applied after the conversion: -5 arrives as u
    // = 5 and becomes -5.0, which the range test below then refuses. An overflowed integer ends in
    // the error branch.
    d = v.negative ? -static_cast<double>(v.u) : static_cast<double>(v.u);
  } else {
    return yaml_error_at(n, "invalid floating point");
  }
  if (std::isfinite(d) && d > 0 && d <= 1e9) return d;
  return yaml_error_at(n, fmt::format("{} is not a wait: write a finite number of seconds above zero and at most "
                                      "1000000000, the ceiling chosen so a watch's deadline is always representable",
                                      float_display(d)));
}

// Goes by node kind: a scalar by its tag or text, a mapping by its first key, anything else by its
// tag alone. Every accepted word passes through pick, so the result is its position in words.
YamlResult<std::size_t> read_external_word(const YamlNode& n, std::string_view enumeration,
                                           const std::vector<std::string_view>& words) {
  auto pick = [&](const YamlNode& at, std::string_view w) -> YamlResult<std::size_t> {
    auto it = std::find(words.begin(), words.end(), w);
    if (it == words.end())
      return yaml_error_at(at, fmt::format("unknown variant `{}`, expected {}", w, expected_names_yaml(words)));
    return static_cast<std::size_t>(it - words.begin());
  };
  std::string_view tag = n.local_tag();
  if (n.is_scalar()) {
    if (!tag.empty()) {
      // The enumeration's own name is tested first and sends the lookup to the text; otherwise the
      // tag is itself the word. For Approvals, "!Approvals none" and "!none" both give 1.
      if (tag == enumeration) return pick(n, n.text);
      if (std::find(words.begin(), words.end(), tag) != words.end()) return pick(n, tag);
      return yaml_error_at(n, fmt::format("tagged enum `{}` does not match target enum `{}`", tag, enumeration));
    }
    return pick(n, n.text);
  }
  if (n.is_mapping()) {
    if (n.entries.empty() || !n.entries[0].key.is_scalar())
      return yaml_error_at(n, "expected string key for externally tagged enum");
    const YamlEntry& e = n.entries[0];
    auto w = pick(e.key, e.key.text);
    if (!w) return w;
    // These words carry no data, so the value must be null or an untagged scalar with empty text;
    // "required: 5" is refused at the 5.
    if (!(e.value.is_null() || (e.value.is_scalar() && e.value.text.empty() && e.value.tag.empty())))
      return yaml_error_at(e.value, "unexpected value for unit enum variant");
    // Counted last, so an unknown first word or a bad value is reported before a surplus entry.
    if (n.entries.size() > 1) return yaml_error_at(n.entries[1].key, "expected end of mapping after enum variant value");
    return w;
  }
  if (!tag.empty()) {
    if (std::find(words.begin(), words.end(), tag) != words.end()) return pick(n, tag);
    return yaml_error_at(n, fmt::format("tagged enum `{}` does not match target enum `{}`", tag, enumeration));
  }
  return yaml_error_at(n, "externally tagged enum expected scalar or mapping");
}

YamlResult<DeclaredVisibility> read_declared_visibility_node(const YamlNode& n) {
  // The index is cast straight to the enum, so the words must be listed in enumerator order; the
  // same holds for the four word readers after this one.
  auto r = read_external_word(n, "DeclaredVisibility", {"public", "private"});
  if (!r) return std::move(r).error();
  return static_cast<DeclaredVisibility>(*r);
}

YamlResult<DeclarationPolicy> read_declaration_policy_node(const YamlNode& n) {
  auto r = read_external_word(n, "DeclarationPolicy", {"merge", "ignore"});
  if (!r) return std::move(r).error();
  return static_cast<DeclarationPolicy>(*r);
}

YamlResult<BaseMerge> read_base_merge_node(const YamlNode& n) {
  auto r = read_external_word(n, "BaseMerge", {"always", "on-conflict"});
  if (!r) return std::move(r).error();
  return static_cast<BaseMerge>(*r);
}

YamlResult<MergePolicy> read_merge_policy_node(const YamlNode& n) {
  auto r = read_external_word(n, "MergePolicy", {"local-direct", "change-open", "change-auto", "change-direct"});
  if (!r) return std::move(r).error();
  return static_cast<MergePolicy>(*r);
}

YamlResult<Approvals> read_approvals_node(const YamlNode& n) {
  auto r = read_external_word(n, "Approvals", {"required", "none"});
  if (!r) return std::move(r).error();
  return static_cast<Approvals>(*r);
}

YamlResult<Checks> read_checks_node(const YamlNode& n) {
  Checks c;
  // The braces hold the section's name, its keys, whether unknown keys are refused, and the keys
  // that must be present. Nothing is required here, so wait_seconds may be missing.
  YamlStatus st = read_mapping(n, {"struct Checks", kChecksKeys, true, {}}, [&](std::size_t, const YamlNode& v) -> YamlStatus {
    if (v.is_null()) return {};
    auto s = read_wait_seconds(v);
    if (!s) return std::move(s).error();
    c.wait_seconds = *s;
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return c;
}

YamlResult<Drafts> read_drafts_node(const YamlNode& n) {
  Drafts d;
  YamlStatus st = read_mapping(n, {"struct Drafts", kDraftsKeys, true, {}}, [&](std::size_t k, const YamlNode& v) -> YamlStatus {
    if (v.is_null()) return {};
    auto b = yaml_read_bool(v);
    if (!b) return std::move(b).error();
    (k == 0 ? d.disabled : d.warn_on_early_lift) = *b;
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return d;
}

namespace {

// Chooses by key text rather than index, so its two callers can pass different key lists. A member
// is stored only after its reader succeeded.
YamlStatus read_default_member(RulesDefault& d, std::string_view key, const YamlNode& v) {
  if (key == "publication") {
    auto r = read_merge_policy_node(v);
    if (!r) return std::move(r).error();
    d.publication = *r;
  } else if (key == "approvals") {
    auto r = read_approvals_node(v);
    if (!r) return std::move(r).error();
    d.approvals = *r;
  } else if (v.is_null()) {
    // The place of this test matters: a null publication or approvals has already gone to its word
    // reader, which refuses it, while for the optional settings below null means absent.
    return {};
  } else if (key == "drafts") {
    auto r = read_drafts_node(v);
    if (!r) return std::move(r).error();
    d.drafts = *r;
  } else if (key == "base_merge") {
    auto r = read_base_merge_node(v);
    if (!r) return std::move(r).error();
    d.base_merge = *r;
  } else if (key == "checks") {
    auto r = read_checks_node(v);
    if (!r) return std::move(r).error();
    d.checks = *r;
  }
  return {};
}

}  // namespace

YamlResult<RulesDefault> read_rules_default_node(const YamlNode& n) {
  // One list both goes to read_mapping and turns the index back into a name, so 3 is base_merge in
  // both places.
  static const std::vector<std::string_view> keys = {"publication", "approvals", "drafts", "base_merge", "checks"};
  RulesDefault d;
  YamlStatus st = read_mapping(n, {"struct RulesDefault", keys, false, {"publication", "approvals"}},
                               [&](std::size_t k, const YamlNode& v) { return read_default_member(d, keys[k], v); });
  if (!st.ok()) return std::move(st).error();
  return d;
}

YamlResult<RulesDefault> read_rules_default_strict(const YamlNode& n) {
  RulesDefault d;
  // base_merge and checks are not in kRulePolicyKeys, so they are refused as unknown here and stay
  // unset in a successful result.
  YamlStatus st = read_mapping(n, {"struct RulesDefault", kRulePolicyKeys, true, {"publication", "approvals"}},
                               [&](std::size_t k, const YamlNode& v) { return read_default_member(d, kRulePolicyKeys[k], v); });
  if (!st.ok()) return std::move(st).error();
  return d;
}

YamlError rules_default_from_empty() { return yaml_error("missing field `publication`"); }
YamlError rule_from_empty() { return yaml_error("missing field `match`"); }
YamlError release_rule_missing_field() { return yaml_error("missing field `match`"); }
YamlError release_defaults_missing_field() { return yaml_error("missing field `adoption`"); }

// Takes a whole number directly and leaves text to parse_bound. Other kinds, and negative or
// overflowed integers, get the message that no variant matched.
YamlResult<records::Bound> read_raw_bound(const YamlNode& n) {
  static constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum RawBound";
  if (!n.is_scalar()) return yaml_error_at(n, std::string(kNoVariant));
  YamlScalarValue v = yaml_resolve(n);
  if (v.kind == YamlScalarValue::Kind::Int && !v.negative && !v.int_overflow) {
    // Tested before the cast, which would drop the high bits: 4294967295 is the last value
    // accepted, and 4294967296 would otherwise become 0.
    if (v.u > 4294967295u) return yaml_error_at(n, fmt::format("{} is too large a bound", u128_to_string(v.u)));
    return records::Bound(static_cast<std::uint32_t>(v.u));
  }
  if (v.kind != YamlScalarValue::Kind::String) return yaml_error_at(n, std::string(kNoVariant));
  auto b = records::parse_bound(n.text);
  if (!b) return yaml_error_at(n, b.error().message());
  return *b;
}

YamlEvent yaml_event_of(const YamlNode& n) {
  YamlEvent e;
  e.kind = n.kind;
  // Only a scalar has text to carry, so e.text stays empty for other nodes. The strings are copied
  // and do not depend on the node afterwards.
  if (n.is_scalar()) e.text = n.text;
  e.tag = n.tag;
  e.anchor = n.anchor;
  e.style = n.style;
  e.flow = n.flow;
  e.line = n.line;
  e.column = n.column;
  return e;
}

YamlEvent clone_yaml_event(const YamlEvent& e) { return e; }

// ---------------------------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------------------------

#define KORVEL_YTRY(expr)                     \
  do {                                        \
    YamlStatus korvel_ytry_ = (expr);         \
    if (!korvel_ytry_.ok()) return korvel_ytry_; \
  } while (0)

// An absent value still gets its key, with an explicit null, unlike the optional entries of drafts
// and checks, whose keys are left out.
YamlStatus yaml_field_opt_str(YamlWriter& w, std::string_view key, const std::optional<std::string>& value) {
  // KORVEL_YTRY returns from the function on a failed status, so no value follows a key that could
  // not be written. Its do-while makes it one statement, usable after an if without braces.
  KORVEL_YTRY(w.plain(key));
  return value ? w.string(*value) : w.null();
}

YamlStatus yaml_field_bool(YamlWriter& w, std::string_view key, bool value) {
  KORVEL_YTRY(w.plain(key));
  return w.boolean(value);
}

YamlStatus yaml_field_visibility(YamlWriter& w, DeclaredVisibility v) {
  KORVEL_YTRY(w.plain("visibility"));
  return w.plain(word(v));
}

YamlStatus yaml_field_base_merge(YamlWriter& w, BaseMerge v) {
  KORVEL_YTRY(w.plain("base_merge"));
  return w.plain(word(v));
}

YamlStatus yaml_field_drafts(YamlWriter& w, const Drafts& d) {
  KORVEL_YTRY(w.plain("drafts"));
  KORVEL_YTRY(w.begin_mapping());
  // Tests whether the setting is present, not whether it is true: a stored false is written out as
  // false.
  if (d.disabled) KORVEL_YTRY(yaml_field_bool(w, "disabled", *d.disabled));
  if (d.warn_on_early_lift) KORVEL_YTRY(yaml_field_bool(w, "warn_on_early_lift", *d.warn_on_early_lift));
  return w.end_mapping();
}

YamlStatus checks_to_yaml(YamlWriter& w, const Checks& c) {
  KORVEL_YTRY(w.begin_mapping());
  if (c.wait_seconds) {
    KORVEL_YTRY(w.plain("wait_seconds"));
    KORVEL_YTRY(w.number(*c.wait_seconds));
  }
  return w.end_mapping();
}

YamlStatus yaml_field_checks(YamlWriter& w, const Checks& c) {
  KORVEL_YTRY(w.plain("checks"));
  return checks_to_yaml(w, c);
}

// The two words are written without a test because both default readers require them. Output that
// holds base_merge or checks can be read by read_rules_default_node but is refused by
// read_rules_default_strict.
YamlStatus rules_default_to_yaml(YamlWriter& w, const RulesDefault& d) {
  KORVEL_YTRY(w.begin_mapping());
  KORVEL_YTRY(w.plain("publication"));
  KORVEL_YTRY(w.plain(word(d.publication)));
  KORVEL_YTRY(w.plain("approvals"));
  KORVEL_YTRY(w.plain(word(d.approvals)));
  if (d.drafts) KORVEL_YTRY(yaml_field_drafts(w, *d.drafts));
  if (d.base_merge) KORVEL_YTRY(yaml_field_base_merge(w, *d.base_merge));
  if (d.checks) KORVEL_YTRY(yaml_field_checks(w, *d.checks));
  return w.end_mapping();
}

YamlStatus yaml_field_default(YamlWriter& w, const RulesDefault& d) {
  KORVEL_YTRY(w.plain("default"));
  return rules_default_to_yaml(w, d);
}

}  // namespace korvel::records
