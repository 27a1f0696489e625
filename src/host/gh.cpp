#include "host/gh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "host/answer_text.hpp"
#include "numtext/seconds.hpp"
#include "processes/processes.hpp"
#include "registry/unicode_text.hpp"
#include "registry/visibility.hpp"
#include "text/quote.hpp"
#include "utf8/utf8.hpp"

namespace korvel::host {

using records::Value;

namespace {

constexpr std::string_view kEscapesFlag = "--allow-escape-sequences";

std::string joined(const Words& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

// Questions whose answer cannot change while one command runs: which gh this is, who it is signed
// in as, and the repository's own object. Polled questions (a change request's state, its checks)
// are never among them.
bool answer_holds_for_the_command(const Words& words) {
  if (words.size() == 1 && words[0] == "--version") return true;
  if (words.size() >= 2 && words[0] == "api" && words[1] == "user")
    return words.size() == 2 || (words.size() == 4 && words[2] == "--jq");
  // The repository's own object is not kept: its visibility decides what may be pushed, and a
  // command that waits can outlive it.
  return false;
}

// `gh pr view {id} --repo {slug} --json {fields}` answered about a change request that is merged:
// nothing of a merged change request changes again, so the same question has the same answer.
bool is_change_view(const Words& words) {
  return words.size() == 7 && words[0] == "pr" && words[1] == "view" && words[3] == "--repo" && words[5] == "--json";
}
// Only a view that asks for the state can say the change request is merged; no other is parsed.
bool asks_for_the_state(const std::string& fields) {
  for (std::size_t at = 0; at <= fields.size();) {
    const std::size_t comma = std::min(fields.find(',', at), fields.size());
    if (std::string_view(fields).substr(at, comma - at) == "state") return true;
    at = comma + 1;
  }
  return false;
}
bool answers_a_merged_change(const Words& words, const GhOutput& output) {
  if (output.code != 0 || !is_change_view(words) || !asks_for_the_state(words[6])) return false;
  auto answer = records::parse_json(registry::trim_unicode_white_space(output.out));
  if (!answer || !answer->is_object()) return false;
  const Value* state = answer->find("state");
  return state && state->is_string() && ascii_lower(state->as_string()) == "merged";
}

struct AnswerMemo {
  std::mutex lock;
  std::map<std::pair<std::string, Words>, GhOutput> answers;  // keyed by the program and the words
};
AnswerMemo& answer_memo() {
  static AnswerMemo memo;
  return memo;
}

}  // namespace

std::string gh_program() {
  const char* configured = std::getenv("KORVEL_GH");
  return configured && *configured ? std::string(configured) : std::string("gh");
}

Result<GhOutput> run_gh(const Words& words) {
  // Such a question is asked once per command; a failed answer is not kept, so it is asked again.
  const bool memo = answer_holds_for_the_command(words);
  std::pair<std::string, Words> key;
  if (memo || is_change_view(words)) {
    key = {gh_program(), words};
    std::lock_guard<std::mutex> held(answer_memo().lock);
    if (auto found = answer_memo().answers.find(key); found != answer_memo().answers.end()) return found->second;
  }
  KORVEL_TRY_ASSIGN(GhOutput output, run_gh_once(words));
  if ((memo && output.code == 0) || answers_a_merged_change(words, output)) {
    std::lock_guard<std::mutex> held(answer_memo().lock);
    answer_memo().answers.emplace(std::move(key), output);
  }
  return output;
}

void forget_kept_answers() {
  std::lock_guard<std::mutex> held(answer_memo().lock);
  answer_memo().answers.clear();
}

Result<GhOutput> run_gh_once(const Words& words) {
  platform::ProcessSpec spec;
  spec.argv.reserve(words.size() + 1);
  spec.argv.push_back(gh_program());
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  // A merge, a reply or a push the caller stopped this program to cancel does not happen after
  // all: gh, and all it started, ends with this program however it ends.
  spec.contain_descendants = true;
  KORVEL_TRY_ASSIGN(const std::size_t keep, processes::output_limit_setting(kGhOutputLimitVariable, kDefaultGhOutputLimit));
  int start_errno = 0;
  auto ran = processes::run(spec, std::nullopt, keep, &start_errno);
  if (!ran) {
    if (start_errno == 0) return std::move(ran).error();
    return Error::InvalidInput(fmt::format("cannot run {}: {}", spec.argv[0], error::os_error_text(start_errno)));
  }
  // What is kept of such a run is a head cut anywhere: no answer is read from it.
  if (ran->stdout_overflowed || ran->stderr_overflowed)
    return Error::InvalidInput(processes::overflow_text("gh " + joined(words), "gh", ran->stdout_overflowed, keep,
                                                        kGhOutputLimitVariable));
  GhOutput output;
  // A large answer is not copied to be made text when it is text already.
  auto text_of = [](std::string& bytes) { return utf8::valid(bytes) ? std::move(bytes) : utf8::lossy(bytes); };
  output.out = text_of(ran->stdout_bytes);
  output.err = text_of(ran->stderr_bytes);
  output.code = ran->exit.form == processes::ChildExit::Form::Exited ? ran->exit.value : 128 + ran->exit.value;
  if (ran->exit.form == processes::ChildExit::Form::Signaled) output.signal = ran->exit.value;
  return output;
}

namespace {

// What gh said of its failure, whole: its standard error, else its standard output, trimmed.
std::string_view what_gh_said(const GhOutput& output) {
  std::string_view said = registry::trim_unicode_white_space(output.err);
  if (said.empty()) said = registry::trim_unicode_white_space(output.out);
  return said;
}

}  // namespace

std::string failure_text(const GhOutput& output) {
  const std::string said = bounded_answer(what_gh_said(output));
  // A gh that was killed is told by the signal that ended it.
  if (output.signal) {
    const std::string ended = "gh " + processes::describe_exit(processes::ChildExit::signaled(*output.signal));
    return said.empty() ? ended : fmt::format("{}, having printed: {}", ended, said);
  }
  return said;
}

ErrorCause refusal_cause(const Words& words, const GhOutput& output) {
  // Read from all gh said: the words that tell the refusal need not come first.
  const std::string_view text = what_gh_said(output);
  auto has = [](std::string_view in, std::string_view what) { return in.find(what) != std::string_view::npos; };
  const bool rollup_asked = has(text, "statusCheckRollup") ||
                            std::any_of(words.begin(), words.end(),
                                        [&](const std::string& word) { return has(word, "statusCheckRollup"); });
  if (has(text, "GraphQL: Resource not accessible by personal access token") && rollup_asked)
    return ErrorCause::CheckRollupRefused;
  if (has(text, "(HTTP 403)") || has(text, "Resource not accessible")) return ErrorCause::HostAccessRefused;
  if (has(text, "Parent comment not found")) return ErrorCause::ReplyParentMissing;
  return ErrorCause::Unspecified;
}

Error gh_command_text(const Words& words, const GhOutput& output) {
  return Error::InvalidInput(fmt::format("gh {} failed: {}", joined(words), failure_text(output)))
      .with_cause(refusal_cause(words, output));
}

Result<std::string> run_gh_checked(const Words& words) {
  KORVEL_TRY_ASSIGN(GhOutput output, run_gh(words));
  if (output.code != 0) return gh_command_text(words, output);
  return std::move(output.out);
}

Result<Value> gh_json(std::string_view text) {
  auto parsed = records::parse_json(registry::trim_unicode_white_space(text));
  if (!parsed)
    return Error::InvalidInput(
        fmt::format("gh returned output that is not JSON ({}): {}", parsed.error().display(), quoted_answer(text)));
  return std::move(parsed).value();
}

Result<std::string> run_gh_with_escapes(const Words& words) {
  Words flagged = words;
  flagged.emplace_back(kEscapesFlag);
  KORVEL_TRY_ASSIGN(GhOutput output, run_gh(flagged));
  if (output.code == 0) return std::move(output.out);
  if (output.err.find("unknown flag: --allow-escape-sequences") != std::string::npos) return run_gh_checked(words);
  return gh_command_text(flagged, output);
}

Result<void> check_change_id(std::string_view id) {
  if (id.empty() || id.front() == '-')
    return Error::InvalidInput(fmt::format(
        "change request id {} cannot address anything on the host: it must be non-empty and must not begin with '-'",
        text::quoted(id)));
  return ok();
}

Result<Value> pr_view(std::string_view slug, std::string_view id, std::string_view fields) {
  KORVEL_TRY(check_change_id(id));
  KORVEL_TRY_ASSIGN(std::string out, run_gh_checked({"pr", "view", std::string(id), "--repo", std::string(slug),
                                                     "--json", std::string(fields)}));
  return gh_json(out);
}

Result<double> draft_checks_grace() {
  KORVEL_TRY_ASSIGN(std::optional<double> grace, numtext::seconds_setting("KORVEL_DRAFT_CHECKS_GRACE_SECONDS"));
  return grace.value_or(120.0);
}

// ---------------------------------------------------------------------------------------------
// Field readers
// ---------------------------------------------------------------------------------------------

std::string compact(const Value& value) { return compact_answer(value); }

std::string ascii_lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ascii_upper(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::optional<std::uint64_t> non_negative_integer(const Value* value) {
  if (!value || !value->is_uint() || value->as_uint() > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(value->as_uint());
}

std::optional<std::string> non_empty_text(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

Result<std::optional<std::string>> merged_commit(const Value& answer, std::string_view id) {
  const Value* state = answer.find("state");
  if (!state || !state->is_string()) return Error::InvalidInput(fmt::format("gh pr view returned no state for {}", id));
  if (ascii_lower(state->as_string()) != "merged") return std::optional<std::string>{};
  const Value* commit = answer.find("mergeCommit");
  if (commit && commit->is_object())
    if (auto oid = non_empty_text(*commit, "oid")) return std::optional<std::string>(*oid);
  return Error::InvalidInput(fmt::format("gh pr view reports {} merged without naming the commit it merged as", id));
}

Result<std::string> head_commit(const Value& change) {
  if (auto head = non_empty_text(change, "headRefOid")) return *head;
  return Error::InvalidInput(fmt::format("gh returned a change request with no head: {}", compact(change)));
}

std::optional<std::string> date_field(const Value& object, std::string_view key) {
  auto text = non_empty_text(object, key);
  if (!text || text->rfind("0001-01-01", 0) == 0) return std::nullopt;
  return text;
}

Result<std::optional<std::string>> commit_hash_field(const Value& object, std::string_view key) {
  auto text = non_empty_text(object, key);
  if (!text) return std::optional<std::string>{};
  for (char c : *text)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return Error::InvalidInput(fmt::format(
          "gh reported {} as the {} of a check, and that is not a commit hash, so which commit the check is attached "
          "to cannot be decided",
          text::quoted(*text), key));
  return text;
}

std::optional<url::Url> url_field(const Value& object, std::string_view key) {
  auto text = non_empty_text(object, key);
  if (!text) return std::nullopt;
  auto parsed = url::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<url::Url> html_url(const Value& object) { return url_field(object, "html_url"); }

bool is_completed(const Value& object) {
  const Value* status = object.find("status");
  return status && status->is_string() && ascii_lower(status->as_string()) == "completed";
}

std::string name_or_label(const Value& object, const std::vector<std::string_view>& path, std::string_view label) {
  const Value* at = &object;
  for (std::string_view key : path) {
    at = at->is_object() ? at->find(key) : nullptr;
    if (!at) break;
  }
  if (at && at->is_string() && !at->as_string().empty()) return at->as_string();
  std::string name(label);
  if (const Value* id = object.find("id")) name += " " + compact(*id);
  return name;
}

Result<const records::Array*> complete_list(const Value& answer, std::string_view key, std::string_view what) {
  const Value* list = answer.find(key);
  if (!list || !list->is_array())
    return Error::InvalidInput(fmt::format("the Actions API answered about {} with something that lists no {}: {}",
                                           what, key, compact(answer)));
  auto total = non_negative_integer(answer.find("total_count"));
  if (!total)
    return Error::InvalidInput(
        fmt::format("the Actions API did not say how many {} there are on {}: {}", key, what, compact(answer)));
  if (*total > list->as_array().size())
    return Error::InvalidInput(
        fmt::format("the Actions API reports {} {} on {} and returned {}, so this build has not been shown all of them",
                    *total, key, what, list->as_array().size()));
  return &list->as_array();
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace korvel::host
