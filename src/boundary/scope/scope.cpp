#include "boundary/scope/scope.hpp"

#include <cstdlib>

#include "boundary/derive/derive.hpp"
#include "boundary/matcher/matcher.hpp"

namespace korvel::boundary::scope {

TermFinding term_finding(const DerivedTerms& terms, Surface surface, std::string at, std::uint64_t index) {
  if (index >= terms.terms.size() || index >= terms.term_identities.size()) std::abort();
  const DerivedTerm& t = terms.terms[index];
  return TermFinding{surface, std::move(at), t.term, t.mode, t.case_sensitive, terms.term_identities[index]};
}

BoundaryVerdict check_input(const BoundaryInput& input, Findings& findings) {
  if (input.destination != registry::Visibility::Public) return BoundaryVerdict::pass();
  Derivation d = derive::derive_terms(input.scope);
  if (auto* f = std::get_if<DerivationFailure>(&d)) {
    findings.push_back(as_entry(*f));
    return BoundaryVerdict::unavailable(f->reason);
  }
  const DerivedTerms& terms = std::get<DerivedTerms>(d);
  auto built = TermMatcher::build(terms);
  if (auto* u = std::get_if<UnavailableEntry>(&built)) {
    findings.push_back(*u);
    return BoundaryVerdict::unavailable(Unavailability::Matcher);
  }
  const TermMatcher& m = std::get<TermMatcher>(built);
  std::optional<Surface> first;
  auto search = [&](const std::vector<std::string>& list, Surface surface) {
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::uint64_t index : m.search(list[i])) {
        findings.push_back(term_finding(terms, surface, std::to_string(i), index));
        if (!first) first = surface;
      }
  };
  search(input.text, Surface::Text);
  search(input.paths, Surface::Path);
  search(input.metadata, Surface::Metadata);
  return first ? BoundaryVerdict::refuse(*first) : BoundaryVerdict::pass();
}

}  // namespace korvel::boundary::scope
