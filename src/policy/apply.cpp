// `rules apply`: every file checked, the overlays laid over the base in order, the result
// written and read back, then installed with its place recorded in the registry.

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "home_files/home_files.hpp"
#include "policy/apply.hpp"
#include "registry/store.hpp"
#include "registry/unicode_text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::policy {

namespace fs = std::filesystem;

namespace {

// With no text it makes the empty placeholder that stands for a value in the trees below:
// first_missing_key compares key names and shape there and does not look at scalar text.
YamlNode scalar_node(std::string text = {}) {
  YamlNode n;
  n.text = std::move(text);
  return n;
}

// Builds a mapping node entry by entry in call order. It does not look for duplicates; add returns
// the builder so that calls can be chained.
struct MappingBuilder {
  YamlNode node;
  MappingBuilder() { node.kind = YamlNode::Kind::Mapping; }
  MappingBuilder& add(std::string key, YamlNode value) {
    node.entries.push_back({scalar_node(std::move(key)), std::move(value)});
    return *this;
  }
};

// A key appears just when the decoded field holds a value, so a key that decoding dropped is
// absent here and the comparison finds it.
YamlNode drafts_tree(const Drafts& d) {
  MappingBuilder m;
  if (d.disabled) m.add("disabled", scalar_node());
  if (d.warn_on_early_lift) m.add("warn_on_early_lift", scalar_node());
  return m.node;
}

YamlNode checks_tree(const Checks& c) {
  MappingBuilder m;
  if (c.wait_seconds) m.add("wait_seconds", scalar_node());
  return m.node;
}

YamlNode match_tree(const RepositoryMatch& match) {
  MappingBuilder m;
  if (match.host) m.add("host", scalar_node());
  if (match.owner) m.add("owner", scalar_node());
  if (match.name) m.add("name", scalar_node());
  if (match.path) m.add("path", scalar_node());
  return m.node;
}

// Keeps one item per rule, in file order. The comparison pairs sequences by index and skips pairs
// of unequal length, so leaving out a rule here would silently end the key check for the whole
// list.
YamlNode rules_tree(const std::vector<Rule>& rules) {
  YamlNode list;
  list.kind = YamlNode::Kind::Sequence;
  for (const Rule& r : rules) {
    MappingBuilder m;
    m.add("match", match_tree(r.match));
    if (r.publication) m.add("publication", scalar_node());
    if (r.approvals) m.add("approvals", scalar_node());
    if (r.drafts) m.add("drafts", drafts_tree(*r.drafts));
    if (r.visibility) m.add("visibility", scalar_node());
    if (r.base_merge) m.add("base_merge", scalar_node());
    if (r.checks) m.add("checks", checks_tree(*r.checks));
    list.items.push_back(std::move(m.node));
  }
  return list;
}

Error malformed(const fs::path& path, const YamlError& e) {
  return Error::InvalidInput(fmt::format("the rules file at {} is malformed: {}", path.string(), e.display()));
}

// Runs after a successful decode. The installed file is written from the decoded rules, so a key
// that decoding ignored would vanish from it; refusing here keeps that loss from passing
// unnoticed.
Result<void> key_check(const fs::path& path, const YamlNode& plain, const YamlNode& held) {
  if (auto key = first_missing_key(plain, held, ""))
    return Error::InvalidInput(fmt::format(
        "the rules file at {} names `{}`, which this build does not have; nothing was installed", path.string(), *key));
  return {};
}

// Lays drafts setting by setting rather than as a block: `disabled: true` below and
// `warn_on_early_lift: false` above give a block holding both. With nothing below, the result
// starts from an empty block.
void lay_drafts(std::optional<Drafts>& into, const Drafts& over) {
  Drafts d = into.value_or(Drafts{});
  if (over.disabled) d.disabled = over.disabled;
  if (over.warn_on_early_lift) d.warn_on_early_lift = over.warn_on_early_lift;
  into = d;
}

}  // namespace

// Mirrors which keys the decoded file holds, not their values. `version`, `rules`, and the
// default's `publication` and `approvals` are plain members with no absent state, so they are
// added even if the file left them out; that is harmless, since the check runs from the file's
// keys to these and not back.
YamlNode render_tree(const RulesFile& rules) {
  MappingBuilder m;
  m.add("version", scalar_node());
  if (rules.trailer_prefix) m.add("trailer_prefix", scalar_node());
  m.add("rules", rules_tree(rules.rules));
  MappingBuilder d;
  d.add("publication", scalar_node()).add("approvals", scalar_node());
  const RulesDefault& def = rules.default_section;
  if (def.drafts) d.add("drafts", drafts_tree(*def.drafts));
  if (def.base_merge) d.add("base_merge", scalar_node());
  if (def.checks) d.add("checks", checks_tree(*def.checks));
  m.add("default", d.node);
  return m.node;
}

// Unlike a base, an overlay may leave out the default's publication and approvals, so they appear
// just when given. The default lists no `base_merge` or `checks`, so an overlay that sets one of
// those there is refused by key_check.
YamlNode render_tree(const RulesOverlay& overlay) {
  MappingBuilder m;
  m.add("version", scalar_node());
  if (overlay.trailer_prefix) m.add("trailer_prefix", scalar_node());
  m.add("rules", rules_tree(overlay.rules));
  if (overlay.default_section) {
    MappingBuilder d;
    const OverlayDefault& def = *overlay.default_section;
    if (def.publication) d.add("publication", scalar_node());
    if (def.approvals) d.add("approvals", scalar_node());
    if (def.drafts) d.add("drafts", drafts_tree(*def.drafts));
    m.add("default", d.node);
  }
  return m.node;
}

namespace {

// Walks both trees depth first in document order and stops at the first hit. For a `gate` in the
// second rule the path grows from `rules` to `rules[2]` to `rules[2].gate`, counting items from 1.
// Nodes of different kinds, or sequences of different lengths, are not compared and count as no
// hit.
std::optional<std::string> missing_key_in(const YamlNode& plain, const YamlNode& held, const std::string& path) {
  if (plain.is_mapping() && held.is_mapping()) {
    for (const auto& e : plain.entries) {
      std::string key = e.key.is_scalar() ? e.key.text : render_yaml_value(e.key);
      std::string child = path.empty() ? key : fmt::format("{}.{}", path, key);
      // A key that is itself a mapping or sequence has no name to look up, so it counts as missing
      // unless its value is null.
      const YamlNode* found = e.key.is_scalar() ? held.find(e.key.text) : nullptr;
      if (found) {
        // A missing key with a null value passes, because a key with nothing after it sets nothing
        // that could be lost.
        if (auto hit = missing_key_in(e.value, *found, child)) return hit;
      } else if (!is_null(e.value)) {
        // A value decoding dropped: a tag alone (`publication: !change-auto`) is no null here.
        return child;
      }
    }
    return std::nullopt;
  }
  if (plain.is_sequence() && held.is_sequence() && plain.items.size() == held.items.size() && !plain.items.empty()) {
    for (std::size_t i = 0; i < plain.items.size(); ++i)
      if (auto hit = missing_key_in(plain.items[i], held.items[i], fmt::format("{}[{}]", path, i + 1))) return hit;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_missing_key(const YamlNode& plain, const YamlNode& held, const std::string& path) {
  // The generic view is taken once at the root, before the walk, so the null test below sees
  // tagged values in the form the comment there relies on.
  return missing_key_in(generic_view(plain), held, path);
}

// Changes `composed` in place, so overlays must be merged in the order given: a later one wins
// where both set the same thing. Settings the overlay leaves out keep their earlier value.
void merge_overlay(RulesFile& composed, const RulesOverlay& overlay) {
  // The higher version wins, so that keys admitted by a newer file still pass the version gates on
  // the composed rules.
  composed.version = std::max(composed.version, overlay.version);
  if (overlay.trailer_prefix) composed.trailer_prefix = overlay.trailer_prefix;
  if (overlay.default_section) {
    const OverlayDefault& d = *overlay.default_section;
    if (d.publication) composed.default_section.publication = *d.publication;
    if (d.approvals) composed.default_section.approvals = *d.approvals;
    if (d.drafts) lay_drafts(composed.default_section.drafts, *d.drafts);
  }
  const std::size_t earlier = composed.rules.size();
  std::vector<Rule> fresh;
  for (const Rule& r : overlay.rules) {
    Rule* same = nullptr;
    // Rules pair up by equal match blocks, not by whether their patterns cover the same
    // repositories. The search covers the earlier rules alone, so two new overlay rules with the
    // same match both stay, the first ahead.
    for (std::size_t i = 0; i < earlier; ++i)
      if (composed.rules[i].match == r.match) {
        same = &composed.rules[i];
        break;
      }
    if (!same) {
      fresh.push_back(r);
      continue;
    }
    if (r.publication) same->publication = r.publication;
    if (r.approvals) same->approvals = r.approvals;
    if (r.visibility) same->visibility = r.visibility;
    if (r.drafts) lay_drafts(same->drafts, *r.drafts);
    // A later file's base merge and checks for the same repositories win too, rather than
    // vanishing without a word.
    if (r.base_merge) same->base_merge = r.base_merge;
    if (r.checks) same->checks = r.checks;
  }
  // New rules go in front because resolve_policy takes the first match. Rules [A, B] under an
  // overlay [C, B] become [C, A, B]: C is tried first, and B keeps its place with the overlay's
  // settings laid in.
  fresh.insert(fresh.end(), composed.rules.begin(), composed.rules.end());
  composed.rules = std::move(fresh);
}

Result<void> install_rules(const fs::path& target, std::string_view content) {
  // The file is written before the registry is touched, so a failed write leaves no entry pointing
  // at it. A failed update afterwards leaves the new file in place.
  KORVEL_TRY(home_files::write_atomically(target, content));
  const std::string entry = registry::lossy_utf8(target.string());
  return registry::update([&](registry::Registry& r) -> Result<void> {
    // An entry already there is kept: apply_rules took the target from it, so it names this place
    // already, perhaps in its tilde form.
    if (!r.rules) r.rules = entry;
    if (r.version < registry::kRegistryVersion) r.version = registry::kRegistryVersion;
    return {};
  });
}

Result<ApplyOutcome> apply_rules(const RulesApplyArgs& args) {
  // The base.
  KORVEL_TRY_ASSIGN(std::string base_text, read_rules_text(args.base));
  {
    auto plain = parse_rules_document(base_text);
    if (!plain) return malformed(args.base, plain.error());
    auto decoded = decode_rules_file(base_text);
    if (!decoded) return malformed(args.base, decoded.error());
    // Comes before parse_rules, which merely warns about `gate` below version 3. Here a `gate`
    // with a value is refused, since the composed file could not carry it.
    KORVEL_TRY(key_check(args.base, *plain, render_tree(*decoded)));
  }
  KORVEL_TRY_ASSIGN(RulesFile composed, parse_rules(args.base, base_text));

  // The overlays, each whole before the next.
  for (const fs::path& path : args.overlay) {
    KORVEL_TRY_ASSIGN(std::string text, read_rules_text(path));
    auto plain = parse_rules_document(text);
    if (!plain) return malformed(path, plain.error());
    auto overlay = decode_rules_overlay(text);
    if (!overlay) return malformed(path, overlay.error());
    KORVEL_TRY(key_check(path, *plain, render_tree(*overlay)));
    if (overlay->version < 1)
      return Error::InvalidInput(fmt::format("the overlay at {} declares version {}; this build reads version 1 and newer",
                                             path.string(), overlay->version));
    // The overlay's own keys against its own version; the composed default is gated below.
    RulesFile gated;
    gated.version = overlay->version;
    gated.trailer_prefix = overlay->trailer_prefix;
    gated.rules = overlay->rules;
    // A rule that sets one of publication and approvals takes the other from the default, so the
    // overlay is judged against the defaults composed so far.
    gated.default_section = composed.default_section;
    // Drafts from earlier files are removed first. Otherwise a version 1 overlay naming no drafts
    // would be refused because a version 3 base has some.
    gated.default_section.drafts.reset();
    if (overlay->default_section) {
      if (overlay->default_section->drafts) gated.default_section.drafts = overlay->default_section->drafts;
      if (overlay->default_section->publication) gated.default_section.publication = *overlay->default_section->publication;
      if (overlay->default_section->approvals) gated.default_section.approvals = *overlay->default_section->approvals;
    }
    KORVEL_TRY(check_rule_versions(path, gated));
    merge_overlay(composed, *overlay);
  }

  // Where the rules go.
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  fs::path target;
  if (reg.rules) {
    target = home_files::expand_tilde(registry::lossy_utf8(*reg.rules));
  } else {
    KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
    target = home / "rules.yml";
  }
  // Files that pass alone can clash once merged: a base rule with LocalDirect publication and an
  // overlay rule requiring approvals for the same match meet in one rule only here.
  KORVEL_TRY(check_rule_versions(target, composed));

  auto written = write_rules_yaml(composed);
  if (!written) return Error::InvalidInput(written.error().display());
  std::string content = std::string(INSTALLED_HEADER) + *written;

  // What is installed must read back through the loader.
  KORVEL_TRY(parse_rules(target, content));

  // The target is copied, not moved, and a dry run returns the same rules, path and content with
  // `installed` still false.
  ApplyOutcome out{std::move(composed), target, std::move(content), false};
  if (!args.dry_run) {
    KORVEL_TRY(install_rules(out.target, out.content));
    out.installed = true;
  }
  return out;
}

}  // namespace korvel::policy
