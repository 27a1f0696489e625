/*
 * Turns words in YAML into enum values and two of the enums back into words. read_word finds the
 * position of the word in a list, from a tag, a scalar or a mapping key, and read_as casts that
 * position to the enum. The order of each list must therefore match the order of its enumerators.
 * Refusals are YAML errors placed at the node or key that caused them.
 */
#include "release/words.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "records/tagged.hpp"

namespace korvel::release {

namespace {

using records::YamlNode;
using records::YamlResult;

const std::vector<std::string_view> kStyles = {"automated", "human-step"};
// Used in both directions: read_adoption casts a position in it to the enum, and word() indexes it
// by the enum's value.
const std::vector<std::string_view> kAdoptions = {"fast", "published"};
const std::vector<std::string_view> kPolicies = {"merge", "ignore"};

YamlResult<std::size_t> match(const YamlNode& at, std::string_view text, const std::vector<std::string_view>& words) {
  auto it = std::find(words.begin(), words.end(), text);
  if (it == words.end())
    return records::yaml_error_at(
        at, fmt::format("unknown variant `{}`, expected {}", text, records::expected_names_yaml(words)));
  return static_cast<std::size_t>(it - words.begin());
}

// Gives nothing instead of an error when the tag is no word, because the tag may still be the
// type's name, which read_word checks afterwards.
std::optional<std::size_t> tag_word(const YamlNode& n, const std::vector<std::string_view>& words) {
  std::string_view tag = n.local_tag();
  if (tag.empty()) return std::nullopt;
  auto it = std::find(words.begin(), words.end(), tag);
  if (it == words.end()) return std::nullopt;
  return static_cast<std::size_t>(it - words.begin());
}

YamlResult<std::size_t> read_word(const YamlNode& n, std::string_view type, const std::vector<std::string_view>& words) {
  // A tag that names a word decides alone: a scalar's text or a sequence's items under it are not
  // looked at, and only a mapping has to be empty.
  if (auto w = tag_word(n, words)) {
    if (n.is_mapping() && !n.entries.empty())
      return records::yaml_error_at(n.entries.front().key, "expected end of mapping after enum variant value");
    return *w;
  }
  std::string_view tag = n.local_tag();
  if (n.is_scalar()) {
    // A tag still present here names no word, so it must be the type: `!Adoption fast` is read,
    // while another local tag before `fast` is refused.
    if (!tag.empty() && tag != type)
      return records::yaml_error_at(n, fmt::format("tagged enum `{}` does not match target enum `{}`", tag, type));
    return match(n, n.text, words);
  }
  if (n.is_mapping()) {
    if (n.entries.empty() || !n.entries.front().key.is_scalar())
      return records::yaml_error_at(n, "expected string key for externally tagged enum");
    const records::YamlEntry& e = n.entries.front();
    // The first key and its value are judged before the number of entries, so an unknown first key
    // is reported even when more entries follow.
    auto w = match(e.key, e.key.text, words);
    if (!w) return w;
    if (!(e.value.plain() && e.value.tag.empty() && e.value.is_null()))
      return records::yaml_error_at(e.value, "unexpected value for unit enum variant");
    if (n.entries.size() > 1)
      return records::yaml_error_at(n.entries[1].key, "expected end of mapping after enum variant value");
    return w;
  }
  return records::yaml_error_at(n, "externally tagged enum expected scalar or mapping");
}

template <class E>
YamlResult<E> read_as(const YamlNode& n, std::string_view type, const std::vector<std::string_view>& words) {
  auto w = read_word(n, type, words);
  if (!w) return std::move(w).error();
  // Picks the enumerator by position alone; a list out of step with its enum would still compile
  // and give the wrong value.
  return static_cast<E>(*w);
}

}  // namespace

std::string_view word(Adoption v) { return kAdoptions[static_cast<std::size_t>(v)]; }
std::string_view word(ObservationKind v) { return v == ObservationKind::Probed ? "probed" : "acknowledged"; }

YamlResult<ReleaseStyle> read_release_style(const YamlNode& n) { return read_as<ReleaseStyle>(n, "ReleaseStyle", kStyles); }
YamlResult<Adoption> read_adoption(const YamlNode& n) { return read_as<Adoption>(n, "Adoption", kAdoptions); }
YamlResult<DeclarationPolicy> read_declaration_policy(const YamlNode& n) {
  return read_as<DeclarationPolicy>(n, "DeclarationPolicy", kPolicies);
}

records::JsonResult<std::size_t> read_baseline_state(const records::Value& value) {
  return records::read_baseline_state(value);
}

}  // namespace korvel::release
