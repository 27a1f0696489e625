// The release verbs: targets, discover, latest, declaration, status and acknowledge.

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/pool_answers.hpp"
#include "declaration/declaration.hpp"
#include "records/members.hpp"
#include "registry/store.hpp"
#include "release/core.hpp"
#include "release/load_targets.hpp"
#include "stream/stream.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::app {

namespace {

using pool_answers::write_json;
using pool_answers::write_line;
using probe::ReleaseAnswer;
using release::ReleaseTargets;

std::string_view style_word(const release::ValidatedTarget& t) { return records::release_style_display(t.style()); }

std::string answer_prose(const ReleaseAnswer& a) {
  if (auto* r = std::get_if<probe::Released>(&a)) return "released: " + r->version;
  if (std::holds_alternative<probe::NoRelease>(a)) return "no release yet";
  // A reason may carry what a probe said: shown on the answer's one line, controls written out.
  return "not answered: " + text::escaped_controls(std::get<probe::NotAnswered>(a).reason);
}

// A secret written into a probe stays out of the listing, as it does out of the probe's answers.
std::string command_prose(const release::TargetKind& kind) {
  if (auto* s = std::get_if<release::ScriptProbe>(&kind)) {
    if (s->args.empty()) return "script " + stream::redact_with_environment(text::escaped_controls(s->path));
    return stream::redact_with_environment(
        fmt::format("script {} {}", text::escaped_controls(s->path), text::join(s->args, " ")));
  }
  if (auto* s = std::get_if<release::ShellProbe>(&kind)) return "shell " + stream::redact_with_environment(s->line);
  return "action: " + std::get<release::HumanStep>(kind).action;
}

// A human-step target answers from what people recorded; a probe runs otherwise.
Result<ReleaseAnswer> answer_target(const ReleaseTargets& targets, const release::ValidatedTarget& target,
                                    std::optional<stream::EventStream>& events) {
  if (std::holds_alternative<release::HumanStep>(target.kind)) {
    KORVEL_TRY_ASSIGN(auto latest, release::recorded_latest(targets.identity, target.name));
    if (latest) return ReleaseAnswer{probe::Released{*latest}};
    return ReleaseAnswer{probe::NoRelease{}};
  }
  if (!events) {
    KORVEL_TRY_ASSIGN(auto opened, stream::open_release_stream(targets.identity));
    events = std::move(opened);
  }
  return release::probe_target(targets, target.name, target.kind, *events);
}

void split_lines(std::string_view s, const std::function<void(std::string_view)>& each) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t lf = s.find('\n', pos);
    std::string_view line = s.substr(pos, lf == std::string_view::npos ? s.npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
}

}  // namespace

std::string colon_pair_display(const declaration::TargetIdentifier& id) { return fmt::format("{}:{}", id.registry, id.name); }

void print_release_targets(const ReleaseTargets& t) {
  write_line("identity: " + t.identity);
  write_line(fmt::format("adoption: {}", release::word(t.adoption)));
  write_line("default target: " + t.default_target.value_or("none"));
  std::string declaration;
  if (auto* d = std::get_if<release::Declared>(&t.declaration))
    declaration = fmt::format("declared: {} target(s) in {}", d->declared.target.size(), text::escaped_controls(d->document));
  else if (auto* u = std::get_if<release::Undeclared>(&t.declaration))
    declaration = fmt::format("undeclared: no {} in {}", declaration::kFileName, text::escaped_controls(u->looked_in));
  else
    declaration = "unreadable: " + std::get<release::Unreadable>(t.declaration).reason;
  write_line("declaration: " + declaration);
  if (t.targets.empty()) {
    write_line("targets: none");
    return;
  }
  write_line("targets:");
  for (const auto& target : t.targets) {
    auto s = t.sources.find(target.name);
    std::string_view source = s == t.sources.end() ? "unknown" : release::word(s->second);
    write_line(fmt::format("  {}\t{}\t{}\t{}", target.name, style_word(target), command_prose(target.kind), source));
  }
}

Result<ReleaseTargets> read_release_targets(const std::string& repo) {
  KORVEL_TRY_ASSIGN(auto registry, registry::load());
  return release::load_release_targets(registry, repo);
}

Result<ReleaseAnswer> latest_release(const std::string& repo, const std::optional<std::string>& target) {
  KORVEL_TRY_ASSIGN(auto targets, read_release_targets(repo));
  KORVEL_TRY_ASSIGN(const release::ValidatedTarget* chosen, release::choose_target(targets, target));
  std::optional<stream::EventStream> events;
  return answer_target(targets, *chosen, events);
}

struct DiscoveredRelease {
  ReleaseAnswer answer;
  std::string target;
  bool human_step = false;
};

Result<std::pair<ReleaseTargets, std::vector<DiscoveredRelease>>> discover_releases(const std::string& repo) {
  KORVEL_TRY_ASSIGN(auto targets, read_release_targets(repo));
  std::vector<DiscoveredRelease> found;
  std::optional<stream::EventStream> events;
  for (const auto& t : targets.targets) {
    KORVEL_TRY_ASSIGN(auto answer, answer_target(targets, t, events));
    found.push_back({std::move(answer), t.name, std::holds_alternative<release::HumanStep>(t.kind)});
  }
  return std::make_pair(std::move(targets), std::move(found));
}

HandlerResult release_targets(const cli::ReleaseTargetsArgs& args) {
  KORVEL_TRY_ASSIGN(auto targets, read_release_targets(args.repo));
  if (args.json) {
    records::JsonWriter w;
    auto status = release::targets_report_to_json(w, targets);
    if (!status) return json_result_error(status.error());
    KORVEL_TRY(print_json(std::move(w)));
    return ExitByte{0};
  }
  print_release_targets(targets);
  return ExitByte{0};
}

HandlerResult release_discover(const cli::ReleaseDiscoverArgs& args) {
  KORVEL_TRY_ASSIGN(auto found, discover_releases(args.repo));
  auto& [targets, answers] = found;
  if (args.json) {
    records::JsonWriter w;
    w.begin_object();
    w.key("releases");
    auto status = release::targets_report_to_json(w, targets);
    if (!status) return json_result_error(status.error());
    w.key("released");
    w.begin_array();
    for (const auto& a : answers) {
      w.begin_object();
      records::json_field_str(w, "target", a.target);
      records::json_field_str(w, "style", a.human_step ? "human-step" : "automated");
      w.key("answer");
      release::latest_answer_to_json(w, a.answer);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    KORVEL_TRY(print_json(std::move(w)));
    return ExitByte{0};
  }
  print_release_targets(targets);
  if (!answers.empty()) {
    write_line("released:");
    for (const auto& a : answers)
      write_line(fmt::format("  {}\t{}\t{}", a.target, a.human_step ? "human-step" : "automated", answer_prose(a.answer)));
  }
  return ExitByte{0};
}

HandlerResult release_latest(const cli::ReleaseLatestArgs& args) {
  KORVEL_TRY_ASSIGN(auto answer, latest_release(args.repo, args.target));
  if (args.json) {
    records::JsonWriter w;
    release::latest_answer_to_json(w, answer);
    write_json(std::move(w).take());
    return ExitByte{0};
  }
  write_line(answer_prose(answer));
  return ExitByte{0};
}

HandlerResult release_declaration(const cli::ReleaseDeclarationArgs& args) {
  const std::string path = args.path.string();
  KORVEL_TRY_ASSIGN(auto d, declaration::read_declaration(path));
  if (args.json) {
    records::JsonWriter w;
    auto status = declaration::declaration_to_json(w, d);
    if (!status) return json_result_error(status.error());
    KORVEL_TRY(print_json(std::move(w)));
    return ExitByte{0};
  }
  write_line(fmt::format("schema version: {}", d.schema_version));
  write_line("probe: " + (d.probe ? text::escaped_controls(*d.probe) : std::string("none")));
  write_line("targets:");
  for (const auto& t : d.target) {
    write_line(fmt::format("  {}\t{}\t{}", t.name, colon_pair_display(t.id), t.what));
    write_line("    published by: " + t.published_by);
    if (t.manifest) write_line("    manifest: " + text::escaped_controls(*t.manifest));
    if (!t.covers.empty()) {
      std::vector<std::string> ids;
      for (const auto& c : t.covers) ids.push_back(colon_pair_display(c));
      write_line("    covers: " + text::join(ids, ", "));
    }
    if (t.adoption_instructions) {
      write_line("    adoption instructions:");
      split_lines(*t.adoption_instructions, [](std::string_view line) { write_line("      " + std::string(line)); });
    }
  }
  if (!d.retired.empty()) {
    write_line("retired:");
    for (const auto& r : d.retired) write_line(fmt::format("  {}\t{}", colon_pair_display(r.id), r.why));
  }
  return ExitByte{0};
}

HandlerResult release_status(const cli::ReleaseStatusArgs& args, const HostFactory& hosts) {
  KORVEL_TRY_ASSIGN(auto status, release::release_status_of(args.reference, args.target, &hosts));
  if (args.json) {
    records::JsonWriter w;
    w.begin_object();
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, release::StatusReleased>) {
            records::json_field_str(w, "state", "released");
            records::json_field_str(w, "target", s.target);
            records::json_field_release_style(w, s.style);
            records::json_field_str(w, "version", s.version);
            records::json_field_str(w, "source", release::word(s.source));
          } else if constexpr (std::is_same_v<T, release::StatusNotReleased>) {
            records::json_field_str(w, "state", "not-released");
            w.key("at_landing");
            w.begin_object();
            if (s.at_landing) {
              records::json_field_str(w, "state", "at");
              records::json_field_str(w, "version", *s.at_landing);
            } else {
              records::json_field_str(w, "state", "no-release");
            }
            w.end_object();
            records::json_field_str(w, "now", s.now);
          } else if constexpr (std::is_same_v<T, release::StatusAwaiting>) {
            records::json_field_str(w, "state", "awaiting-human-step");
            records::json_field_str(w, "target", s.target);
            records::json_field_str(w, "action", s.action);
            records::json_field_str(w, "since", s.since);
          } else if constexpr (std::is_same_v<T, release::StatusNotAnswered>) {
            records::json_field_str(w, "state", "not-answered");
            records::json_field_str(w, "reason", s.reason);
          } else {
            records::json_field_str(w, "state", "not-landed");
          }
        },
        status);
    w.end_object();
    write_json(std::move(w).take());
    return ExitByte{0};
  }
  std::string text = std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, release::StatusReleased>)
          return fmt::format("released: {} {} ({}, {})", s.target, s.version, records::release_style_display(s.style),
                             release::word(s.source));
        else if constexpr (std::is_same_v<T, release::StatusNotReleased>)
          return fmt::format("not released: at landing {}, now {}", s.at_landing.value_or("no release at landing"),
                             s.now.empty() ? std::string("no release") : s.now);
        else if constexpr (std::is_same_v<T, release::StatusAwaiting>)
          return fmt::format("awaiting human step: {} since {}\n  action: {}", s.target, s.since, s.action);
        else if constexpr (std::is_same_v<T, release::StatusNotAnswered>)
          return "not answered: " + text::escaped_controls(s.reason);
        else
          return "not landed";
      },
      status);
  write_line(text);
  return ExitByte{0};
}

HandlerResult release_acknowledge(const cli::ReleaseAcknowledgeArgs& args) {
  KORVEL_TRY_ASSIGN(auto a, release::acknowledge_release(args.reference, args.target, args.version, args.supersede));
  note_done(fmt::format("the release record was stored all the same: {} {} for landing {} of {}", a.target, a.version,
                        a.landing_commit, a.identity));
  if (args.json) {
    records::JsonWriter w;
    w.begin_object();
    records::json_field_str(w, "identity", a.identity);
    records::json_field_str(w, "target", a.target);
    records::json_field_str(w, "landing_commit", a.landing_commit);
    records::json_field_str(w, "version", a.version);
    records::json_field_str(w, "recorded_at", a.recorded_at);
    records::json_field_str(w, "actor", a.actor);
    if (!a.superseded.empty()) {
      w.key("superseded");
      w.begin_array();
      for (const auto& s : a.superseded) {
        w.begin_object();
        records::json_field_str(w, "version", s.version);
        records::json_field_str(w, "recorded_at", s.recorded_at);
        records::json_field_str(w, "actor", s.actor);
        w.end_object();
      }
      w.end_array();
    }
    w.end_object();
    write_json(std::move(w).take());
    return ExitByte{0};
  }
  std::string text = fmt::format("acknowledged: {} {} for landing {}\n  identity: {}\n  recorded at: {} by {}", a.target,
                                 a.version, a.landing_commit, a.identity, a.recorded_at, a.actor);
  for (const auto& s : a.superseded)
    text += fmt::format("\n  superseded: {} recorded at {} by {}", s.version, s.recorded_at, s.actor);
  write_line(text);
  return ExitByte{0};
}

}  // namespace korvel::app
