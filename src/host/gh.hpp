#pragma once
// Running `gh` and the helpers every GitHub operation shares: the runner, the failure texts,
// JSON answers, the escape-sequences fallback, `gh pr view`, and the readers of answer fields.
//
// gh is waited on without a time limit: a long log download or merge is legitimate, and a
// waiter on a lock held meanwhile gives up by the lock's own time limit, naming the holder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "host/answer_text.hpp"
#include "records/json.hpp"
#include "url/url.hpp"

namespace korvel::host {

using Words = std::vector<std::string>;

struct GhOutput {
  std::string out;  // lossy UTF-8
  std::string err;
  int code = 0;     // a child killed by a signal reads as 128 + the signal
  std::optional<int> signal = std::nullopt;  // the signal that ended it, when one did
};

// The setting of the most korvel keeps of each output stream of one gh run.
inline constexpr const char* kGhOutputLimitVariable = "KORVEL_GH_OUTPUT_LIMIT";
// Its default. The largest page korvel asks for is the review read: per pull request 50 threads
// of 50 comments, 100 conversation comments, 50 reviews and 100 checks, for up to 150 pull
// requests a query (about 420,000 nodes, under GitHub's 500,000). One pull request's page with
// every body at GitHub's cap of 65,536 characters is about 175 MB; a full batch at about 600
// bytes a node (its fields and an ordinary body) about 250 MB. Both fit; a gh that prints
// without end is ended there.
inline constexpr std::uint64_t kDefaultGhOutputLimit = std::uint64_t{256} << 20;

// KORVEL_GH when set and not empty (verbatim), else "gh".
std::string gh_program();
// Runs gh once; fails only when it cannot be started: "cannot run {program}: {reason}". A question
// whose answer holds for the whole command (gh's version, the signed-in user), and a `pr view` of
// a change request that answered as merged, is asked once per process,
// its first successful answer given again after that.
Result<GhOutput> run_gh(const Words& words);
// Runs gh, always afresh. A gh that prints more than KORVEL_GH_OUTPUT_LIMIT bytes to either
// stream is ended there and its run is an error that says so.
Result<GhOutput> run_gh_once(const Words& words);
// Forgets the answers run_gh keeps: for a process that stands in for many commands (a test).
void forget_kept_answers();
// The standard output of a run that exited 0, else the error of gh_command_text.
Result<std::string> run_gh_checked(const Words& words);
// One JSON document, or "gh returned output that is not JSON ({fault}): {text, quoted}", the text
// quoted as quoted_answer quotes it.
Result<records::Value> gh_json(std::string_view text);
// Runs with "--allow-escape-sequences" last; a gh that does not know the flag is asked
// once more without it.
Result<std::string> run_gh_with_escapes(const Words& words);
// Standard error trimmed, else standard output trimmed, cut as bounded_answer cuts it; after the
// signal that ended gh, when one did.
std::string failure_text(const GhOutput& output);
// What gh's failed answer to {words} says of the host's refusal: gh tells it only in its text.
ErrorCause refusal_cause(const Words& words, const GhOutput& output);
// "gh {words} failed: {failure text}" as invalid input, with the refusal_cause.
Error gh_command_text(const Words& words, const GhOutput& output);

// The refusal of an id that is empty or begins with "-", before anything is asked.
Result<void> check_change_id(std::string_view id);
// `gh pr view {id} --repo {slug} --json {fields}`, read as JSON.
Result<records::Value> pr_view(std::string_view slug, std::string_view id, std::string_view fields);

// KORVEL_DRAFT_CHECKS_GRACE_SECONDS, 120 when unset.
Result<double> draft_checks_grace();

// Readers of fields of gh answers.
// The merge commit when "state" is merged (any case), else none.
Result<std::optional<std::string>> merged_commit(const records::Value& answer, std::string_view id);
// The non-empty text at "headRefOid".
Result<std::string> head_commit(const records::Value& change);
// A timestamp text that is present, not empty and not the host's zero time.
std::optional<std::string> date_field(const records::Value& object, std::string_view key);
// None when absent or empty; a text of hexadecimal digits; anything else fails.
Result<std::optional<std::string>> commit_hash_field(const records::Value& object, std::string_view key);
// The URL at "html_url" (or another key), none when it is not one.
std::optional<url::Url> url_field(const records::Value& object, std::string_view key);
std::optional<url::Url> html_url(const records::Value& object);
bool is_completed(const records::Value& object);
// The text at the end of the key path, else the label and the object's "id".
std::string name_or_label(const records::Value& object, const std::vector<std::string_view>& path,
                          std::string_view label);
// The array under the key of an Actions list answer, refused when it is not all of them.
Result<const records::Array*> complete_list(const records::Value& answer, std::string_view key,
                                            std::string_view what);
// One URL path segment: everything but letters, digits and "-._~" as %XX.
std::string percent_encode(std::string_view text);

// A JSON value on one line, for messages: compact_answer.
std::string compact(const records::Value& value);
// A non-negative integer member, or none (a float such as 12.5 is none).
std::optional<std::uint64_t> non_negative_integer(const records::Value* value);
// The non-empty text of a member, or none.
std::optional<std::string> non_empty_text(const records::Value& object, std::string_view key);
// ASCII case folding.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace korvel::host
