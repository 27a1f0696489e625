#include "host/draft_reason.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "text/quote.hpp"
#include "utf8/utf8.hpp"

namespace korvel::host {
namespace {

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = utf8::next(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

Result<void> check_field(std::string_view label, const std::string& value) {
  if (value.empty())
    return Error::InvalidInput(fmt::format(
        "a draft change request must say {}, and this one names none: a draft whose reason cannot be read is a "
        "change request nobody knows how to finish",
        label));
  if (has_control(value))
    return Error::InvalidInput(fmt::format(
        "{} is {}, which carries a control character: every field of a draft's reason is printed on one line, in a "
        "refusal and in the publication record, and a value that renders as something other than itself is not one",
        label, text::quoted(value)));
  return ok();
}

}  // namespace

records::Value write_draft_reason(const DraftReason& reason) {
  records::Value out = records::Value::object();
  if (const auto* held = std::get_if<HeldDraft>(&reason)) {
    out.set("kind", "held");
    out.set("because", held->because);
    return out;
  }
  const auto& a = std::get<AwaitingReleaseDraft>(reason);
  out.set("kind", "awaiting-release");
  out.set("awaiting", a.awaiting);
  out.set("target", a.target);
  out.set("reference", a.reference);
  out.set("because", a.because);
  return out;
}

Result<void> validate_draft_reason(const DraftReason& reason) {
  std::vector<std::pair<std::string_view, const std::string*>> fields;
  if (const auto* held = std::get_if<HeldDraft>(&reason)) {
    fields = {{"the reason the session is holding the change", &held->because}};
  } else {
    const auto& a = std::get<AwaitingReleaseDraft>(reason);
    fields = {{"the repository whose release is awaited", &a.awaiting},
              {"the reference the change is pinned to", &a.reference},
              {"the reason the change is not ready", &a.because}};
  }
  for (const auto& [label, value] : fields) KORVEL_TRY(check_field(label, *value));
  return ok();
}

}  // namespace korvel::host
