// Finding, reading and checking the rules file: the friendly pass over the document tree,
// the typed decode, and the version gates.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "home_files/home_files.hpp"
#include "platform/read_file.hpp"
#include "policy/rules.hpp"
#include "text/quote.hpp"
#include "utf8/utf8.hpp"
#include "yaml/document_version.hpp"

namespace korvel::policy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGateAdvice =
    "What verifies a change is the repository's own merge path — the host's required checks, or its pre-push hook — "
    "and `korvel repos --audit-gates` reports which of those each identity has.";

Error malformed(const fs::path& path, const std::string& reason) {
  return Error::InvalidInput(fmt::format("the rules file at {} is malformed: {}", path.string(), reason));
}

std::string place_of_rule(std::size_t index) { return fmt::format("rule {}", index + 1); }

// Looks for the key whatever its value, so a key with nothing after it still counts, unlike in
// key_places.
bool has_key(const YamlNode& mapping, std::string_view key) {
  for (const auto& e : mapping.entries)
    if (e.key.is_scalar() && e.key.text == key) return true;
  return false;
}

// Writes a node back as YAML (block style) through the writer.
YamlStatus write_node(records::YamlWriter& w, const YamlNode& n) {
  if (n.is_mapping()) {
    YamlStatus st = w.begin_mapping();
    for (const auto& e : n.entries) {
      if (st.ok()) st = write_node(w, e.key);
      if (st.ok()) st = write_node(w, e.value);
    }
    return st.ok() ? w.end_mapping() : st;
  }
  if (n.is_sequence()) {
    YamlStatus st = w.begin_sequence();
    for (const auto& item : n.items)
      if (st.ok()) st = write_node(w, item);
    return st.ok() ? w.end_sequence() : st;
  }
  // A scalar written plain goes back plain, so a message shows `true` as the file had it; quoted
  // and block scalars are written as strings.
  if (n.style == records::ScalarStyle::Plain) return w.plain(n.text);
  return w.string(n.text);
}

}  // namespace

// Collects the values of one key from the default and the rules, with the place a message should
// name: "default" first, then "rule 1", "rule 2" and so on in file order. Null values are left
// out, and so are rules that are not mappings, which are left for the typed decode to judge.
std::vector<KeyPlace> key_places(const YamlNode& document, std::string_view key) {
  std::vector<KeyPlace> out;
  if (!document.is_mapping()) return out;
  // A tag alone is no null: `drafts: !x` is looked at, as the generic tree has it.
  auto add = [&](std::string place, const YamlNode* v) {
    if (v == nullptr) return;
    YamlNode value = generic_view(*v);
    if (!is_null(value)) out.push_back({std::move(place), std::move(value)});
  };
  if (const YamlNode* d = document.find("default"); d && d->is_mapping()) add("default", d->find(key));
  if (const YamlNode* rules = document.find("rules"); rules && rules->is_sequence())
    for (std::size_t i = 0; i < rules->items.size(); ++i)
      if (rules->items[i].is_mapping()) add(place_of_rule(i), rules->items[i].find(key));
  return out;
}

// Renders a value for use inside a one-line message or key path, and gives an empty string when
// the writer fails.
std::string render_yaml_value(const YamlNode& value) {
  records::YamlWriter w;
  if (!write_node(w, value).ok()) return {};
  auto text = w.finish();
  if (!text) return {};
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // Document markers come off after the whitespace, because the end marker is recognised only as
  // the very last text. "--- on-conflict\n...\n" loses its last line break, then "--- ", then
  // "\n...", and leaves "on-conflict".
  if (t.substr(0, 4) == "--- ") t.remove_prefix(4);
  if (t.size() >= 4 && t.substr(t.size() - 4) == "\n...") t.remove_suffix(4);
  return std::string(t);
}

// Looks over the document tree first so that common mistakes are reported with their place and a
// remedy, then decodes. The first mistake found is the one returned. Version gates are not applied
// here; parse_rules adds them, so callers wanting usable rules go through that.
Result<RulesFile> read_rules_yaml(const fs::path& path, std::string_view text) {
  // Parse into the document tree.
  auto doc = parse_rules_document(text);
  if (!doc) return malformed(path, doc.error().display());
  const YamlNode& root = *doc;

  // The declared version: 0 is older than any this build reads.
  std::optional<std::uint64_t> version = yaml::document_version(root);
  if (version && *version == 0)
    return Error::InvalidInput(fmt::format(
        "the rules file at {} declares version 0; this build reads version 1 and newer", path.string()));

  // The removed key `gate`.
  if (version) {
    std::vector<std::string> places;
    // Uses has_key rather than key_places, so a bare `gate:` is noticed too.
    if (const YamlNode* d = root.find("default"); d && d->is_mapping() && has_key(*d, "gate"))
      places.push_back("default");
    if (const YamlNode* rules = root.find("rules"); rules && rules->is_sequence())
      for (std::size_t i = 0; i < rules->items.size(); ++i)
        if (rules->items[i].is_mapping() && has_key(rules->items[i], "gate")) places.push_back(place_of_rule(i));
    if (!places.empty()) {
      // From version 3 on, the file claims a format without gates, so the key is an error naming
      // the first place. Below that it was once valid: one warning goes out, however many places
      // name it, and reading goes on.
      if (*version >= 3)
        return malformed(path, fmt::format("unknown field `gate` in {}, which version 3 removed. {} Delete the gate keys",
                                           places.front(), kGateAdvice));
      std::string line = fmt::format(
          "korvel: warning: the rules file at {} names a gate, which version 3 removed; it is ignored. {} Delete the "
          "gate keys and declare version 3\n",
          path.string(), kGateAdvice);
      // Standard error keeps the warning out of answers read from standard output.
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }

  // Each drafts block.
  for (const KeyPlace& kp : key_places(root, "drafts")) {
    std::string reason;
    if (!kp.value.is_mapping()) {
      reason = "is not a mapping";
    } else {
      for (const auto& e : kp.value.entries) {
        if (!e.key.is_scalar() || (e.key.text != "disabled" && e.key.text != "warn_on_early_lift")) {
          reason = fmt::format("names {}, which it does not have: unknown field `{}`, expected `disabled` or "
                               "`warn_on_early_lift`",
                               text::quoted(e.key.text), e.key.text);
          break;
        }
        // Each entry is decoded alone, in a mapping of its own, so that a failure can be pinned to
        // its key. `disabled: maybe` in the second rule gives "rule 2 drafts: disabled is maybe,
        // which is not a boolean; write true or false".
        YamlNode one;
        one.kind = YamlNode::Kind::Mapping;
        one.entries.push_back(e);
        if (!read_drafts(one).ok()) {
          reason = fmt::format("{} is {}, which is not a boolean; write true or false", e.key.text,
                               render_yaml_value(e.value));
          break;
        }
      }
    }
    if (!reason.empty()) return malformed(path, fmt::format("{} drafts: {}", kp.place, reason));
  }

  // Base merge values, then checks blocks.
  for (const KeyPlace& kp : key_places(root, "base_merge"))
    if (!read_base_merge(kp.value).ok())
      return malformed(path, fmt::format("{} base_merge: {} is not a base merge; write always or on-conflict",
                                         kp.place, render_yaml_value(kp.value)));
  for (const KeyPlace& kp : key_places(root, "checks")) {
    std::string reason;
    if (!kp.value.is_mapping()) {
      reason = "is not a mapping";
    } else {
      for (const auto& e : kp.value.entries) {
        if (!e.key.is_scalar() || e.key.text != "wait_seconds") {
          reason = fmt::format("names {}, which it does not have: unknown field `{}`, expected `wait_seconds`",
                               text::quoted(e.key.text), e.key.text);
          break;
        }
        // Same one-entry trick as for drafts: read_checks decides what counts as a wait, and the
        // message can name the key and show its value.
        YamlNode one;
        one.kind = YamlNode::Kind::Mapping;
        one.entries.push_back(e);
        if (!read_checks(one).ok()) {
          reason = fmt::format("{} is {}, which is not a wait; write {}", e.key.text, render_yaml_value(e.value),
                               WAIT_RULE_TEXT);
          break;
        }
      }
    }
    if (!reason.empty()) return malformed(path, fmt::format("{} checks: {}", kp.place, reason));
  }

  // The document decoded into the typed rules.
  auto typed = decode_rules_file(text);
  if (!typed) return malformed(path, typed.error().display());
  return std::move(typed).value();
}

// Holds a file to the version it declares, then refuses publication and approvals that contradict
// each other. apply_rules also calls it with rules put together in memory, so it relies on the
// rules alone and uses `path` just for messages.
Result<void> check_rule_versions(const fs::path& path, const RulesFile& rules) {
  const std::string p = path.string();
  const std::uint32_t v = rules.version;
  if (v <= 1 && rules.trailer_prefix)
    return Error::InvalidInput(fmt::format(
        "the rules file at {0} declares version {1} and names a trailer_prefix, which version 2 added; declare "
        "version 2 to configure one. A file whose key is not in the version it declares reads one way here and "
        "another wherever that version is trusted, and for this key those two readings are provenance written under "
        "one prefix and searched for under another",
        p, v));
  if (v < 3) {
    std::optional<std::string> place;
    // The block's presence is what counts, so an empty drafts block needs version 3 as well. The
    // default is named ahead of the rules, and the loop stops at the first rule found.
    if (rules.default_section.drafts) place = "default";
    for (std::size_t i = 0; !place && i < rules.rules.size(); ++i)
      if (rules.rules[i].drafts) place = place_of_rule(i);
    if (place)
      return Error::InvalidInput(fmt::format(
          "the rules file at {} declares version {} and {} names drafts, which version 3 admits; declare version 3 "
          "to configure the draft lifecycle",
          p, v, *place));
  }
  if (v < 4)
    for (std::size_t i = 0; i < rules.rules.size(); ++i)
      if (rules.rules[i].visibility)
        return Error::InvalidInput(fmt::format(
            "the rules file at {} declares version {} and rule {} names visibility, which version 4 admits; declare "
            "version 4 to configure it",
            p, v, i + 1));
  auto merges_unapproved = [](MergePolicy pub, Approvals app) {
    return app == Approvals::Required && (pub == MergePolicy::LocalDirect || pub == MergePolicy::ChangeDirect);
  };
  const RulesDefault& d = rules.default_section;
  auto refuse = [&](const std::string& place, MergePolicy pub) {
    return Error::InvalidInput(fmt::format(
        "the rules file at {} has {} combining publication: {} with approvals: required, which merges without the "
        "host ever evaluating an approval",
        p, place, records::word(pub)));
  };
  // The default is judged by itself, so a contradiction there is refused even if the rules
  // override it.
  if (merges_unapproved(d.publication, d.approvals)) return refuse("default", d.publication);
  for (std::size_t i = 0; i < rules.rules.size(); ++i) {
    // Fills gaps from the default the way resolve_policy does, so the pair tested is the pair a
    // repository would get. With LocalDirect as the default publication, a rule saying just
    // `approvals: required` is refused, though it names no publication itself.
    MergePolicy pub = rules.rules[i].publication.value_or(d.publication);
    Approvals app = rules.rules[i].approvals.value_or(d.approvals);
    if (merges_unapproved(pub, app)) return refuse(place_of_rule(i), pub);
  }
  return {};
}

// The full reading of a rules text: decode, then version gates. load_rules reads the installed
// file through it, and apply_rules reads its composed content back through it before installing,
// so both accept the same files.
Result<RulesFile> parse_rules(const fs::path& path, std::string_view text) {
  KORVEL_TRY_ASSIGN(RulesFile rules, read_rules_yaml(path, text));
  KORVEL_TRY(check_rule_versions(path, rules));
  return rules;
}

Result<std::string> read_rules_text(const fs::path& path) {
  auto refuse = [&](const std::string& reason) {
    return Error::InvalidInput(fmt::format("cannot read the rules file at {}: {}", path.string(), reason));
  };
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kRulesFile);
  if (!file.ok()) return refuse(file.reason());
  // Checked before the text reaches the YAML parser, so bad bytes are reported as a reading
  // problem rather than as malformed rules.
  if (!utf8::valid(file.text)) return refuse("stream did not contain valid UTF-8");
  return std::move(file.text);
}

// A path recorded in the registry must be readable: if that file is gone, the result is an error,
// not the built-in rules. The built-in rules stand in only when no path is recorded and the
// default place holds no regular file.
Result<LoadedRules> load_rules(const registry::Registry& registry) {
  fs::path path;
  if (registry.rules) {
    path = home_files::expand_tilde(*registry.rules);
  } else {
    KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
    path = home / "rules.yml";
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is read, while a link to nothing
    // gives ENOENT and counts as no file.
    if (::stat(path.c_str(), &st) != 0) {
      // Saved at once, since later calls may overwrite errno.
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return built_in_rules();
      // Anything else hides a file that may well be there: say so rather than fall back.
      return Error::InvalidInput(
          fmt::format("cannot read the rules file at {}: {}", path.string(), error::os_error_text(err)));
    }
    // A directory or other special file at the default place counts as no rules file.
    if (!S_ISREG(st.st_mode)) return built_in_rules();
  }
  KORVEL_TRY_ASSIGN(std::string text, read_rules_text(path));
  KORVEL_TRY_ASSIGN(RulesFile rules, parse_rules(path, text));
  // The path goes along so that resolve_policy can label where the policy came from.
  return LoadedRules{std::move(rules), path};
}

}  // namespace korvel::policy
