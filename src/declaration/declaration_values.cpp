/*
 * Checks the single values of a release declaration and returns either the text unchanged or a
 * message ready to show. The prose check walks the text by character, while the path check splits
 * it at both kinds of slash and never touches the file system. The two checks share no state and
 * stop at the first rule broken, so the order of the tests decides which message is given. The
 * identifier test gives only yes or no, for callers that word their own refusal.
 */
#include "declaration/declaration_values.hpp"

#include <fmt/format.h>

#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::declaration {

namespace {
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
template <class T>
declaration::Checked<T> refuse(std::string text) {
  // The index is spelled out because prose and path are both std::string, so the type alone could
  // not say which alternative is meant.
  return declaration::Checked<T>(std::in_place_index<1>, std::move(text));
}
}  // namespace

bool is_identifier(std::string_view text) {
  // The empty test must come first, as front() on an empty view is undefined.
  if (text.empty() || !ascii_alnum(text.front())) return false;
  for (char c : text)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

declaration::Checked<DeclarationProse> validate_prose(std::string text) {
  using R = DeclarationProse;
  if (text::trim_white_space(text).empty())
    return refuse<R>(
        "a release declaration's `what`, `published_by`, and `why` are each what a reader learns from the entry they "
        "describe, so none of them may be blank");
  std::size_t count = 0;
  bool control = false;
  // utf8::next moves i past one character while the loop header adds one to count. The limit is
  // thus in characters: 400 two-byte letters are 800 bytes and still pass.
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t c = utf8::next(text, i);
    // Covers tab and line feed as well as DEL and the range 0x80 to 0x9F.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control = true;
  }
  if (count > 400)
    return refuse<R>(fmt::format(
        "a release declaration's prose is longer than {} characters; it is rendered on one line beside the entry it "
        "describes, and the reasoning behind it belongs in a comment",
        400));
  if (control)
    return refuse<R>(fmt::format(
        "the release declaration prose {} carries a control character; it is rendered on one line, so it must be one",
        text::quoted(text)));
  return declaration::Checked<R>(std::in_place_index<0>, std::move(text));
}

declaration::Checked<DeclarationPath> validate_path(std::string path) {
  using R = DeclarationPath;
  // The path is shown as written, but its control characters escaped: it comes from a file
  // the repository carries and would otherwise reach the terminal as it stands.
  const std::string shown = text::escaped_controls(path);
  if (path.empty()) return refuse<R>("a release declaration names an empty path");
  if (path[0] == '/' || path[0] == '\\')
    return refuse<R>(fmt::format(
        "the release declaration path {} is absolute; it is a path relative to the repository root, because it names "
        "something the repository being released carries",
        shown));
  if (path.size() >= 2 && ascii_letter(path[0]) && path[1] == ':')
    return refuse<R>(fmt::format(
        "the release declaration path {} names a drive on the reader's own machine; it is a path relative to the "
        "repository root, because it names something the repository being released carries",
        shown));
  std::size_t start = 0;
  // Compares whole components: "a/../b" is refused at its second one, while "a..b" and "..." pass.
  // The last component sets start to size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..")
      return refuse<R>(fmt::format(
          "the release declaration path {} leaves the repository root; it names something the repository being "
          "released carries",
          shown));
    start = end + 1;
  }
  return declaration::Checked<R>(std::in_place_index<0>, std::move(path));
}

}  // namespace korvel::declaration
