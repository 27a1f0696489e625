#pragma once
// Readers of git's fixed output formats and of the trailer lines of commit messages.
// None fails on malformed input: a piece without the expected shape is skipped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trailers/trailers.hpp"

namespace korvel::git {

// Lines holding a NUL: (before the first NUL, after it).
std::vector<std::pair<std::string, std::string>> name_and_id_lines(std::string_view text);
// Destination references of the refused ("!") lines of `git push --porcelain`.
std::vector<std::string> rejected_ref_names(std::string_view text);
// Output of --format=%H%x00%B%x00%x1e as (commit id, message) records.
std::vector<std::pair<std::string, std::string>> log_message_records(std::string_view text);
// Output of --format=%H%x00%T as (commit id, tree id) pairs.
std::vector<std::pair<std::string, std::string>> commit_tree_pairs(std::string_view text);
// Valid Stack-Base declarations of one message: (branch, object id), in line order.
std::vector<std::pair<std::string, std::string>> stack_base_declarations(std::string_view message,
                                                                         const trailers::TrailerKeys& keys);
// Values of the Change-Base lines of one message (possibly empty texts).
std::vector<std::string> change_base_values(std::string_view message, const trailers::TrailerKeys& keys);
// Values of every line of `key` in one message (trimmed line starts with the key; rest trimmed).
std::vector<std::string> trailer_values(std::string_view message, std::string_view key);
// True when the message carries the incomplete-step line or "(incomplete step)" anywhere.
bool is_marked_incomplete(std::string_view message, const trailers::TrailerKeys& keys);
// True for a commit of korvel's own steps rather than a change: marked incomplete, or carrying the
// recovered-incomplete or landed-commit key.
bool marks_a_step(std::string_view message, const trailers::TrailerKeys& keys);
// "{Recovered-Incomplete key} {id}" for each marked record whose id is among `attested`.
std::vector<std::string> recovered_incomplete_lines(const std::vector<std::pair<std::string, std::string>>& records,
                                                    const trailers::TrailerKeys& keys,
                                                    const std::vector<std::string>& attested);
// The first line of a message (up to "\n", one "\r" dropped).
std::string_view first_line(std::string_view message);

}  // namespace korvel::git
