#pragma once
// Event filters: which events pass a point in the journal (an append, or the events reader).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal_record.hpp"
#include "journal/kinds.hpp"
#include "records/yaml.hpp"

namespace korvel::journal::filter {

// The label selectors of one matcher, in declaration order.
struct MatchFields {
  std::optional<Significance> significance;
  std::optional<Phase> phase;
  std::optional<std::string> run_id;
  std::optional<std::string> node;
  std::optional<std::string> step;
  std::optional<std::string> member;
  std::optional<std::string> persona;
  friend bool operator==(const MatchFields&, const MatchFields&) = default;
};

struct Matcher {
  std::optional<std::string> source;
  std::optional<std::string> kind;  // a pattern: "*" matches any run of characters
  MatchFields fields;
  friend bool operator==(const Matcher&, const Matcher&) = default;
};

struct Filter {
  std::vector<Matcher> include;
  std::vector<Matcher> exclude;
  bool empty() const { return include.empty() && exclude.empty(); }
  friend bool operator==(const Filter&, const Filter&) = default;
};

// Whole-name match, case-sensitive, over Unicode characters.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The present selectors as an object, in the order significance, phase, run_id, node, step,
// member, persona; every value a string.
Value selectors_to_json(const MatchFields& fields);

// The set of labels selectors are tested against: "phase" (when there is one), then the labels.
Value label_view(std::optional<Phase> phase, const Labels& labels);

bool matcher_matches(const Matcher& m, std::string_view source, std::string_view kind, const Value& view);

bool admits(const Filter& f, std::string_view source, std::string_view kind, std::optional<Phase> phase,
            const Labels& labels);

// Reads a filter from one YAML (or JSON) document.
records::YamlResult<Filter> read_filter(std::string_view text);
// The readers of one matcher's members, collected into an object: `source` and `kind` are taken
// out of it, the rest must be selectors.
JsonResult<std::optional<std::string>> read_matcher_source(Value& members);
JsonResult<std::optional<std::string>> read_matcher_kind(Value& members);
JsonResult<MatchFields> read_match_fields(const Value& members);

// The matcher written back as compact JSON with only its present keys.
std::string matcher_to_json(const Matcher& m);

// The events command's checks, include first: every named field other than `source` must hold
// something other than white space, and every matcher must name at least one field.
Result<void> check_filter(const Filter& f);

// The --filter value: inline when it opens with "{" after white space, else the path of a file.
Result<Filter> load_filter_spec(std::string_view spec);

}  // namespace korvel::journal::filter
