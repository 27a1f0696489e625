#pragma once
// The value checks of the release configuration beside the target name: a release-target
// identifier "<registry>:<name>" and a target's adoption instructions (a template that must
// parse, never rendered). Each returns the value or the message of the first rule it breaks.

#include <string>
#include <string_view>

#include "declaration/target_name.hpp"

namespace korvel::declaration {

// An artifact as its registry knows it, held as the text before the first ":" and the rest.
struct TargetIdentifier {
  std::string registry;
  std::string name;
  // "<registry>:<name>", the text that was given.
  std::string text() const { return registry + ":" + name; }
  friend bool operator==(const TargetIdentifier&, const TargetIdentifier&) = default;
};

// At most 128 characters; the registry one or more of a-z, 0-9 and "-"; the name a name a
// registry serves (a plain name, or "@scope/name").
Checked<TargetIdentifier> validate_identifier(std::string text);

// A template text of 1 to 4000 bytes that parses; held exactly as written.
using AdoptionInstructions = std::string;

// The name the parse refusal gives the template engine, and the template's own name.
inline constexpr std::string_view kTemplateEngine = "Jinja";
inline constexpr std::string_view kTemplateName = "adoption_instructions";

Checked<AdoptionInstructions> validate_adoption_instructions(std::string text);

}  // namespace korvel::declaration
