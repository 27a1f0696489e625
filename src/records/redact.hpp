#pragma once
// Keeps secrets out of what the journal writes to disk and what messages show: the values of environment variables whose
// names mark them as secret, and words shaped like GitHub or AWS credentials.

#include <string>
#include <string_view>
#include <vector>

#include "records/json.hpp"

namespace korvel::records::redact {

inline constexpr std::string_view kReplacement = "[redacted]";
inline constexpr std::size_t kMinSecretBytes = 8;

// Secret values in the order the environment scan met them; each at least 8 bytes, no two equal.
struct Redactor {
  std::vector<std::string> secrets;
};

// Scans the process environment now.
std::vector<std::string> secrets_from_env();
Redactor redactor_from_env();
// Appends the value when it is long enough and not already known.
void remember_secret(std::vector<std::string>& list, std::string value);
// True when an environment variable of this name holds a secret.
bool is_secret_name(std::string_view name);

// Known secrets first (every byte of every occurrence, longer secrets before shorter ones), then
// the credential-word rule over every whitespace-delimited piece.
std::string redact_text(const Redactor& redactor, std::string_view text);
// The credential-word rule on one piece of text.
std::string redact_word(std::string_view piece);
// Every string and object key inside the value, at any depth; numbers, booleans and null are kept.
// Keys of one object never merge: when a redacted key meets a name another key of the object
// holds, it becomes "{key}-2" (then "-3", ...), so two secret keys give "[redacted]" and
// "[redacted]-2" and both values stay.
records::Value redact_value(const Redactor& redactor, records::Value value);

}  // namespace korvel::records::redact
