#pragma once
// The one reader of every file the program takes from a checkout or from its home, and of the
// files and streams a user names: a regular file only (a FIFO would block, a device would never
// end), at most as large as its kind allows, and for a repository's own file one that really
// lies inside the checkout. Nothing blocks: a FIFO is never opened for reading.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace korvel::platform {

// What is read, for the limit and the refusal's words.
struct FileKind {
  std::string_view what;  // "a session record", as in "the most a session record may hold"
  std::uint64_t limit;    // bytes
};

// The limits, one per kind (README "Limits" lists them; keep the two together).
namespace file_kinds {
inline constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;
// Files a repository carries.
inline constexpr FileKind kRepositoryConfig{"a repository's korvel.toml", 1 * kMiB};
inline constexpr FileKind kReleaseDeclaration{"a release declaration", 1 * kMiB};
// Configuration under the home directory.
inline constexpr FileKind kRegistry{"the registry", 256 * kMiB};
inline constexpr FileKind kRulesFile{"a rules file", 256 * kMiB};
inline constexpr FileKind kHostConfig{"workspaces.yml", 16 * kMiB};
inline constexpr FileKind kReleasesFile{"releases.yml", 16 * kMiB};
inline constexpr FileKind kBranchesFile{"branches.yml", 1 * kMiB};
// Records the program keeps under the home directory.
inline constexpr FileKind kStateRecord{"a state record", 16 * kMiB};
inline constexpr FileKind kReleaseRecord{"a release record", 64 * kMiB};
inline constexpr FileKind kLockOwner{"a lock file", 64 * kKiB};
inline constexpr FileKind kHook{"a hook", 256 * kMiB};
inline constexpr FileKind kJournal{"an event stream", 1 * kGiB};
inline constexpr FileKind kArtifact{"an artifact", 1 * kGiB};
// Files and streams named on the command line.
inline constexpr FileKind kBoundaryInput{"a boundary input", 256 * kMiB};
inline constexpr FileKind kBody{"a change request's body", 16 * kMiB};
inline constexpr FileKind kEventFilter{"an event filter", 1 * kMiB};
}  // namespace file_kinds

struct FileRead {
  enum class Refusal : std::uint8_t {
    None,
    System,         // the operating system refused; `error` says why (EISDIR for a directory)
    NotRegular,     // a FIFO, a device or a socket
    TooLarge,       // more than the kind's limit
    OutOfCheckout,  // a repository's file whose real path lies outside its checkout
  };
  Refusal refusal = Refusal::None;
  int error = 0;
  std::string text;
  std::string_view what;   // of the kind read
  std::uint64_t limit = 0;
  std::string_view type;   // of a NotRegular file: "a FIFO", "a character device", ...

  bool ok() const { return refusal == Refusal::None; }
  // Nothing is there.
  bool absent() const { return refusal == Refusal::System && error == ENOENT; }
  // Something is there, but not a file of this kind: a directory, a FIFO, a device, a socket, a
  // file too large or one out of its checkout. Readers that take an unreadable file for an absent
  // one still refuse these, so that nothing is taken for nothing.
  bool wrong_kind() const {
    return refusal == Refusal::NotRegular || refusal == Refusal::TooLarge || refusal == Refusal::OutOfCheckout ||
           (refusal == Refusal::System && error == EISDIR);
  }
  // Why it was not read, as the words after "cannot read {path}: ".
  std::string reason() const;
};

// The whole file at `file`, following links.
FileRead read_file(const std::filesystem::path& file, const FileKind& kind);
// The whole file at `file`, which a repository carries: refused unread when its real path lies
// outside the real path of `checkout`.
FileRead read_checkout_file(const std::filesystem::path& file, const std::filesystem::path& checkout,
                            const FileKind& kind);
// Opens `file` for reading as read_file would read it, for a reader that reads it in its own
// way (a journal from a position): on success `opened` holds the descriptor and `size` the
// file's length, and the result holds no text.
FileRead open_file(const std::filesystem::path& file, const FileKind& kind, Fd& opened, std::uint64_t& size);
// The refusal of `bytes` read of a file of `kind`, once they run past its limit.
FileRead too_large(const FileKind& kind);
// Everything an open descriptor gives until its end (standard input), at most the kind's limit.
FileRead read_descriptor(int fd, const FileKind& kind);

// "16 MiB", "1 GiB", "64 KiB", else the bytes.
std::string size_text(std::uint64_t bytes);

}  // namespace korvel::platform
