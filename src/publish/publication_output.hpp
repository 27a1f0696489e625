#pragma once
// Wording shared by the publication steps: the tail of a long output as it is quoted in a
// message, and the refusal of a draft asked for while the change request is open for review.

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "host/draft_reason.hpp"

namespace korvel::publish {

// The output without trailing white space, whole up to 2048 bytes; else an omission line naming
// `note` and the last 2048 bytes from a character boundary and, where they hold one, a line start.
std::string output_excerpt(std::string_view text, std::string_view note);

// How a requested draft is worded inside messages.
std::string requested_draft_words(const host::DraftReason& reason);

// Invalid input: the change request at `url` is open for review, so `branch` cannot be published
// as the requested draft.
Error draft_over_open_change_error(const std::string& branch, const std::string& url, const host::DraftReason& reason);

}  // namespace korvel::publish
