// Reading the setting words, the checks and drafts blocks, rule entries, default sections and
// the document root of rules files and overlays.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "policy/rules.hpp"
#include "repository_match/match_yaml.hpp"
#include "trailers/trailers.hpp"

namespace korvel::policy {

using records::ScalarStyle;
using records::yaml_error;
using records::yaml_error_at;

namespace {

// Turns the text of a rules file or an overlay into typed records, refusing bad input with an
// error placed at the offending node. Text is first parsed into a node tree and checked for
// repeated keys, then the root walk hands each known key to a reader, which descends through rule
// entries and blocks to single words, numbers and booleans. Both document forms share the walk and
// the readers for version, prefix and rules; they differ in how they treat unknown and missing
// keys. Null is tested before a value is read in most places, so that an empty setting can mean
// "not set". The first error ends the decoding, and no partial record is returned.
constexpr std::string_view kCore = "tag:yaml.org,2002:";

// Only the first argument is folded, so the second must already be lower case or the two cannot
// match.
bool lower_equals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}

bool plain_null_text(std::string_view t) { return t.empty() || t == "~" || lower_equals(t, "null"); }

// The core type a tag names ("str", "int", ...), or empty when it names none.
std::string_view core_type(std::string_view tag) {
  // A tag that is exactly the prefix also yields an empty type, the same answer as for a tag
  // outside the core namespace.
  if (tag.substr(0, kCore.size()) == kCore) return tag.substr(kCore.size());
  return {};
}

// The tags the reader gives a meaning of its own: the core tags and the bare "!" and "!!".
bool reader_tag(std::string_view tag) {
  static const std::vector<std::string_view> core = {"null", "bool",      "int", "float", "str",
                                                      "binary", "timestamp", "seq", "map"};
  std::string_view type = core_type(tag);
  // A name in the core namespace that is not in the list is not a reader tag, so tag_name treats
  // it as a custom name.
  return tag.empty() || tag == "!" || tag == "!!" ||
         (!type.empty() && std::find(core.begin(), core.end(), type) != core.end());
}

// A custom tag's name, or empty when it has none.
std::string tag_name(std::string_view tag) {
  if (reader_tag(tag)) return {};
  std::string_view t = tag;
  // The verbatim form is unwrapped before the leading marks are stripped: "!<!required>" becomes
  // "!required" and then "required".
  if (t.size() >= 3 && t.substr(0, 2) == "!<" && t.back() == '>') t = t.substr(2, t.size() - 3);
  if (t.substr(0, kCore.size()) == kCore) t = t.substr(kCore.size());
  while (!t.empty() && t.front() == '!') t.remove_prefix(1);
  // A name that still holds a colon or an exclamation mark, such as "a!b" from "!a!b", counts as
  // no name, so the node is read as if it had no custom tag.
  if (t.empty() || t.find(':') != std::string_view::npos || t.find('!') != std::string_view::npos) return {};
  return std::string(t);
}

std::string joined(const std::vector<std::string_view>& words, std::string_view sep = ", ") {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

YamlError unknown_field(const YamlNode& at, std::string_view key, const std::vector<std::string_view>& names) {
  return yaml_error_at(at, fmt::format("unknown field `{}`, expected one of {}", key, joined(names)));
}

// Yields the position of the chosen word in the list. Three spellings are accepted: the bare word,
// a tag naming the word, and a one-entry mapping from the word to null. For approvals these are
// "none", "!none x" and "{none: ~}", and each gives 1.
YamlResult<std::size_t> read_word(const YamlNode& n, std::string_view type, const std::vector<std::string_view>& words) {
  auto pick = [&](const YamlNode& at, std::string_view text) -> YamlResult<std::size_t> {
    auto it = std::find(words.begin(), words.end(), text);
    if (it == words.end())
      return yaml_error_at(at, fmt::format("unknown variant `{}`, expected one of {}", text, joined(words)));
    return static_cast<std::size_t>(it - words.begin());
  };
  std::string name = tag_name(n.tag);
  // An untagged node has an empty name, which is not among the words the callers pass, so the
  // search ends at the end of the list.
  auto naming = std::find(words.begin(), words.end(), name);
  if (n.is_scalar()) {
    if (!name.empty()) {
      // When the tag itself names a word, the scalar's text is ignored. A tag naming the type, as
      // in "!Approvals none", leaves the choice to the text, and any other custom tag is refused.
      if (naming != words.end()) return static_cast<std::size_t>(naming - words.begin());
      if (name == type) return pick(n, n.text);
      return yaml_error_at(n, fmt::format("tagged enum `{}` does not match target enum `{}`", name, type));
    }
    return pick(n, n.text);
  }
  if (n.is_mapping()) {
    if (!name.empty() && naming != words.end()) return static_cast<std::size_t>(naming - words.begin());
    // A mapping whose custom tag names no word falls through to here and is judged by its first
    // key.
    if (n.entries.empty() || !n.entries[0].key.is_scalar())
      return yaml_error_at(n, "expected string key for externally tagged enum");
    const records::YamlEntry& e = n.entries[0];
    auto w = pick(e.key, e.key.text);
    if (!w) return w;
    // The words carry no data, so the value beside one must be null. This is tested before the
    // entry count, which decides the error reported when both are wrong.
    if (!is_null(e.value)) return yaml_error_at(e.value, "unexpected value for unit enum variant");
    if (n.entries.size() > 1)
      return yaml_error_at(n.entries[1].key, "expected end of mapping after enum variant value");
    return w;
  }
  // A sequence is accepted only through a tag that names a word; its items are not looked at.
  if (!name.empty() && naming != words.end()) return static_cast<std::size_t>(naming - words.begin());
  return yaml_error_at(n, "externally tagged enum expected scalar or mapping");
}

template <class E>
YamlResult<E> read_kind(const YamlNode& n, std::string_view type, const std::vector<std::string_view>& words) {
  // The word's position is cast straight to the enum, so each caller's list must follow the
  // enumerators' numeric order. Reordering one without the other would silently change what a word
  // means.
  auto r = read_word(n, type, words);
  if (!r) return std::move(r).error();
  return static_cast<E>(*r);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A tag other than the wanted core type refuses the scalar (a custom tag is passed over).
bool foreign_core_tag(const YamlNode& n, std::string_view wanted) {
  // With "int" wanted, a core "str" tag is foreign, and so is the local spelling "!str". An
  // untagged node and a custom tag such as "!mine" are both let through.
  std::string_view core = core_type(n.tag);
  if (!core.empty()) return core != wanted;
  // "!int" and the like spell a core type with a local tag.
  std::string_view t = n.tag;
  if (t.size() > 1 && t[0] == '!' && t[1] != '!') {
    t.remove_prefix(1);
    static const std::vector<std::string_view> types = {"str", "int", "bool", "float", "null", "seq", "map",
                                                         "binary", "timestamp"};
    if (std::find(types.begin(), types.end(), t) != types.end()) return t != wanted;
  }
  return false;
}

// Guards strtod, which would also take hexadecimal, "inf" and "nan" or stop quietly at trailing
// text. Accepted are "5.", ".5", "+2" and "1e3"; refused are ".", "1e", "0x10" and "1_000".
bool decimal_number(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  // Digits are counted on both sides of the point together, so one side may be empty but not both.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

YamlStatus read_block(const YamlNode& n, const std::vector<std::string_view>& names,
                      const std::function<YamlStatus(std::size_t, const YamlNode&)>& field) {
  // A null block is a valid block with nothing set, so the caller's record keeps its defaults.
  if (is_null(n)) return {};
  if (!n.is_mapping()) return yaml_error_at(n, "expected mapping start");
  std::vector<bool> seen(names.size(), false);
  for (const auto& e : n.entries) {
    auto it = std::find(names.begin(), names.end(), std::string_view(e.key.text));
    // Unknown keys are an error here, unlike in rule entries and the rules file's default section,
    // where they are passed over.
    if (!e.key.is_scalar() || it == names.end()) return unknown_field(e.key, e.key.text, names);
    std::size_t k = static_cast<std::size_t>(it - names.begin());
    if (seen[k]) return yaml_error_at(e.key, fmt::format("duplicate field `{}`", names[k]));
    // The key is marked before the null test, so a key given once as null and once with a value is
    // still a duplicate.
    seen[k] = true;
    // The field reader is not called for null, which leaves the setting unset instead of failing
    // on an empty value.
    if (is_null(e.value)) continue;
    YamlStatus st = field(k, e.value);
    if (!st.ok()) return st;
  }
  return {};
}

YamlError expected_mapping(const YamlNode& n) { return yaml_error_at(n, "expected mapping start"); }

// Accepts a whole number from 0 to 4294967295 and judges nothing but that range. The value is
// required to be real: null is refused here, although other root keys accept it.
YamlResult<std::uint32_t> read_version(const YamlNode& n) {
  auto refuse = [&] { return yaml_error_at(n, fmt::format("invalid value: {}, expected u32", records::yaml_found(n))); };
  if (!n.is_scalar() || (foreign_core_tag(n, "int") && !n.tag.empty())) return refuse();
  // A custom tag is refused too. That includes the local "!int", which passes the core-type test
  // above but still has a name of its own.
  if (!tag_name(n.tag).empty() || is_null(n)) return refuse();
  auto v = records::yaml_unsigned_text(n.text, 4294967295u);
  if (!v) return refuse();
  return static_cast<std::uint32_t>(*v);
}

// Null gives an absent prefix, the same result as leaving the key out. Any other scalar must pass
// check_prefix, whose own text becomes the error.
YamlResult<std::optional<std::string>> read_prefix(const YamlNode& n) {
  if (is_null(n)) return std::optional<std::string>();
  if (!n.is_scalar()) return yaml_error_at(n, fmt::format("invalid type: {}, expected a string", records::yaml_found(n)));
  trailers::PrefixCheck c = trailers::check_prefix(n.text);
  if (!c.valid) return yaml_error_at(n, c.text);
  return std::optional<std::string>(n.text);
}

YamlResult<std::vector<Rule>> read_rule_list(const YamlNode& n) {
  std::vector<Rule> out;
  // An empty "rules:" is an empty list, not an error.
  if (is_null(n)) return out;
  if (!n.is_sequence()) return yaml_error_at(n, "expected sequence start");
  for (const auto& item : n.items) {
    auto r = read_rule(item);
    if (!r) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// True when the text holds only blank lines and lines whose first non-blank character is "#". A
// lone "---" makes it false, so such text goes on to the parser.
bool no_document(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = trim(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (!line.empty() && line.front() != '#') return false;
    // The last line may lack a newline; without this stop, adding 1 to npos would wrap round to 0
    // and scan the text again forever.
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return true;
}

std::string_view without_bom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// Walks the values of mappings and the items of sequences at every depth. Two keys clash when both
// are scalars with equal text and equal tag; keys that are not scalars are not compared.
YamlStatus refuse_repeated_keys(const YamlNode& n) {
  if (n.is_mapping()) {
    for (std::size_t i = 0; i < n.entries.size(); ++i) {
      const YamlNode& k = n.entries[i].key;
      for (std::size_t j = 0; j < i; ++j) {
        const YamlNode& o = n.entries[j].key;
        if (k.is_scalar() && o.is_scalar() && k.text == o.text && k.tag == o.tag)
          return yaml_error_at(k, fmt::format("duplicate entry with key \"{}\"", k.text));
      }
      YamlStatus st = refuse_repeated_keys(n.entries[i].value);
      if (!st.ok()) return st;
    }
  } else if (n.is_sequence()) {
    for (const auto& item : n.items) {
      YamlStatus st = refuse_repeated_keys(item);
      if (!st.ok()) return st;
    }
  }
  return {};
}

}  // namespace

bool is_null(const YamlNode& n) {
  if (!n.is_scalar()) return false;
  // An explicit null tag wins over the text and the quoting, so even a quoted word under it is
  // null.
  if (n.tag == "tag:yaml.org,2002:null") return true;
  // Quoting makes a string: a plain ~ is null, while "~" in quotes is text.
  if (n.style != ScalarStyle::Plain || !plain_null_text(n.text)) return false;
  if (n.tag.empty()) return true;
  static const std::vector<std::string_view> keep = {"str", "bool", "int", "float", "binary", "seq", "map"};
  std::string_view core = core_type(n.tag);
  // A listed core tag claims the node, so an empty scalar tagged as a string stays a string. A
  // core tag outside the list does not stop it from being null.
  if (!core.empty()) return std::find(keep.begin(), keep.end(), core) == keep.end();
  // A custom tag does not hide a null, so "!mine ~" is null, but the bare "!" and "!!" keep the
  // scalar as text.
  return n.tag != "!" && n.tag != "!!";
}

YamlResult<MergePolicy> read_merge_policy(const YamlNode& n) {
  // The position of each word becomes the enum value, so "change-auto" is cast from 2.
  return read_kind<MergePolicy>(n, "MergePolicy", {"local-direct", "change-open", "change-auto", "change-direct"});
}
YamlResult<Approvals> read_approvals(const YamlNode& n) {
  return read_kind<Approvals>(n, "Approvals", {"required", "none"});
}
YamlResult<BaseMerge> read_base_merge(const YamlNode& n) {
  return read_kind<BaseMerge>(n, "BaseMerge", {"always", "on-conflict"});
}
YamlResult<DeclaredVisibility> read_declared_visibility(const YamlNode& n) {
  return read_kind<DeclaredVisibility>(n, "DeclaredVisibility", {"public", "private"});
}

std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[512];
  // Fixed format writes 1e9 as "1000000000" and 0.5 as "0.5". The longest results, for values near
  // either end of the double range, take fewer than 350 characters, so the buffer is large enough
  // and the error code needs no test.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  return s;
}

std::optional<std::string> wait_refusal(double seconds) {
  // Zero is refused and exactly 1000000000 is accepted. For -5 the answer begins "-5 is not a
  // wait".
  if (std::isfinite(seconds) && seconds > 0 && seconds <= 1e9) return std::nullopt;
  return fmt::format("{} is not a wait: write {}", number_text(seconds), WAIT_RULE_TEXT);
}

YamlResult<double> read_wait(const YamlNode& n) {
  if (!n.is_scalar()) return yaml_error_at(n, "expected string scalar");
  if (foreign_core_tag(n, "float")) return yaml_error_at(n, "invalid floating point");
  // A std::string copy is taken because strtod needs a terminated string, which a view does not
  // promise.
  std::string t(trim(n.text));
  std::string lower = t;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double d;
  // Infinity and not-a-number are recognised as numbers on purpose: wait_refusal below then
  // rejects them with the rule for a wait, not with a complaint about the number's syntax.
  if (lower == ".inf" || lower == "+.inf") d = HUGE_VAL;
  else if (lower == "-.inf") d = -HUGE_VAL;
  else if (lower == ".nan" || lower == "+.nan" || lower == "-.nan") d = std::nan("");
  else {
    if (!decimal_number(t)) return yaml_error_at(n, "invalid floating point");
    d = std::strtod(t.c_str(), nullptr);
    // A well-formed number too large for a double, such as 1e400, comes back infinite and is
    // reported as a bad number.
    if (std::isinf(d)) return yaml_error_at(n, "invalid floating point");
  }
  if (auto refusal = wait_refusal(d)) return yaml_error_at(n, *refusal);
  return d;
}

// Accepts "true" and "false" in any case, with blanks around them. Other YAML spellings such as
// "yes" or "on" are errors.
YamlResult<bool> read_strict_bool(const YamlNode& n) {
  if (!n.is_scalar()) return yaml_error_at(n, "expected string scalar");
  if (foreign_core_tag(n, "bool")) return yaml_error_at(n, "invalid boolean");
  std::string_view t = trim(n.text);
  if (lower_equals(t, "true")) return true;
  if (lower_equals(t, "false")) return false;
  return yaml_error_at(n, "invalid boolean (strict mode expects true/false)");
}

YamlResult<Checks> read_checks(const YamlNode& n) {
  Checks c;
  // The key's index is ignored, so each key in kChecksKeys sets wait_seconds. A further key in
  // that list would need a branch on the index here.
  YamlStatus st = read_block(n, records::kChecksKeys, [&](std::size_t, const YamlNode& v) -> YamlStatus {
    auto w = read_wait(v);
    if (!w) return std::move(w).error();
    c.wait_seconds = *w;
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return c;
}

YamlResult<Drafts> read_drafts(const YamlNode& n) {
  Drafts d;
  // Index 0 of kDraftsKeys sets disabled and any other index sets warn_on_early_lift, so the order
  // of that list is part of this code.
  YamlStatus st = read_block(n, records::kDraftsKeys, [&](std::size_t k, const YamlNode& v) -> YamlStatus {
    auto b = read_strict_bool(v);
    if (!b) return std::move(b).error();
    (k == 0 ? d.disabled : d.warn_on_early_lift) = *b;
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return d;
}

// The names must stay in the order of RuleField, since the position is cast to it: "base_merge" is
// found at 5, which is RuleField::BaseMerge.
std::optional<RuleField> rule_field_from_key(std::string_view key) {
  static const std::vector<std::string_view> names = {"match",      "publication", "approvals", "drafts",
                                                       "visibility", "base_merge",  "checks"};
  auto it = std::find(names.begin(), names.end(), key);
  if (it == names.end()) return std::nullopt;
  return static_cast<RuleField>(it - names.begin());
}

namespace {

template <class T, class Reader>
YamlStatus optional_value(std::optional<T>& slot, const YamlNode& v, Reader reader) {
  // Null leaves the slot empty, so "drafts: ~" equals no drafts key at all. "drafts: {}" is
  // different: it is read and stores a Drafts with nothing set in it.
  if (is_null(v)) return {};
  auto r = reader(v);
  if (!r) return std::move(r).error();
  slot = std::move(r).value();
  return {};
}

}  // namespace

YamlResult<Rule> read_rule(const YamlNode& n) {
  // A null entry is treated as a rule with no keys, hence the complaint about match.
  if (is_null(n)) return yaml_error_at(n, "missing field `match`");
  if (!n.is_mapping()) return expected_mapping(n);
  Rule rule;
  // Indexed by RuleField, so its size must grow with that enum.
  bool seen[7] = {};
  for (const auto& e : n.entries) {
    auto field = e.key.is_scalar() ? rule_field_from_key(e.key.text) : std::nullopt;
    // Keys that are unknown or not scalar are skipped without an error.
    if (!field) continue;
    std::size_t k = static_cast<std::size_t>(*field);
    // In a decoded document, keys with equal text and tag were already refused by the whole-tree
    // check. This still catches the same name written under two different tags.
    if (seen[k]) return yaml_error_at(e.key, fmt::format("duplicate field `{}`", e.key.text));
    seen[k] = true;
    YamlStatus st;
    switch (*field) {
      case RuleField::Match: {
        // A null match counts as present and leaves the default RepositoryMatch in place, so
        // "match: ~" passes the check for a missing field.
        if (is_null(e.value)) break;
        if (!e.value.is_mapping()) return expected_mapping(e.value);
        auto m = repository_match::read_yaml(e.value);
        if (!m) return std::move(m).error();
        rule.match = std::move(m).value();
        break;
      }
      case RuleField::Publication: st = optional_value(rule.publication, e.value, read_merge_policy); break;
      case RuleField::Approvals: st = optional_value(rule.approvals, e.value, read_approvals); break;
      case RuleField::Drafts: st = optional_value(rule.drafts, e.value, read_drafts); break;
      case RuleField::Visibility: st = optional_value(rule.visibility, e.value, read_declared_visibility); break;
      case RuleField::BaseMerge: st = optional_value(rule.base_merge, e.value, read_base_merge); break;
      case RuleField::Checks: st = optional_value(rule.checks, e.value, read_checks); break;
    }
    if (!st.ok()) return std::move(st).error();
  }
  if (!seen[0]) return yaml_error_at(n, "missing field `match`");
  return rule;
}

// Publication and approvals must both be given; drafts, base_merge and checks may be absent or
// null. Unknown keys are skipped, as in a rule.
YamlResult<RulesDefault> read_rules_default(const YamlNode& n) {
  if (is_null(n)) return yaml_error_at(n, "missing field `publication`");
  if (!n.is_mapping()) return expected_mapping(n);
  static const std::vector<std::string_view> names = {"publication", "approvals", "drafts", "base_merge", "checks"};
  RulesDefault d;
  bool seen[5] = {};
  for (const auto& e : n.entries) {
    auto it = e.key.is_scalar() ? std::find(names.begin(), names.end(), std::string_view(e.key.text)) : names.end();
    if (it == names.end()) continue;
    std::size_t k = static_cast<std::size_t>(it - names.begin());
    if (seen[k]) return yaml_error_at(e.key, fmt::format("duplicate field `{}`", names[k]));
    seen[k] = true;
    YamlStatus st;
    // The two required settings bypass optional_value, so a null is read as a word and refused as
    // an unknown variant.
    if (k == 0) {
      auto p = read_merge_policy(e.value);
      if (!p) return std::move(p).error();
      d.publication = *p;
    } else if (k == 1) {
      auto a = read_approvals(e.value);
      if (!a) return std::move(a).error();
      d.approvals = *a;
    } else if (k == 2) {
      st = optional_value(d.drafts, e.value, read_drafts);
    } else if (k == 3) {
      st = optional_value(d.base_merge, e.value, read_base_merge);
    } else {
      st = optional_value(d.checks, e.value, read_checks);
    }
    if (!st.ok()) return std::move(st).error();
  }
  if (!seen[0]) return yaml_error_at(n, "missing field `publication`");
  if (!seen[1]) return yaml_error_at(n, "missing field `approvals`");
  return d;
}

// An overlay may set as little as it likes, so nothing is required and null gives an empty
// section. Unknown keys are refused, in contrast to the rules file's default section.
YamlResult<OverlayDefault> read_overlay_default(const YamlNode& n) {
  OverlayDefault d;
  if (is_null(n)) return d;
  if (!n.is_mapping()) return expected_mapping(n);
  bool seen[3] = {};
  for (const auto& e : n.entries) {
    auto k = records::fields_rule_policy(e.key.text);
    if (!e.key.is_scalar() || !k) return unknown_field(e.key, e.key.text, records::kRulePolicyKeys);
    // The index from fields_rule_policy addresses both this array and the branches below, so it
    // must stay under 3, with publication at 0 and approvals at 1.
    if (seen[*k]) return yaml_error_at(e.key, fmt::format("duplicate field `{}`", e.key.text));
    seen[*k] = true;
    YamlStatus st;
    if (*k == 0) st = optional_value(d.publication, e.value, read_merge_policy);
    else if (*k == 1) st = optional_value(d.approvals, e.value, read_approvals);
    else st = optional_value(d.drafts, e.value, read_drafts);
    if (!st.ok()) return std::move(st).error();
  }
  return d;
}

YamlResult<YamlNode> parse_rules_document(std::string_view text) {
  // The mark has to go before the blank test: left in place, it would make a first line holding
  // only a comment look like content.
  text = without_bom(text);
  if (no_document(text)) return yaml_error("unexpected end of input");
  auto doc = records::parse_yaml(text);
  if (!doc) return doc;
  // Runs on the whole tree before any decoding, so repeats are also caught under keys that the
  // readers would skip.
  YamlStatus st = refuse_repeated_keys(*doc);
  if (!st.ok()) return std::move(st).error();
  return doc;
}

YamlNode generic_view(const YamlNode& n) {
  YamlNode out = n;
  // Children are converted first, so nested tags are wrapped from the inside out. Mapping keys are
  // left as they are.
  for (auto& item : out.items) item = generic_view(item);
  for (auto& e : out.entries) e.value = generic_view(e.value);
  std::string_view tag = n.tag;
  // Core tags and the bare marks stay on the node. A local "!int" counts as custom here and is
  // wrapped like any other.
  bool custom = !tag.empty() && tag != "!" && tag != "!!" && tag.substr(0, kCore.size()) != kCore;
  if (!custom) return out;
  std::string name(tag);
  while (!name.empty() && name.front() == '!') name.erase(name.begin());
  // The inner node loses its tag because the new key now carries it: "!keep 5" becomes a mapping
  // from "keep" to 5. Both new nodes take the original line and column, so positions still point
  // at the source.
  out.tag.clear();
  YamlNode key;
  key.text = std::move(name);
  key.line = n.line;
  key.column = n.column;
  YamlNode mapping;
  mapping.kind = YamlNode::Kind::Mapping;
  mapping.line = n.line;
  mapping.column = n.column;
  mapping.entries.push_back({std::move(key), std::move(out)});
  return mapping;
}

namespace {

// Walks the root of either form; `key` handles one of the four keys, `other` any other.
YamlStatus walk_root(const YamlNode& root, bool seen[4], const std::function<YamlStatus(std::size_t, const YamlNode&)>& key,
                     const std::function<YamlStatus(const records::YamlEntry&)>& other) {
  if (!root.is_mapping()) return expected_mapping(root);
  for (const auto& e : root.entries) {
    // The index found here addresses the caller's seen array, which the caller reads afterwards to
    // decide which missing keys are errors.
    auto k = e.key.is_scalar() ? records::fields_rules_root(e.key.text) : std::nullopt;
    if (!k) {
      // The caller's handler decides what an unknown key means: the rules file ignores it and the
      // overlay refuses it.
      YamlStatus st = other(e);
      if (!st.ok()) return st;
      continue;
    }
    if (seen[*k]) return yaml_error_at(e.key, fmt::format("duplicate field `{}`", e.key.text));
    seen[*k] = true;
    YamlStatus st = key(*k, e.value);
    if (!st.ok()) return st;
  }
  return {};
}

// The three root keys both forms read alike: version, trailer_prefix and rules.
YamlStatus read_shared_root_key(std::size_t k, const YamlNode& v, std::uint32_t& version,
                                std::optional<std::string>& prefix, std::vector<Rule>& rules) {
  // Index 0 is the version, 1 the prefix and anything else the rules, so callers must keep the
  // default section's index 3 away from here.
  if (k == 0) {
    auto r = read_version(v);
    if (!r) return std::move(r).error();
    version = *r;
  } else if (k == 1) {
    auto r = read_prefix(v);
    if (!r) return std::move(r).error();
    prefix = std::move(r).value();
  } else {
    auto r = read_rule_list(v);
    if (!r) return std::move(r).error();
    rules = std::move(r).value();
  }
  return {};
}

}  // namespace

YamlResult<RulesFile> decode_rules_file(std::string_view text) {
  auto doc = parse_rules_document(text);
  if (!doc) return std::move(doc).error();
  const YamlNode& root = *doc;
  if (is_null(root)) return yaml_error_at(root, "missing field `version`");
  // The record starts with built-in values for version and default section, but neither can stand
  // in for a missing key, as both are required below.
  RulesFile f;
  bool seen[4] = {};
  YamlStatus st = walk_root(
      root, seen,
      [&](std::size_t k, const YamlNode& v) -> YamlStatus {
        if (k < 3) return read_shared_root_key(k, v, f.version, f.trailer_prefix, f.rules);
        {
          // A null default section is not skipped: read_rules_default reports it as missing its
          // publication.
          auto r = read_rules_default(v);
          if (!r) return std::move(r).error();
          f.default_section = *r;
        }
        return {};
      },
      [](const records::YamlEntry&) -> YamlStatus { return {}; });
  if (!st.ok()) return std::move(st).error();
  static const char* names[] = {"version", "trailer_prefix", "rules", "default"};
  // Index 1, trailer_prefix, is the one root key that may be absent. Being seen is enough for
  // "rules:", whose null value reads as an empty list. With several keys missing, the first in
  // this order is named.
  for (std::size_t k : {0u, 2u, 3u})
    if (!seen[k]) return yaml_error_at(root, fmt::format("missing field `{}`", names[k]));
  return f;
}

// Differs from the rules file in three ways: unknown root keys are errors, only the version is
// required, and a null default section is accepted.
YamlResult<RulesOverlay> decode_rules_overlay(std::string_view text) {
  auto doc = parse_rules_document(text);
  if (!doc) return std::move(doc).error();
  const YamlNode& root = *doc;
  if (is_null(root)) return yaml_error_at(root, "missing field `version`");
  RulesOverlay o;
  bool seen[4] = {};
  YamlStatus st = walk_root(
      root, seen,
      [&](std::size_t k, const YamlNode& v) -> YamlStatus {
        if (k < 3) return read_shared_root_key(k, v, o.version, o.trailer_prefix, o.rules);
        // A null default leaves the section unset, while "default: {}" stores a section with no
        // settings in it.
        if (!is_null(v)) {
          auto r = read_overlay_default(v);
          if (!r) return std::move(r).error();
          o.default_section = *r;
        }
        return {};
      },
      [](const records::YamlEntry& e) -> YamlStatus { return unknown_field(e.key, e.key.text, records::kRulesRootKeys); });
  if (!st.ok()) return std::move(st).error();
  if (!seen[0]) return yaml_error_at(root, "missing field `version`");
  return o;
}

// The result is version 4 with no prefix and no rules, and a default of change-open with approvals
// required. The absent path marks it as built in.
LoadedRules built_in_rules() { return LoadedRules{RulesFile{}, std::nullopt}; }

}  // namespace korvel::policy
