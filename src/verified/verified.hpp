#pragma once
// Verified-publication records: what verified a change-request publication (the tip pushed, the
// base it was verified against, a fingerprint of the verifying inputs and the change request now
// carrying it), kept under the home directory's "verified" directory, one file per identity and
// branch. The record is a cache of a verification, never a source of truth: writing it only
// warns on failure, and a record that cannot be trusted is reported, not used.
//
// Some callers know two services by other names: remove_record is forget_record, and
// verification_inputs is inputs_digest.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "records/bind.hpp"
#include "trailers/trailers.hpp"

namespace korvel::verified {

// The record, eight texts in this order.
struct Boundary {
  std::string identity;
  std::string branch;
  std::string tip;
  std::string base;
  std::string base_commit;
  std::string inputs;
  std::string change;
  std::string change_url;
  friend bool operator==(const Boundary&, const Boundary&) = default;
};

// {home}/verified/{sha256 of "{identity}\n{branch}"}.json; fails only without a home directory.
Result<std::filesystem::path> record_path(std::string_view identity, std::string_view branch);
// Deletes the record of the pair; every failure is ignored.
void forget_record(std::string_view identity, std::string_view branch);

// The SHA-256 (64 lower-case hexadecimal digits) of what verifies a publication besides its
// commits: this program's version, the merge-path gate environment for the base, the trailer
// vocabulary, and the hooks: none, an in-tree (relative) hooks path, or an absolute hooks
// directory with the digest of every file in it.
Result<std::string> inputs_digest(const std::optional<std::filesystem::path>& hooks_path, std::string_view base,
                                  const trailers::TrailerKeys& keys);

// The first malformed field: "tip", "base", "base_commit" or "inputs"; none when well formed.
std::optional<std::string> malformed_field(const Boundary& record);

// What the writer reads of a publication.
struct VerifiedPublication {
  std::string identity;
  std::string branch;
  std::string base;                     // the base branch name, without a remote prefix
  std::filesystem::path work_checkout;  // where the base is resolved
  std::filesystem::path worktree;       // whose hooks path is in force
  trailers::TrailerKeys trailer_keys;
};

// Writes the record of a publication that pushed `tip` and opened or found the change request
// numbered `change` at `change_url`. Never fails: trouble is a warning on standard error, and a
// base that resolves to no commit writes nothing silently.
void record_verified_publication(const VerifiedPublication& publication, std::string_view tip,
                                 std::string_view change, std::string_view change_url);

// The record's JSON as it is stored (pretty, with a final line feed).
Result<std::string> record_text(const Boundary& record);

struct NoRecord {
  friend bool operator==(const NoRecord&, const NoRecord&) = default;
};
struct Unreadable {
  std::string reason;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
using ReadRecord = std::variant<NoRecord, Boundary, Unreadable>;

// The record of the pair: none when no file exists, the record when it passes every rule, else
// the reason it cannot be trusted. Never fails.
ReadRecord read_record(std::string_view identity, std::string_view branch);

}  // namespace korvel::verified

template <>
struct korvel::records::JsonCodec<korvel::verified::Boundary>
    : korvel::records::RecordCodec<korvel::verified::Boundary> {
  static constexpr std::string_view type_name = "Boundary";
  static constexpr bool deny_unknown = false;
  static const auto& fields() {
    using korvel::verified::Boundary;
    static const auto f = records::fields(
        records::field("identity", &Boundary::identity), records::field("branch", &Boundary::branch),
        records::field("tip", &Boundary::tip), records::field("base", &Boundary::base),
        records::field("base_commit", &Boundary::base_commit), records::field("inputs", &Boundary::inputs),
        records::field("change", &Boundary::change), records::field("change_url", &Boundary::change_url));
    return f;
  }
};
