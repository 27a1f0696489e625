#pragma once
// The JSON answers of the release verbs: what is released of one target, and the targets
// report of a repository identity (its adoption, default target, targets, where each came from
// and what became of its own declaration). Compact JSON; a path that is not UTF-8 fails the
// whole answer.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "declaration/declaration.hpp"
#include "probe/answer.hpp"
#include "records/json.hpp"
#include "release/releases_file.hpp"

namespace korvel::release {

// A probe's answer, as the release verbs report it.
using probe::NoRelease;
using probe::NotAnswered;
using probe::ReleaseAnswer;
using probe::Released;

struct Undeclared {
  std::string looked_in;
};
struct Declared {
  std::string document;
  declaration::Declaration declared;
};
struct Unreadable {
  std::string reason;
};
using DeclarationState = std::variant<Undeclared, Declared, Unreadable>;

struct ReleaseTargets {
  std::string identity;
  Adoption adoption = Adoption::Fast;
  std::optional<TargetName> default_target;
  std::vector<ValidatedTarget> targets;
  DeclarationState declaration;
  std::map<TargetName, TargetSource> sources;  // ascending byte order of the names
  // Where script probes run: the publication checkout at its base, or why there is none.
  std::variant<std::filesystem::path, std::string> script_checkout = std::string();
};

void latest_answer_to_json(records::JsonWriter& writer, const ReleaseAnswer& answer);
records::JsonStatus targets_report_to_json(records::JsonWriter& writer, const ReleaseTargets& report);

}  // namespace korvel::release
