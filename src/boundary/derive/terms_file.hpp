#pragma once
// private-terms.toml: the terms a private repository declares for itself and the exceptions
// that say how a derived or declared term is treated. Read at exactly schema version 1.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::boundary::derive {

enum class TermAction : std::uint8_t { Drop, WholeWord, CaseSensitive, OwnerNameOnly };

struct TermException {
  std::string term;  // as written
  TermAction action = TermAction::Drop;
  friend bool operator==(const TermException&, const TermException&) = default;
};

struct TermsFile {
  std::uint32_t schema_version = 0;
  std::vector<std::string> terms;
  std::vector<TermException> exceptions;
  friend bool operator==(const TermsFile&, const TermsFile&) = default;
};

// The file, or the message that refuses it.
std::variant<TermsFile, std::string> parse_terms_file(std::string_view text);

}  // namespace korvel::boundary::derive
