// Repository rules, the `default` record and the root of releases.yml; the checks over the
// rules, the choice of a repository's rule and the combining of its targets.

#include <fmt/format.h>

#include "release/record_keys.hpp"
#include "release/releases_file.hpp"
#include "repository_match/match_yaml.hpp"
#include "text/text.hpp"

namespace korvel::release {

namespace {

using records::YamlNode;
using records::YamlResult;
using records::YamlStatus;

// A key's position here is the case number it gets in read_release_rule's switch: match is 0, and
// targets, at 4, lands in the default case. Reordering or inserting a key means renumbering the
// cases with it.
const std::vector<std::string_view> kRuleKeys = {"match", "adoption", "default_target", "declaration", "targets"};
// With one key, read_release_defaults ignores the index it is handed. A second key added here
// would be read as an adoption until that callback tells them apart.
const std::vector<std::string_view> kDefaultsKeys = {"adoption"};

}  // namespace

// Walks the mapping once and fills the rule as keys turn up; the first value that fails ends the
// reading. Only match is required. For the other four keys a null value leaves the member as it
// was, so "adoption:" with nothing after it equals leaving the key out.
YamlResult<ReleaseRule> read_release_rule(const YamlNode& node) {
  if (node.is_null()) return records::yaml_place(node, records::release_rule_missing_field());
  ReleaseRule rule;
  bool has_match = false;
  YamlStatus st = walk_record(node, "struct ReleaseRule", kRuleKeys, [&](std::size_t k, const YamlNode& v) -> YamlStatus {
    switch (k) {
      case 0: {
        // Set before the value is read, so a match that is present but wrong gets its own failure,
        // not the missing-field one.
        has_match = true;
        if (auto s = refuse_repeated_keys(v); !s) return s;
        auto m = repository_match::read_yaml(v);
        if (!m) return std::move(m).error();
        rule.match = std::move(m).value();
        return {};
      }
      case 1: {
        if (v.is_null()) return {};
        auto a = read_adoption(v);
        if (!a) return std::move(a).error();
        rule.adoption = *a;
        return {};
      }
      case 2: {
        if (v.is_null()) return {};
        auto s = records::yaml_read_string(v);
        if (!s) return std::move(s).error();
        auto c = validate_target_name(std::move(s).value());
        // The name check knows nothing of YAML, so its refusal is tied to the value's node here to
        // give the message a position.
        if (refused(c)) return records::yaml_error_at(v, std::get<1>(std::move(c)));
        rule.default_target = std::get<0>(std::move(c));
        return {};
      }
      case 3: {
        if (v.is_null()) return {};
        auto p = read_declaration_policy(v);
        if (!p) return std::move(p).error();
        rule.declaration = *p;
        return {};
      }
      default: {
        if (v.is_null()) return {};
        auto t = read_stored_targets(v);
        if (!t) return std::move(t).error();
        rule.targets = std::move(t).value();
        return {};
      }
    }
  });
  if (!st) return std::move(st).error();
  // Asked only after the walk succeeded: a rule that has a bad target and also lacks match is
  // refused for the target.
  if (!has_match) return records::yaml_place(node, records::release_rule_missing_field());
  return rule;
}

// Unlike in a rule, adoption is required here, and a null value is not skipped but handed to
// read_adoption.
YamlResult<ReleaseDefaults> read_release_defaults(const YamlNode& node) {
  if (node.is_null()) return records::yaml_place(node, records::release_defaults_missing_field());
  ReleaseDefaults d;
  bool has_adoption = false;
  YamlStatus st = walk_record(node, "struct ReleaseDefaults", kDefaultsKeys, [&](std::size_t, const YamlNode& v) -> YamlStatus {
    auto a = read_adoption(v);
    if (!a) return std::move(a).error();
    d.adoption = *a;
    has_adoption = true;
    return {};
  });
  if (!st) return std::move(st).error();
  if (!has_adoption) return records::yaml_place(node, records::release_defaults_missing_field());
  return d;
}

YamlResult<ReleasesFile> read_releases_file(const YamlNode& root) {
  if (root.is_null()) return records::yaml_place(root, releases_file_missing_field());
  ReleasesFile file;
  bool has_version = false, has_default = false;
  // The callback relies on the order of the root keys: 0 is the version, 1 the repositories, and
  // anything else is read as the default record.
  YamlStatus st = walk_record(root, "struct ReleasesFile", records::kReleaseRulesRootKeys,
                              [&](std::size_t k, const YamlNode& v) -> YamlStatus {
                                if (k == 0) {
                                  auto n = records::yaml_read_u32(v);
                                  if (!n) return std::move(n).error();
                                  file.version = *n;
                                  has_version = true;
                                } else if (k == 1) {
                                  // A null repositories reads like an absent one: no rules.
                                  if (v.is_null()) return {};
                                  if (!v.is_sequence())
                                    return records::yaml_error_at(
                                        v, fmt::format("invalid type: {}, expected a sequence", records::yaml_found(v)));
                                  // File order is kept because choose_rule takes the first rule
                                  // that matches.
                                  for (const YamlNode& entry : v.items) {
                                    auto r = read_release_rule(entry);
                                    if (!r) return std::move(r).error();
                                    file.repositories.push_back(std::move(r).value());
                                  }
                                } else {
                                  auto d = read_release_defaults(v);
                                  if (!d) return std::move(d).error();
                                  file.defaults = *d;
                                  has_default = true;
                                }
                                return {};
                              });
  if (!st) return std::move(st).error();
  // A root lacking both required keys is refused for version, since that is asked first.
  if (!has_version) return records::yaml_error_at(root, "missing field `version`");
  if (!has_default) return records::yaml_error_at(root, "missing field `default`");
  return file;
}

records::YamlError releases_file_missing_field() { return records::yaml_error("missing field `version`"); }

// The braces fill the members in declaration order, so a member added to ReleasesFile before
// defaults would shift these values.
ReleasesFile absent_releases_file() { return ReleasesFile{1, {}, ReleaseDefaults{Adoption::Fast}}; }

namespace {

// Nothing but white space and comments: the file holds no document.
bool no_document(std::string_view text) {
  std::size_t pos = 0;
  // The bound is inclusive so that the empty piece after a final line feed is looked at too. For
  // "# a\n", of size 4, the first pass covers 0 to 3, the second starts at 4, finds an empty line
  // and moves to 5, which ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::trim_white_space(text.substr(pos, end - pos));
    // A lone "---" counts as content, so such a text goes on to the parser.
    if (!line.empty() && line.front() != '#') return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

ReleasesText read_releases_text(std::string_view text) {
  using Failure = ReleasesTextFailure;
  // Must come before no_document: with the mark still in front, a first line holding only a
  // comment would not begin with "#" and would pass for content.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (no_document(text)) return Failure{Failure::Kind::Malformed, records::yaml_error("the file holds no YAML document")};
  records::YamlLimits limits;
  limits.merge_keys = false;
  auto doc = records::parse_yaml(text, limits);
  if (!doc) return Failure{Failure::Kind::Malformed, std::move(doc).error()};
  const YamlNode& root = *doc;
  if (root.is_mapping()) {
    // Looked at ahead of the full reading, so version 0 is reported as such even when a rule
    // further down is malformed. A version that can't be read as a number is let through here and
    // left to read_releases_file.
    if (const YamlNode* v = root.find("version")) {
      auto n = records::yaml_read_u64(*v);
      if (n && *n == 0) return Failure{Failure::Kind::VersionZero, records::yaml_error_at(*v, "version 0")};
    }
  } else if (!root.is_null()) {
    return Failure{Failure::Kind::Malformed, records::yaml_error_at(root, fmt::format("invalid type: {}, expected struct ReleasesFile",
                                                                                      records::yaml_found(root)))};
  }
  auto file = read_releases_file(root);
  if (!file) return Failure{Failure::Kind::Malformed, std::move(file).error()};
  return std::move(file).value();
}

Result<void> check_default_target(std::string_view path, std::string_view holder,
                                  const std::optional<TargetName>& default_target,
                                  const std::vector<ValidatedTarget>& targets) {
  if (!default_target) return {};
  // Collected only for the message, which lists what the holder does release, or "nothing" when it
  // has no targets.
  std::vector<std::string> names;
  for (const ValidatedTarget& t : targets) {
    if (t.name == *default_target) return {};
    names.push_back(t.name);
  }
  return Error::InvalidInput(fmt::format(
      "the release-targets file at {} has {} naming default_target {}, which it does not declare as a target; it releases "
      "{}",
      path, holder, *default_target, names.empty() ? std::string("nothing") : text::join(names, ", ")));
}

Result<void> check_rules(std::string_view path, const ReleasesFile& file) {
  for (std::size_t r = 0; r < file.repositories.size(); ++r) {
    const ReleaseRule& rule = file.repositories[r];
    const std::string holder = fmt::format("repository rule {}", r + 1);
    // Each target is compared with those before it, so for a, b, a the repeat is found at i = 2, j
    // = 0.
    for (std::size_t i = 0; i < rule.targets.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (rule.targets[j].name == rule.targets[i].name)
          return Error::InvalidInput(fmt::format(
              "the release-targets file at {} declares the target {} twice in {}; a target's name is what every record "
              "and every command names it by, so two of them are two answers to one question",
              path, rule.targets[i].name, holder));
    // Only under "ignore" are the rule's own targets the complete list. Otherwise, an unset
    // declaration included, the default may name a target that the repository declares, which
    // isn't known here.
    if (rule.declaration == DeclarationPolicy::Ignore)
      KORVEL_TRY(check_default_target(path, holder, rule.default_target, rule.targets));
  }
  return {};
}

// The result points into file.repositories, so it holds only while the file lives and that vector
// is unchanged.
const ReleaseRule* choose_rule(const ReleasesFile& file, const registry::IdentityKey& key, std::string_view checkout_path) {
  for (const ReleaseRule& rule : file.repositories)
    if (repository_match::matches(rule.match, key, checkout_path)) return &rule;
  return nullptr;
}

std::string_view word(TargetSource v) {
  switch (v) {
    case TargetSource::Declared: return "declared";
    case TargetSource::Host: return "host";
    case TargetSource::Override: return "override";
  }
  return "declared";
}

// With a and b declared and a rule holding b and c, the result is a (declared), b (override), c
// (host); under "ignore" it is b and c, both host. An override replaces the declared target whole,
// keeping nothing of it but its place in the list.
std::vector<CombinedTarget> combine_targets(const ReleaseRule* rule, const std::vector<ValidatedTarget>* declared) {
  std::vector<CombinedTarget> out;
  bool ignore = rule && rule->declaration == DeclarationPolicy::Ignore;
  if (!ignore && declared)
    for (const ValidatedTarget& t : *declared) out.push_back(CombinedTarget{t, TargetSource::Declared});
  if (!rule) return out;
  for (const ValidatedTarget& t : rule->targets) {
    bool replaced = false;
    // The scan also sees targets this loop has appended, so a name held twice by one rule would
    // end as an override of itself. check_rules refuses such a rule and should run first.
    for (CombinedTarget& c : out) {
      if (c.target.name != t.name) continue;
      c = CombinedTarget{copy_stored_target(t), TargetSource::Override};
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(CombinedTarget{copy_stored_target(t), TargetSource::Host});
  }
  return out;
}

Adoption effective_adoption(const ReleaseRule* rule, const ReleasesFile& file) {
  // Empty when the rule's adoption was absent or null; both fall to the file's default.
  if (rule && rule->adoption) return *rule->adoption;
  return file.defaults.adoption;
}

}  // namespace korvel::release
