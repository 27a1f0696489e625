// `boundary check` and `boundary inspect`: a caller's own output put to the public/private
// boundary, and the visibility of a repository.

#include <cstdio>
#include <set>
#include <string>

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "boundary/boundary_check.hpp"
#include "host/github_host.hpp"
#include "boundary/schema.hpp"
#include "boundary/scope/scope.hpp"
#include "records/json.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "registry/visibility.hpp"
#include "text/escape.hpp"

namespace korvel::app {
namespace {

std::string_view visibility_word(cli::Visibility v) {
  switch (v) {
    case cli::Visibility::Public: return "public";
    case cli::Visibility::Private: return "private";
    case cli::Visibility::Unknown: return "unknown";
  }
  return "unknown";
}

records::JsonResult<registry::Visibility> read_visibility(const records::Value& v) {
  if (v.is_string()) {
    if (v.as_string() == "public") return registry::Visibility::Public;
    if (v.as_string() == "private") return registry::Visibility::Private;
    if (v.as_string() == "unknown") return registry::Visibility::Unknown;
    return records::unknown_variant(v.as_string(), {"public", "private", "unknown"});
  }
  return records::invalid_type(records::describe_found(v), "a visibility");
}

// The texts are moved out of the document: a caller's input can be large.
records::JsonResult<std::vector<std::string>> read_strings(records::Value& v) {
  if (!v.is_array()) return records::invalid_type(records::describe_found(v), "a sequence");
  std::vector<std::string> out;
  for (records::Value& e : v.as_array()) {
    if (!e.is_string()) return records::invalid_type(records::describe_found(e), "a string");
    out.push_back(std::move(e.as_string()));
  }
  return out;
}

// A boundary input object; the array form is not read, so every input is compared with
// --destination.
records::JsonResult<boundary::BoundaryInput> read_boundary_input(records::Value& doc) {
  if (!doc.is_object()) return records::invalid_type(records::describe_found(doc), "struct BoundaryInput");
  boundary::BoundaryInput input;
  bool destination = false;
  std::set<std::string_view> seen;
  for (records::Member& m : doc.as_object()) {
    // A repeated member would otherwise let the last one hide what the first one carries.
    if (!seen.insert(m.key).second) return records::duplicate_field(m.key);
    if (m.key == "destination") {
      auto v = read_visibility(m.value);
      if (!v) return std::move(v).error();
      input.destination = *v;
      destination = true;
    } else if (m.key == "text" || m.key == "paths" || m.key == "metadata") {
      auto list = read_strings(m.value);
      if (!list) return std::move(list).error();
      (m.key == "text" ? input.text : m.key == "paths" ? input.paths : input.metadata) = std::move(*list);
    } else if (m.key == "scope") {
      if (m.value.is_null()) continue;
      auto list = read_strings(m.value);
      if (!list) return std::move(list).error();
      input.scope = boundary::TermScope::of(std::move(*list));
    } else {
      return records::unknown_field(m.key, {"destination", "text", "paths", "metadata", "scope"});
    }
  }
  if (!destination) return records::missing_field("destination");
  return input;
}

}  // namespace

HandlerResult boundary_check(const cli::BoundaryCheckArgs& args) {
  KORVEL_TRY_ASSIGN(records::Value doc, read_json_input(args.input));
  std::string wanted(visibility_word(args.destination));
  if (doc.is_object()) {
    if (const records::Value* given = doc.find("destination")) {
      if (!(*given == records::Value(wanted)))
        return Error::InvalidInput("the input's destination is not the one --destination names");
    } else {
      doc.set("destination", records::Value(wanted));
    }
  }
  auto input = read_boundary_input(doc);
  if (!input) return Error::InvalidInput("the check input is not one this build reads: " + input.error().display());
  boundary::Findings findings;
  boundary::BoundaryVerdict verdict = boundary::scope::check_input(*input, findings);
  std::string answer = "{\"verdict\":\"" + std::string(boundary::verdict_word(verdict.kind)) + "\"";
  if (verdict.kind == boundary::VerdictKind::Refuse)
    answer += ",\"surface\":\"" + std::string(boundary::surface_word(verdict.surface())) + "\"";
  if (verdict.kind == boundary::VerdictKind::Unavailable)
    answer += ",\"reason\":\"" + std::string(boundary::reason_word(verdict.reason())) + "\"";
  write_out(stdout, answer + "}\n");
  if (auto sentence = boundary::verdict_message(verdict)) write_out(stderr, "korvel: " + *sentence + "\n");
  return static_cast<ExitByte>(verdict.kind);
}

HandlerResult boundary_inspect(const cli::Path& input, const HostFactory& hosts) {
  KORVEL_TRY_ASSIGN(records::Value doc, read_json_input(input));
  std::optional<std::string> repository;
  std::string reason;
  if (!doc.is_object()) reason = records::invalid_type(records::describe_found(doc), "struct InspectRequest").display();
  else
    for (const records::Member& m : doc.as_object()) {
      if (repository && m.key == "repository") {
        reason = records::duplicate_field(m.key).display();
        break;
      }
      if (m.key != "repository") {
        reason = records::unknown_field(m.key, {"repository"}).display();
        break;
      }
      if (!m.value.is_string()) {
        reason = records::invalid_type(records::describe_found(m.value), "a string").display();
        break;
      }
      repository = m.value.as_string();
    }
  if (reason.empty() && !repository) reason = records::missing_field("repository").display();
  if (!reason.empty()) return Error::InvalidInput("the inspect input is not one this build reads: " + reason);
  // Which repositories this host has registered is not told; what went wrong with one it has is.
  const Error hidden = Error::InvalidInput(
      "the repository could not be inspected: it is not one this host has registered, or its visibility could not "
      "be recorded");
  auto reg = registry::load();
  if (!reg) return Error::InvalidInput("the repository could not be inspected: " + reg.error().fmt());
  auto resolved = registry::resolve_repository(*reg, *repository);
  if (!resolved) return hidden;
  const registry::IdentityKey key = registry::identity_key_of(*resolved);
  auto answer = registry::repository_visibility(host::visibility_opener(hosts), key,
                                                boundary::rules_declared_visibility());
  if (!answer)
    return Error::InvalidInput(fmt::format("the visibility of {} could not be inspected: {}", key.key,
                                           answer.error().fmt()));
  if (answer->host_failure)
    write_out(stderr, fmt::format("korvel: warning: the host could not say whether {} is public, so its visibility "
                                  "is unknown (a publication to it is checked as public): {}\n",
                                  key.key, text::escaped_terminal_controls(*answer->host_failure)));
  write_out(stdout, "{\"visibility\":" + registry::visibility_text(answer->visibility) + "}\n");
  return ExitByte{0};
}

}  // namespace korvel::app

namespace korvel::app {

HandlerResult boundary_schema() {
  write_out(stdout, records::to_pretty(boundary::schema_document()) + "\n");
  return ExitByte{0};
}

}  // namespace korvel::app
