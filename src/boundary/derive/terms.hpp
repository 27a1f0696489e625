#pragma once
// What term derivation gives: the private terms of a term scope, each with its case rule,
// match mode and the identity it came from; or why no terms could be derived.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "boundary/verdict.hpp"

namespace korvel::boundary {

// Which private repositories a check takes its terms from: every registered private one
// (unset), or the repositories named (an empty list derives nothing).
struct TermScope {
  std::optional<std::vector<std::string>> named;
  static TermScope all_private() { return {}; }
  static TermScope of(std::vector<std::string> texts) { return {std::move(texts)}; }
  friend bool operator==(const TermScope&, const TermScope&) = default;
};

struct DerivedTerm {
  std::string term;
  bool case_sensitive = false;
  MatchMode mode = MatchMode::Substring;
  friend bool operator==(const DerivedTerm&, const DerivedTerm&) = default;
};

struct DerivedTerms {
  std::vector<DerivedTerm> terms;
  std::vector<std::string> term_identities;  // one per term
  std::uint64_t identity_count = 0;
};

struct DerivationFailure {
  Unavailability reason = Unavailability::Registry;
  std::string detail;
  std::optional<std::string> identity;
  // What brings the check back, for the person at this host (never the identity or a term).
  std::optional<std::string> hint = std::nullopt;
  friend bool operator==(const DerivationFailure&, const DerivationFailure&) = default;
};

using Derivation = std::variant<DerivedTerms, DerivationFailure>;

inline UnavailableEntry as_entry(const DerivationFailure& f) { return {f.reason, f.detail, f.identity, f.hint}; }

}  // namespace korvel::boundary
