#include "boundary/message.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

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

RawMessage raw_message(std::string_view object_bytes) {
  RawMessage out;
  std::size_t pos = 0;
  while (pos < object_bytes.size()) {
    const std::size_t nl = object_bytes.find('\n', pos);
    const std::string_view line = object_bytes.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.empty()) {
      out.bytes = object_bytes.substr(pos + 1);
      break;
    }
    // A continuation line starts with a space, so only a header of its own can name the encoding.
    if (!out.encoding && line.starts_with("encoding ")) out.encoding = line.substr(9);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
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
  std::string as_utf8 = utf8::lossy(message.bytes);
  if (!message.encoding) return {std::move(as_utf8)};
  std::optional<std::string> declared = decoded(message.bytes, *message.encoding);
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
