#pragma once
// What the review and standings reads need from gh, taken as a parameter so that any runner
// (the real one, or a test's) can carry them, and the small JSON helpers they share.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "records/json.hpp"

namespace korvel::host::review::github {

using records::Value;

// Runs gh with these argument words, requires exit code 0 and reads its standard output as one
// JSON value. A failed run gives the runner's "gh {words} failed: {failure text}", with the cause
// the runner read from gh's answer.
using GhJson = std::function<Result<Value>(const std::vector<std::string>& words)>;

// One `gh api graphql` request. The document travels in a scratch file ("-F",
// "query=@{file}"), never as an argument: a batch of pull requests makes a document larger
// than one argument may be. The variable words follow. The scratch file is gone when this
// returns, on every path.
Result<Value> run_graphql(const GhJson& gh, std::string_view document, const std::vector<std::string>& variable_words);

struct Slug {
  std::string owner;
  std::string name;
};
// Splits "owner/name" at its first "/"; without one, "{slug, quoted} does not name one repository".
Result<Slug> split_slug(std::string_view slug);

// The value at a path of object members, or nullptr when a step is missing or not an object.
const Value* at(const Value& v, std::initializer_list<std::string_view> path);
// The text at a path, or nullptr when it is missing or not text.
const std::string* text_at(const Value& v, std::initializer_list<std::string_view> path);

// ASCII letters only change case; GitHub's enumerations are ASCII, other text passes unchanged.
std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);

// Adds to a count that stops at 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b);
// A JSON number as GitHub's cost: an integer of zero or more (above 4294967295 counts as
// 4294967295); absent for anything else.
std::optional<std::uint32_t> cost_of(const Value* v);

}  // namespace korvel::host::review::github
