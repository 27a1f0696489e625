#pragma once
// The boundary's answer about a caller's own input: a destination stated by the caller and
// lists of texts, paths and metadata, searched for the terms of a term scope.

#include <cstdint>
#include <string>
#include <vector>

#include "boundary/derive/terms.hpp"
#include "boundary/verdict.hpp"
#include "registry/document.hpp"

namespace korvel::boundary {

struct BoundaryInput {
  registry::Visibility destination = registry::Visibility::Unknown;
  std::vector<std::string> text, paths, metadata;
  TermScope scope;
};

namespace scope {

// The term finding of term `index` found on a surface at a place.
TermFinding term_finding(const DerivedTerms& terms, Surface surface, std::string at, std::uint64_t index);
// Only a public destination is searched; writes no evidence.
BoundaryVerdict check_input(const BoundaryInput& input, Findings& findings);

}  // namespace scope
}  // namespace korvel::boundary
