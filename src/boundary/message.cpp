#include "boundary/message.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "native_objects/handles.hpp"
#include "platform/charset.hpp"
#include "utf8/utf8.hpp"

namespace korvel::boundary {
namespace {

struct ConverterClose {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

}  // namespace

namespace {

// Fields whose values are the object's structure or its people: ids, the name of an encoding, an
// identity line. Every other field carries words a reader of the destination can be shown.
bool structural_field(std::string_view name, bool tag) {
  if (name == "encoding") return true;
  if (tag) return name == "object" || name == "type" || name == "tagger";
  return name == "tree" || name == "parent" || name == "author" || name == "committer";
}

bool base64_line(std::string_view line) {
  if (line.empty()) return false;
  for (char c : line)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  return true;
}

// `text` without the encoded lines of the signature blocks it holds: what an armour encodes is no
// text a reader is shown, and searched it would match words by chance. Its other lines (the
// markers, armour headers such as "Comment:", anything that is not base64) stay.
void append_without_signature_payload(std::string& out, std::string_view text) {
  bool inside = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view bare = line.substr(0, line.find_last_not_of("\r\n") + 1);
    if (line.find_first_not_of("\r\n") == std::string_view::npos) bare = {};
    pos = end;
    if (!inside && bare.starts_with("-----BEGIN ") && bare.ends_with("-----")) inside = true;
    else if (inside && bare.starts_with("-----END ")) inside = false;
    else if (inside && base64_line(bare)) continue;
    out += line;
  }
}

// The object's header fields, each with its continuation lines joined by "\n", and the offset at
// which its message starts (the size when it has none).
struct Field {
  std::string_view name;
  std::string value;
};

std::size_t read_fields(std::string_view object_bytes, std::vector<Field>& fields) {
  std::size_t pos = 0;
  while (pos < object_bytes.size()) {
    const std::size_t nl = object_bytes.find('\n', pos);
    const std::string_view line = object_bytes.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.empty()) return pos + 1;
    // A continuation line starts with a space and belongs to the field before it.
    if (line.front() == ' ') {
      if (!fields.empty()) fields.back().value.append("\n").append(line.substr(1));
    } else {
      const std::size_t space = line.find(' ');
      fields.push_back({line.substr(0, space), std::string(space == std::string_view::npos ? "" : line.substr(space + 1))});
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return object_bytes.size();
}

// The words of an object's fields beyond its structure. A field that holds a whole tag (a merge
// of a signed tag keeps the tag in "mergetag") gives its tag name and message the same way.
void append_field_words(std::string& out, const std::vector<Field>& fields, bool tag) {
  for (const Field& f : fields) {
    if (structural_field(f.name, tag)) continue;
    if (!tag && f.name == "mergetag") {
      std::vector<Field> inner;
      const std::size_t message = read_fields(f.value, inner);
      append_field_words(out, inner, true);
      out += '\n';
      append_without_signature_payload(out, std::string_view(f.value).substr(message));
    } else {
      out += '\n';
      out += f.name;
      out += ' ';
      append_without_signature_payload(out, f.value);
    }
  }
}

}  // namespace

RawMessage raw_message(std::string_view object_bytes) {
  RawMessage out;
  std::vector<Field> fields;
  const std::size_t message = read_fields(object_bytes, fields);
  out.bytes = object_bytes.substr(message);
  for (const Field& f : fields)
    if (f.name == "encoding") {
      out.encoding = f.value;
      break;
    }
  const bool tag = std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.name == "tagger" || f.name == "object"; });
  append_field_words(out.field_words, fields, tag);
  return out;
}

std::optional<std::string> decoded(std::string_view bytes, std::string_view encoding) {
  const std::string name(encoding);
  // An empty name would open the platform's default converter, which the header did not name.
  if (name.empty() || name.size() != std::strlen(name.c_str())) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(name.c_str(), &status));
  // git decodes through the C library's iconv, which knows names ICU does not (MS-ANSI, UHC, JOHAB, …).
  if (U_FAILURE(status) || !converter) return platform::iconv_to_utf8(bytes, name);
  if (std::strcmp(ucnv_getName(converter.get(), &status), "UTF-8") == 0) return utf8::lossy(bytes);
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  icu::UnicodeString text(bytes.data(), static_cast<std::int32_t>(bytes.size()), converter.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::vector<std::string> message_readings(std::string_view object_bytes) {
  const RawMessage message = raw_message(object_bytes);
  std::string joined;
  std::string_view bytes = message.bytes;
  if (!message.field_words.empty()) {
    joined.reserve(bytes.size() + message.field_words.size());
    joined.append(bytes).append(message.field_words);
    bytes = joined;
  }
  std::string as_utf8 = utf8::lossy(bytes);
  if (!message.encoding) return {std::move(as_utf8)};
  std::optional<std::string> declared = decoded(bytes, *message.encoding);
  if (!declared || *declared == as_utf8) return {std::move(as_utf8)};
  return {std::move(*declared), std::move(as_utf8)};
}

std::variant<std::vector<std::string>, int> read_message(git_odb* odb, const git_oid& id) {
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, odb, &id); rc != 0) return rc;
  native_objects::OdbObjectPtr object(raw);
  return message_readings(
      {static_cast<const char*>(git_odb_object_data(object.get())), git_odb_object_size(object.get())});
}

}  // namespace korvel::boundary
