#pragma once
// A read-only history question recognised from git's argument words, and the small word parsers
// the recogniser uses. Recognition itself lives in the git layer.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::native_objects {

// A raw 20-byte SHA-1 object id.
struct Oid {
  std::array<unsigned char, 20> bytes{};
  std::string hex() const;  // 40 lower-case hexadecimal digits
  // Compared as a whole, which the compiler does without a call.
  friend bool operator==(const Oid& x, const Oid& y) { return std::memcmp(x.bytes.data(), y.bytes.data(), 20) == 0; }
  friend auto operator<=>(const Oid&, const Oid&) = default;
};
// An id's first bytes are already uniformly spread.
struct OidHash {
  std::size_t operator()(const Oid& o) const noexcept {
    std::size_t h;
    std::memcpy(&h, o.bytes.data(), sizeof h);
    return h;
  }
};

enum class PeelKind : std::uint8_t { Tree, Commit, FirstParent };
struct PeeledSpec {
  Oid id;
  PeelKind kind;
  friend bool operator==(const PeeledSpec&, const PeeledSpec&) = default;
};

enum class QuestionKind : std::uint8_t {
  MergeBase,
  IsAncestor,
  CountExcluding,
  RangeIds,
  RangeMessages,
  FirstParentTrees,
  CommitTime,
  CommitMessage,
  PeeledIds,
  ObjectExists,
  CommitExists,
  ChangedPaths,
  TreesDiffer,
};

// Which fields a kind uses: A and B (MergeBase, IsAncestor, RangeIds, RangeMessages,
// ChangedPaths, TreesDiffer), A and hidden (CountExcluding), x (FirstParentTrees, CommitTime,
// CommitMessage, ObjectExists, CommitExists), specs (PeeledIds), paths (ChangedPaths, TreesDiffer).
struct NativeQuestion {
  QuestionKind kind{};
  Oid a, b, x;
  std::vector<Oid> hidden;
  std::vector<PeeledSpec> specs;
  std::vector<std::string> paths;
  friend bool operator==(const NativeQuestion&, const NativeQuestion&) = default;
};

// Exactly 40 hexadecimal digits (either case).
std::optional<Oid> parse_oid(std::string_view word);
// X^1^{commit}, X^{commit}, X^{tree}.
std::optional<PeeledSpec> parse_peeled(std::string_view word);
// A..B with both sides full 40-digit ids.
std::optional<std::pair<Oid, Oid>> parse_range(std::string_view word);
// One ":(literal)<path>" word: the path, when it is plain (ASCII, no control bytes, no empty,
// "." or ".." component, no leading or trailing slash).
std::optional<std::string> pathspec_literal(std::string_view word);
// Every word by pathspec_literal; nothing when any is refused; an empty list gives an empty list.
std::optional<std::vector<std::string>> literal_pathspecs(const std::vector<std::string>& words);

// 40 or 64 hexadecimal digits, either case: the general full object id test.
bool is_full_object_id(std::string_view text);

}  // namespace korvel::native_objects

namespace korvel::native_objects {
// The question a git argument list asks, when it is one of the fixed read-only shapes the
// native answerer knows word for word; none otherwise. Pure: reads nothing. The git layer's
// recogniser can be exactly this.
std::optional<NativeQuestion> recognize_question(const std::vector<std::string>& args);
}  // namespace korvel::native_objects
