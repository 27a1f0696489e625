#pragma once
// The vocabulary every boundary check shares: where a term was found, why a check could not
// decide, what it found, how long it took, and the public sentence of its verdict (which names
// no term, identity, path or line).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::boundary {

enum class Surface : std::uint8_t { Text, Path, Metadata, Content, Removal, CommitMessage, Branch, Title, Body };
enum class Unavailability : std::uint8_t { Registry, Rules, Unregistered, Declarations, Matcher, History };
enum class MatchMode : std::uint8_t { Substring, WholeWord, OwnerNameOnly };

inline constexpr Surface kSurfaces[] = {Surface::Text,    Surface::Path,          Surface::Metadata,
                                        Surface::Content, Surface::Removal,       Surface::CommitMessage,
                                        Surface::Branch,  Surface::Title,         Surface::Body};
inline constexpr Unavailability kUnavailabilities[] = {Unavailability::Registry,     Unavailability::Rules,
                                                       Unavailability::Unregistered, Unavailability::Declarations,
                                                       Unavailability::Matcher,      Unavailability::History};

enum class VerdictKind : std::uint8_t { Pass, Refuse, Unavailable };

struct BoundaryVerdict {
  VerdictKind kind = VerdictKind::Pass;
  std::uint8_t value = 0;  // the Surface of a refusal, the Unavailability of an undecided check

  static BoundaryVerdict pass() { return {}; }
  static BoundaryVerdict refuse(Surface s) { return {VerdictKind::Refuse, static_cast<std::uint8_t>(s)}; }
  static BoundaryVerdict unavailable(Unavailability u) {
    return {VerdictKind::Unavailable, static_cast<std::uint8_t>(u)};
  }
  Surface surface() const { return static_cast<Surface>(value); }
  Unavailability reason() const { return static_cast<Unavailability>(value); }
  friend bool operator==(const BoundaryVerdict&, const BoundaryVerdict&) = default;
};

struct TermFinding {
  Surface surface = Surface::Text;
  std::string at;
  std::string term;  // as declared, before normalising
  MatchMode mode = MatchMode::Substring;
  bool case_sensitive = false;
  std::string identity;
  // How content that is not text was read where the term was found (e.g. "Latin-1").
  std::optional<std::string> reading = std::nullopt;
  friend bool operator==(const TermFinding&, const TermFinding&) = default;
};

struct UnavailableEntry {
  Unavailability reason = Unavailability::Registry;
  std::string detail;
  std::optional<std::string> identity;
  // What brings the check back, said to the person at this host; not part of the evidence.
  std::optional<std::string> hint = std::nullopt;
  friend bool operator==(const UnavailableEntry&, const UnavailableEntry&) = default;
};

using BoundaryFinding = std::variant<TermFinding, UnavailableEntry>;
using Findings = std::vector<BoundaryFinding>;

struct BoundaryStats {
  std::uint64_t terms = 0, identities = 0, commits = 0, paths = 0, bytes = 0;
  std::chrono::nanoseconds derivation{0}, diff{0}, matcher_build{0}, matching{0}, total{0};
};

// Elapsed time on the monotonic clock since `start`.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start);

std::string surface_name(std::uint8_t value);
std::string_view surface_word(Surface s);
std::string_view surface_phrase(Surface s);
std::string_view reason_word(Unavailability u);
std::string_view reason_phrase(Unavailability u);
std::string_view mode_word(MatchMode m);
std::string_view verdict_word(VerdictKind k);
std::optional<Surface> surface_from_word(std::string_view word);

// The public sentence; none for a pass.
std::optional<std::string> verdict_message(const BoundaryVerdict& verdict);

}  // namespace korvel::boundary
