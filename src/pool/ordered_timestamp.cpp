/*
 * Checks a timestamp character by character against a fixed pattern and hands accepted text back
 * unchanged.
 */
#include "pool/ordered_timestamp.hpp"

#include "text/quote.hpp"

namespace korvel::pool {

Result<std::string> ordered_timestamp(std::string text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  bool ok = text.size() == kShape.size();
  // A 'd' accepts any digit; the length test beforehand keeps text[i] within bounds.
  for (std::size_t i = 0; ok && i < kShape.size(); ++i)
    ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
  if (!ok)
    return Error::InvalidInput(text::quoted(text) +
                               " is not a timestamp this build can order by (RFC3339, millisecond, UTC)");
  return text;
}

}  // namespace korvel::pool
