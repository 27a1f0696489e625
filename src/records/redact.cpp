#include "records/redact.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

extern char** environ;

namespace korvel::records::redact {

namespace {

constexpr std::array<std::string_view, 8> kMarkers{"TOKEN",      "SECRET", "PASSWORD", "PASSWD",
                                                   "CREDENTIAL", "APIKEY", "API_KEY",  "PRIVATE_KEY"};

bool is_set_aside_trailing(char c) { return c == '"' || c == '\'' || c == ')' || c == ',' || c == ';'; }

// Characters after which a credential may begin inside a word: assignments, URL user info and
// paths, and quotes.
bool is_inner_boundary(char c) { return c == '=' || c == ':' || c == '@' || c == '/' || c == '"' || c == '\''; }

bool has_credential_shape(std::string_view core) {
  if (core.size() < 4) return false;
  static constexpr std::array<std::string_view, 5> kGithub{"ghp_", "gho_", "ghu_", "ghs_", "ghr_"};
  for (auto p : kGithub)
    if (core.size() >= 12 && core.substr(0, 4) == p) return true;
  if (core.size() >= 19 && core.substr(0, 11) == "github_pat_") return true;
  if (core.size() >= 12 && core.substr(0, 4) == "AKIA") return true;
  return false;
}

// Byte length of the whitespace character ending at `end` (0 when the last character is not one).
std::size_t trailing_whitespace_len(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  // Walk back to the start of the last character (at most four bytes).
  std::size_t start = end - 1;
  std::size_t guard = 0;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && guard < 3) {
    --start;
    ++guard;
  }
  std::int32_t i = static_cast<std::int32_t>(start);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<std::int32_t>(end), c);
  if (c < 0 || static_cast<std::size_t>(i) != end) return 0;
  return u_isUWhiteSpace(c) ? end - start : 0;
}

// The credential-word rule applied to one core (no trailing whitespace or set-aside characters).
std::string redact_core(std::string_view core) {
  if (has_credential_shape(core)) return std::string(kReplacement);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t p = 1; p < core.size(); ++p) {
    if (!is_inner_boundary(core[p - 1])) continue;
    std::size_t e = p;
    while (e < core.size() && !is_inner_boundary(core[e])) ++e;
    if (e > p && has_credential_shape(core.substr(p, e - p))) {
      out.append(core.substr(copied, p - copied));
      out.append(kReplacement);
      copied = e;
      p = e;  // the loop's ++ moves past the boundary character at e
    }
  }
  if (copied == 0) return std::string(core);
  out.append(core.substr(copied));
  return out;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto m : kMarkers)
    if (upper.find(m) != std::string::npos) return true;
  return false;
}

void remember_secret(std::vector<std::string>& list, std::string value) {
  if (value.size() < kMinSecretBytes) return;
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(std::move(value));
}

std::vector<std::string> secrets_from_env() {
  std::vector<std::string> list;
  if (environ == nullptr) return list;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (is_secret_name(entry.substr(0, eq))) remember_secret(list, std::string(entry.substr(eq + 1)));
  }
  return list;
}

Redactor redactor_from_env() { return Redactor{secrets_from_env()}; }

namespace {

// Two keys that redact to one text would leave a reader only the later value. Keys redaction
// left alone keep their names; a redacted key that meets a name already held takes the first
// free one of "{key}-2", "{key}-3", ... in member order.
void keep_redacted_keys_apart(records::Object& members, const std::vector<bool>& renamed) {
  std::set<std::string> taken;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!renamed[i]) taken.insert(members[i].key);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!renamed[i] || taken.insert(members[i].key).second) continue;
    for (std::size_t n = 2;; ++n) {
      std::string candidate = members[i].key + "-" + std::to_string(n);
      if (taken.insert(candidate).second) {
        members[i].key = std::move(candidate);
        break;
      }
    }
  }
}

}  // namespace

std::string redact_word(std::string_view piece) {
  std::size_t end = piece.size();
  while (std::size_t n = trailing_whitespace_len(piece, end)) end -= n;
  if (end == 0) return std::string(piece);
  std::size_t core_end = end;
  while (core_end > 0 && is_set_aside_trailing(piece[core_end - 1])) --core_end;
  if (core_end == 0) return std::string(piece);
  std::string out = redact_core(piece.substr(0, core_end));
  out.append(piece.substr(core_end));
  return out;
}

std::string redact_text(const Redactor& redactor, std::string_view text) {
  std::string known;
  std::string_view current = text;
  if (!redactor.secrets.empty() && !text.empty()) {
    // Every byte covered by any occurrence of any secret is replaced; occurrences that overlap
    // (a secret inside or straddling another) become one replacement, so no tail stays in clear.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& s : redactor.secrets) {
      if (s.empty()) continue;
      for (auto at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1))
        spans.emplace_back(at, at + s.size());
    }
    if (!spans.empty()) {
      std::sort(spans.begin(), spans.end());
      std::size_t copied = 0;
      std::size_t i = 0;
      while (i < spans.size()) {
        auto [start, stop] = spans[i];
        ++i;
        while (i < spans.size() && spans[i].first < stop) stop = std::max(stop, spans[i++].second);
        known.append(text.substr(copied, start - copied));
        known.append(kReplacement);
        copied = stop;
      }
      known.append(text.substr(copied));
      current = known;
    }
  }
  // Cut into pieces, each ending just after one whitespace character.
  std::string out;
  out.reserve(current.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(current.data());
  const auto len = static_cast<std::int32_t>(current.size());
  std::int32_t piece_start = 0;
  std::int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      out += redact_word(current.substr(piece_start, i - piece_start));
      piece_start = i;
    }
  }
  if (piece_start < len) out += redact_word(current.substr(piece_start));
  return out;
}

records::Value redact_value(const Redactor& redactor, records::Value value) {
  if (value.is_string()) {
    value.as_string() = redact_text(redactor, value.as_string());
  } else if (value.is_array()) {
    for (auto& item : value.as_array()) item = redact_value(redactor, std::move(item));
  } else if (value.is_object()) {
    auto& members = value.as_object();
    std::vector<bool> renamed(members.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // A key can carry a secret as well as a value can (a map built from outside data).
      std::string key = redact_text(redactor, members[i].key);
      if (key != members[i].key) renamed[i] = any = true;
      members[i].key = std::move(key);
      members[i].value = redact_value(redactor, std::move(members[i].value));
    }
    if (any) keep_redacted_keys_apart(members, renamed);
  }
  return value;
}

}  // namespace korvel::records::redact
