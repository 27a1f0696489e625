#include "platform/charset.hpp"

#include <iconv.h>

#include <cerrno>

namespace korvel::platform {
namespace {

class Converter {
 public:
  explicit Converter(iconv_t handle) : handle_(handle) {}
  ~Converter() {
    if (valid()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

namespace {

std::optional<std::string> converted(std::string_view bytes, const std::string& charset, bool exactly) {
  // An empty name is the locale's own set, which nothing named.
  if (charset.empty() || charset.find('\0') != std::string::npos) return std::nullopt;
  Converter converter(iconv_open("UTF-8", charset.c_str()));
  if (!converter.valid()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char buffer[16384];
  // iconv(3) takes a non-const input pointer but does not write through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* target = buffer;
    std::size_t target_left = sizeof buffer;
    const std::size_t rc = iconv(converter.get(), &in, &in_left, &target, &target_left);
    const int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(buffer, static_cast<std::size_t>(target - buffer));
    if (error == 0 || error == E2BIG) continue;
    if ((error != EILSEQ && error != EINVAL) || exactly) return std::nullopt;
    // An invalid or cut-off sequence: one replacement for its first byte, and on from the next.
    out.append(kReplacement);
    ++in;
    --in_left;
    iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // A stateful set's shift back to its initial state.
  char* target = buffer;
  std::size_t target_left = sizeof buffer;
  iconv(converter.get(), nullptr, nullptr, &target, &target_left);
  out.append(buffer, static_cast<std::size_t>(target - buffer));
  return out;
}

}  // namespace

std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset) {
  return converted(bytes, charset, false);
}

std::optional<std::string> iconv_to_utf8_exactly(std::string_view bytes, const std::string& charset) {
  return converted(bytes, charset, true);
}

}  // namespace korvel::platform
