// Release targets of releases.yml: the probe mapping, one target, a rule's list, and the check
// that turns a target as written into the form the program holds.

#include <limits>

#include <fmt/format.h>

#include "release/record_keys.hpp"
#include "release/releases_file.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::release {

namespace {

using records::YamlNode;
using records::YamlResult;
using records::YamlStatus;

// The position of a key is its case number in read_command and the value command_key returns, so
// reordering this list means changing that switch too.
const std::vector<std::string_view> kCommandKeys = {"script", "args", "shell", "timeout_seconds"};
// The positions are the case numbers in read_stored_target; its default case takes the last key.
const std::vector<std::string_view> kTargetKeys = {"name", "style", "probe", "action", "adoption_instructions"};

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// utf8::next moves `i` forward, which is why the loop has no step of its own. The test is on code
// points rather than bytes, because bytes 0x80 to 0x9F also occur inside the encoding of ordinary
// letters. Tab and newline count as controls, so text that passes is a single line.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = utf8::next(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool separator(char c) { return c == '/' || c == '\\'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a UNC prefix (two separators, a server, a separator, a share), or 0.
std::size_t unc_prefix(std::string_view p) {
  // For "//srv/share/x" the server ends at 5 and the share at 11, so the result is 11. "//srv" and
  // "//srv/" have no share and give 0.
  if (p.size() < 2 || !separator(p[0]) || !separator(p[1])) return 0;
  std::size_t server_end = 2;
  while (server_end < p.size() && !separator(p[server_end])) ++server_end;
  if (server_end == 2 || server_end >= p.size()) return 0;
  std::size_t share_end = server_end + 1;
  while (share_end < p.size() && !separator(p[share_end])) ++share_end;
  if (share_end == server_end + 1) return 0;
  return share_end;
}

// Alternative 1 of the variant carries the refusal text and alternative 0 the accepted target.
Checked<ValidatedTarget> refuse(std::string message) {
  return Checked<ValidatedTarget>(std::in_place_index<1>, std::move(message));
}

}  // namespace

// Looks only at the text, never at the file system, and knows the Windows forms on every platform.
// A path that starts with '/' is settled by the first test, so the later prefix tests matter for
// paths that begin with a drive letter or a backslash.
bool script_path_is_absolute(std::string_view p) {
  // On this platform a leading "/" is the root of the file system: joined to the checkout it
  // would throw the checkout away, so it counts as absolute here too.
  if (!p.empty() && p[0] == '/') return true;
  if (p.size() >= 3 && ascii_letter(p[0]) && p[1] == ':' && separator(p[2])) return true;
  if (p.substr(0, 4) == "\\\\?\\") return true;
  if (p.size() >= 4 && separator(p[0]) && separator(p[1]) && p[2] == '.' && separator(p[3])) return true;
  return unc_prefix(p) != 0;
}

// Refuses each ".." component without working out where the path would end, so "a/../b" counts as
// leaving although it resolves inside the root. Whole components are compared, so a file called
// "a..b" is fine.
bool script_path_leaves_root(std::string_view p) {
  std::size_t start = 0;
  // The prefix is skipped so that the first component stands alone: in "C:.." the scan starts at 2
  // and finds "..", where a scan from 0 would see the one component "C:..".
  if (p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':') start = 2;
  else if (std::size_t unc = unc_prefix(p)) start = unc;
  // `start` may equal the size, after a trailing separator or for an empty path. That yields one
  // last empty component, and the next step sets `start` past the size and ends the loop.
  while (start <= p.size()) {
    std::size_t end = start;
    while (end < p.size() && !separator(p[end])) ++end;
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Gives the key's position in kCommandKeys, the same number read_command switches on, or nothing
// for an unknown key.
std::optional<std::size_t> command_key(std::string_view key) {
  for (std::size_t i = 0; i < kCommandKeys.size(); ++i)
    if (kCommandKeys[i] == key) return i;
  return std::nullopt;
}

// Only reads the types of the values. Which fields may stand together, and whether their contents
// are usable, is decided later by validate_stored_target.
YamlResult<ReleaseCommand> read_command(const YamlNode& node) {
  ReleaseCommand c;
  YamlStatus st = walk_record(node, "struct ReleaseCommand", kCommandKeys, [&](std::size_t k, const YamlNode& v) -> YamlStatus {
    // A key with a null value is treated as if it were absent, so an `args:` left empty beside a
    // shell probe does not count as naming args.
    if (v.is_null()) return {};
    switch (k) {
      case 1: {
        auto list = records::yaml_read_string_list(v);
        if (!list) return std::move(list).error();
        c.args = std::move(list).value();
        return {};
      }
      case 3: {
        auto t = records::yaml_read_u64(v);
        if (!t) return std::move(t).error();
        c.timeout_seconds = *t;
        return {};
      }
      // Covers both remaining keys, 0 for the script and 2 for the shell.
      default: {
        auto s = records::yaml_read_string(v);
        if (!s) return std::move(s).error();
        (k == 0 ? c.script : c.shell) = std::move(s).value();
        return {};
      }
    }
  });
  if (!st) return std::move(st).error();
  return c;
}

// validate_target_name returns bare text on refusal; it is tied to the node here so that the error
// carries a position in the file.
YamlResult<TargetName> read_default_target(const YamlNode& node) {
  auto s = records::yaml_read_string(node);
  if (!s) return s;
  auto c = validate_target_name(std::move(s).value());
  if (refused(c)) return records::yaml_error_at(node, std::get<1>(std::move(c)));
  return std::get<0>(std::move(c));
}

YamlResult<AdoptionInstructions> read_adoption_instructions(const YamlNode& node) {
  auto s = records::yaml_read_string(node);
  if (!s) return s;
  auto c = validate_adoption_instructions(std::move(s).value());
  if (refused(c)) return records::yaml_error_at(node, std::get<1>(std::move(c)));
  return std::get<0>(std::move(c));
}

// Runs the checks in a fixed order and returns the first refusal, so a target with several
// mistakes reports one at a time. The human-step branch returns on its own, and everything after
// it deals with automated targets. `now` serves only to bound the probe timeout. Presence checks
// come before the checks that dereference the same optional, so that order must be kept.
Checked<ValidatedTarget> validate_stored_target(StoredTarget t, platform::MonotonicInstant now) {
  // Must be taken before the next line moves t.name away, since the refusals below print it.
  const std::string name = text::quoted(t.name);
  ValidatedTarget out{std::move(t.name), std::move(t.adoption_instructions), HumanStep{}};
  if (t.style == ReleaseStyle::HumanStep) {
    if (t.probe)
      return refuse(fmt::format(
          "the release target {} declares style: human-step and names a probe, which only an automated target has — a "
          "human-step target has nothing to ask, because the release happens when a person does something. Remove the "
          "probe, or declare style: automated",
          name));
    if (!t.action)
      return refuse(fmt::format(
          "the release target {} declares style: human-step and names no action; the action is what a person has to "
          "do, and it is what the wait renders. Give it an `action:`",
          name));
    if (blank(*t.action))
      return refuse(fmt::format(
          "the release target {} has a blank action; it is what a person reads to know what to do, so a blank one is a "
          "wait nobody can act on",
          name));
    // The limit is measured with utf8::count rather than in bytes, so text outside ASCII is not
    // cut short by its longer encoding. The 200 passed to the message is a separate literal and
    // has to be changed together with this one.
    if (has_control(*t.action) || utf8::count(*t.action) > 200)
      return refuse(fmt::format(
          "the release target {} has an action that is not one printable line of at most {} characters; it is "
          "rendered beside the wait it explains, so it says what to do rather than how",
          name, 200));
    out.kind = HumanStep{std::move(*t.action)};
    return Checked<ValidatedTarget>(std::in_place_index<0>, std::move(out));
  }

  if (t.action)
    return refuse(fmt::format(
        "the release target {} declares style: automated and names an action, which only a human-step target has — a "
        "machine releases an automated target and its probe says what is out. Remove the action, or declare style: "
        "human-step",
        name));
  if (!t.probe)
    return refuse(fmt::format(
        "the release target {} declares style: automated and names no probe; an automated target is answered by "
        "running one. Give it a `probe:` with either `script:` or `shell:`",
        name));
  ReleaseCommand& probe = *t.probe;
  // Holds when the probe names no timeout; whichever probe form is built below takes this value.
  std::uint64_t timeout = kDefaultProbeTimeoutSeconds;
  if (probe.timeout_seconds) {
    std::uint64_t s = *probe.timeout_seconds;
    // The deadline now.seconds + s has to fit in 64 bits. Subtracting from the maximum tests that
    // without performing the addition that could wrap: with now.seconds at 1000, the largest
    // accepted value is the maximum less 1000.
    if (s == 0 || s > std::numeric_limits<std::uint64_t>::max() - now.seconds)
      return refuse(fmt::format(
          "the release target {} names timeout_seconds: {}; a probe's bound must be above zero and short enough to be "
          "waited out from now",
          name, s));
    timeout = s;
  }
  // Together with the next check this leaves exactly one of the two set, which the dereferences of
  // probe.shell and probe.script below depend on.
  if (probe.script && probe.shell)
    return refuse(fmt::format(
        "the release target {} names both a script and a shell probe; a probe is one or the other. Keep the form the "
        "repository actually carries",
        name));
  if (!probe.script && !probe.shell)
    return refuse(fmt::format(
        "the release target {} names neither a script nor a shell probe; an automated target is answered by running "
        "one of the two",
        name));
  if (probe.shell) {
    // Tests whether args were given, not whether there are some: an empty list beside a shell
    // probe is refused as well.
    if (probe.args)
      return refuse(fmt::format(
          "the release target {} names args beside a shell probe; a shell probe is one line that `sh` reads, so its "
          "arguments are written into it. Move them into the `shell:` line, or name a `script:` instead",
          name));
    if (blank(*probe.shell))
      return refuse(fmt::format("the release target {} names a blank shell probe; there is nothing there to run", name));
    if (has_control(*probe.shell))
      return refuse(fmt::format(
          "the release target {} names a shell probe carrying a control character; this form is the one line `sh` "
          "reads, and it is printed wherever the probe is named. Put a script the repository carries behind a "
          "`script:` instead",
          name));
    out.kind = ShellProbe{std::move(*probe.shell), timeout};
    return Checked<ValidatedTarget>(std::in_place_index<0>, std::move(out));
  }
  // A reference into the probe, so the script must not be moved out until the path checks and
  // their messages are done; the move happens in the last step.
  const std::string& path = *probe.script;
  if (path.empty()) return refuse(fmt::format("the release target {} names an empty script path", name));
  if (script_path_is_absolute(path))
    return refuse(fmt::format(
        "the release target {} names the absolute script path {}; a script probe is a path relative to the repository "
        "root, because it runs what the repository being released carries",
        name, text::escaped_controls(path)));
  // Runs after the absolute check, so what arrives here is a path taken as relative, and only ".."
  // components are left to look for.
  if (script_path_leaves_root(path))
    return refuse(fmt::format(
        "the release target {} names the script path {}, which leaves the repository root; a script probe runs what "
        "the repository being released carries",
        name, text::escaped_controls(path)));
  // Args that were not named become an empty list, so a ScriptProbe does not tell the two cases
  // apart.
  std::vector<std::string> args = probe.args ? std::move(*probe.args) : std::vector<std::string>{};
  for (const std::string& a : args)
    if (has_control(a))
      return refuse(fmt::format(
          "the release target {} names a probe argument carrying a control character ({}); an argument is printed "
          "wherever the probe is named, so it has to be the one line it renders as",
          name, text::quoted(a)));
  out.kind = ScriptProbe{std::move(*probe.script), std::move(args), timeout};
  return Checked<ValidatedTarget>(std::in_place_index<0>, std::move(out));
}

// Measures the timeout bound from the present moment; the two-argument form lets the caller supply
// the instant instead.
Checked<ValidatedTarget> validate_stored_target(StoredTarget target) {
  return validate_stored_target(std::move(target), platform::monotonic_now());
}

// Reads and checks single fields only; the rules between fields are left to
// validate_stored_target. Name and style are required, and a null there goes to their readers,
// while a null probe, action or adoption_instructions counts as absent.
YamlResult<StoredTarget> read_stored_target(const YamlNode& node) {
  StoredTarget t;
  bool has_name = false, has_style = false;
  YamlStatus st = walk_record(node, "struct StoredTarget", kTargetKeys, [&](std::size_t k, const YamlNode& v) -> YamlStatus {
    switch (k) {
      case 0: {
        auto s = records::yaml_read_string(v);
        if (!s) return std::move(s).error();
        auto c = validate_target_name(std::move(s).value());
        if (refused(c)) return records::yaml_error_at(v, std::get<1>(std::move(c)));
        t.name = std::get<0>(std::move(c));
        // Recorded separately because the fields of `t` exist whether or not their key was met, so
        // their contents cannot show that it was missing.
        has_name = true;
        return {};
      }
      case 1: {
        auto s = read_release_style(v);
        if (!s) return std::move(s).error();
        t.style = *s;
        has_style = true;
        return {};
      }
      case 2: {
        if (v.is_null()) return {};
        auto c = read_command(v);
        if (!c) return std::move(c).error();
        t.probe = std::move(c).value();
        return {};
      }
      case 3: {
        if (v.is_null()) return {};
        auto s = records::yaml_read_string(v);
        if (!s) return std::move(s).error();
        t.action = std::move(s).value();
        return {};
      }
      default: {
        if (v.is_null()) return {};
        auto s = records::yaml_read_string(v);
        if (!s) return std::move(s).error();
        auto c = validate_adoption_instructions(std::move(s).value());
        if (refused(c)) return records::yaml_error_at(v, std::get<1>(std::move(c)));
        t.adoption_instructions = std::get<0>(std::move(c));
        return {};
      }
    }
  });
  if (!st) return std::move(st).error();
  // Asked only after the walk has succeeded, so an error inside a present field is reported ahead
  // of a missing one. When both are missing, the name is reported.
  if (!has_name) return records::yaml_error_at(node, "missing field `name`");
  if (!has_style) return records::yaml_error_at(node, "missing field `style`");
  return t;
}

namespace {

// A failure of an entry written as an alias names both places: the anchored content and the alias.
records::YamlError through_alias(const YamlNode& entry, records::YamlError e) {
  // Zero means the entry is not an alias, and the error passes unchanged.
  if (entry.anchor_line == 0) return e;
  if (!e.has_position() || (e.line == entry.line && e.column == entry.column)) {
    e.line = entry.anchor_line;
    e.column = entry.anchor_column;
  }
  e.alias_line = entry.line;
  e.alias_column = entry.column;
  return e;
}

}  // namespace

// Reads and validates entry by entry, and the first failure ends the whole read, so a caller never
// gets a partial list. An empty sequence gives an empty list.
YamlResult<std::vector<ValidatedTarget>> read_stored_targets(const YamlNode& node) {
  if (!node.is_sequence())
    return records::yaml_error_at(node, fmt::format("invalid type: {}, expected a sequence", records::yaml_found(node)));
  std::vector<ValidatedTarget> out;
  for (const YamlNode& entry : node.items) {
    // Tested before the mapping check, so an entry with nothing after its dash is told that the
    // name is missing instead of getting a type error.
    if (entry.is_null()) return through_alias(entry, records::yaml_error_at(entry, "missing field `name`"));
    if (!entry.is_mapping())
      return through_alias(entry, records::yaml_error_at(entry, fmt::format("invalid type: {}, expected struct StoredTarget",
                                                                            records::yaml_found(entry))));
    auto t = read_stored_target(entry);
    if (!t) return through_alias(entry, std::move(t).error());
    // The refusal is plain text about the target as a whole, so it is placed at the entry and not
    // at one of its fields.
    auto v = validate_stored_target(std::move(t).value());
    if (refused(v)) return through_alias(entry, records::yaml_error_at(entry, std::get<1>(std::move(v))));
    out.push_back(std::get<0>(std::move(v)));
  }
  return out;
}

ValidatedTarget copy_stored_target(const ValidatedTarget& target) { return target; }

}  // namespace korvel::release
