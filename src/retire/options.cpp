#include "retire/options.hpp"

#include <array>

namespace korvel::retire {

namespace {

constexpr std::array<std::string_view, 5> kOutcomeWords{"retired", "would-retire", "already-retired", "kept",
                                                        "incomplete"};
constexpr std::array<std::string_view, 2> kDerivationWords{"derived", "reused"};

}  // namespace

std::string_view outcome_word(RetirementOutcome outcome) { return kOutcomeWords[static_cast<std::size_t>(outcome)]; }

std::string_view derivation_word(VerdictDerivation derivation) {
  return kDerivationWords[static_cast<std::size_t>(derivation)];
}

}  // namespace korvel::retire
