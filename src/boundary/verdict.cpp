#include "boundary/verdict.hpp"

namespace korvel::boundary {
namespace {

struct SurfaceText {
  std::string_view word, phrase;
};
constexpr SurfaceText kSurfaceTexts[] = {
    {"text", "its text"},
    {"path", "a path"},
    {"metadata", "its metadata"},
    {"content", "an added line"},
    {"removal", "a removal its public destination does not already carry"},
    {"commit-message", "a commit message"},
    {"branch", "its branch name"},
    {"title", "its title"},
    {"body", "its body"},
};
constexpr SurfaceText kReasonTexts[] = {
    {"registry", "the registry could not be read"},
    {"rules", "the rules file could not be read"},
    {"unregistered", "a repository in its term scope is not registered"},
    {"declarations", "a private repository's committed manifests or term declaration could not be read"},
    {"matcher", "the terms could not be compiled"},
    {"history", "what is being published could not be read"},
};

}  // namespace

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return d.count() < 0 ? std::chrono::nanoseconds{0} : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

std::string surface_name(std::uint8_t value) {
  if (value < 1 || value > 8) return "text";
  return std::string(kSurfaceTexts[value].word);
}
std::string_view surface_word(Surface s) { return kSurfaceTexts[static_cast<int>(s)].word; }
std::string_view surface_phrase(Surface s) { return kSurfaceTexts[static_cast<int>(s)].phrase; }
std::string_view reason_word(Unavailability u) { return kReasonTexts[static_cast<int>(u)].word; }
std::string_view reason_phrase(Unavailability u) { return kReasonTexts[static_cast<int>(u)].phrase; }

std::string_view mode_word(MatchMode m) {
  switch (m) {
    case MatchMode::Substring: return "substring";
    case MatchMode::WholeWord: return "whole-word";
    case MatchMode::OwnerNameOnly: return "owner-name-only";
  }
  return "substring";
}

std::string_view verdict_word(VerdictKind k) {
  switch (k) {
    case VerdictKind::Pass: return "pass";
    case VerdictKind::Refuse: return "refuse";
    case VerdictKind::Unavailable: return "unavailable";
  }
  return "pass";
}

std::optional<Surface> surface_from_word(std::string_view word) {
  for (Surface s : kSurfaces)
    if (surface_word(s) == word) return s;
  return std::nullopt;
}

std::optional<std::string> verdict_message(const BoundaryVerdict& v) {
  switch (v.kind) {
    case VerdictKind::Pass: return std::nullopt;
    case VerdictKind::Refuse:
      return "public output carries a term of a private repository in " +
             std::string(surface_phrase(v.value < 9 ? v.surface() : Surface::Text));
    case VerdictKind::Unavailable:
      return "the public boundary check is unavailable: " +
             std::string(reason_phrase(v.value < 6 ? v.reason() : Unavailability::History));
  }
  return std::nullopt;
}

}  // namespace korvel::boundary
