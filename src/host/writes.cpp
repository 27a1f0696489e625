// Writes to change requests: open, find, merge or arm, ready, describe, retarget, reopen.

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "git/git_text.hpp"
#include "git/refs.hpp"
#include "host/github_host.hpp"
#include "host/review/github/change_number.hpp"
#include "host/text_file.hpp"
#include "registry/unicode_text.hpp"
#include "text/text.hpp"
#include "text/quote.hpp"

namespace korvel::host {

using records::Value;

namespace {

Result<void> check_branch(std::string_view role, const std::string& name) {
  if (!git::is_acceptable_branch_name(name))
    return Error::InvalidInput(fmt::format("{} {} is a name git would not accept", role, text::quoted(name)));
  return ok();
}

Result<void> check_head_and_base(const std::string& head, const std::string& base) {
  KORVEL_TRY(check_branch("the head branch", head));
  return check_branch("the base branch", base);
}

// The last line of gh's output that begins with "http", trimmed.
std::optional<std::string> last_url_line(std::string_view out) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from <= out.size();) {
    std::size_t nl = out.find('\n', from);
    std::string_view line = out.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view trimmed = registry::trim_unicode_white_space(*it);
    if (trimmed.rfind("http", 0) == 0) return std::string(trimmed);
  }
  return std::nullopt;
}

// GitHub's refusal of a merge whose head is not the one named (REST and GraphQL alike).
constexpr std::string_view kHeadModified = "Head branch was modified";

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

// Whether a listed change request's head branch lives in the repository `slug` itself. gh's
// `--head` matches the branch name alone, so a fork's branch of that name is listed beside it;
// a head whose repository the answer does not name (a fork since deleted) is no branch here.
bool head_in_repository(const Value& element, std::string_view slug) {
  const Value* owner = element.find("headRepositoryOwner");
  const Value* repository = element.find("headRepository");
  const Value* login = owner ? owner->find("login") : nullptr;
  const Value* name = repository ? repository->find("name") : nullptr;
  if (!login || !login->is_string() || !name || !name->is_string()) return false;
  const std::size_t slash = slug.find('/');
  return slash != std::string_view::npos && same_name(login->as_string(), slug.substr(0, slash)) &&
         same_name(name->as_string(), slug.substr(slash + 1));
}

// "None", or "Some(\"…\")" for the text at a place of an answer.
std::string answered(const Value* v) {
  if (!v || !v->is_string()) return "None";
  return "Some(" + text::quoted(v->as_string()) + ")";
}

}  // namespace

Result<ChangeRequest> GithubHost::open_change(const host::OpenChangeRequest& request) {
  KORVEL_TRY(check_head_and_base(request.head, request.base));
  if (request.draft_reason) KORVEL_TRY(host::validate_draft_reason(*request.draft_reason));
  const std::string body = request.body.value_or("");
  std::optional<TextFile> file;
  if (passed_by_file(body)) {
    KORVEL_TRY_ASSIGN(TextFile written, TextFile::write(body, "the body of the change request for " + request.head));
    file.emplace(std::move(written));
  }
  Words words = {"pr",   "create",      "--repo",      slug_,
                 "--head", request.head, "--base",     request.base,
                 "--title", request.title};
  if (file) words.insert(words.end(), {"--body-file", file->path().string()});
  else words.insert(words.end(), {"--body", body});
  if (request.draft_reason || request.draft) words.emplace_back("--draft");
  KORVEL_TRY_ASSIGN(std::string out, run_gh_checked(words));
  std::optional<std::string> line = last_url_line(out);
  if (!line) return Error::InvalidInput(fmt::format("gh pr create printed no URL: {}", quoted_answer(out)));
  auto parsed = url::parse(*line);
  if (!parsed)
    return Error::InvalidInput(
        fmt::format("gh pr create printed {}, not a URL: {}", quoted_answer(*line), parsed.reason()));
  std::string path = parsed->pathname();
  std::string number = path.substr(path.rfind('/') + 1);
  if (!text::all_ascii_digits(number))
    return Error::InvalidInput(fmt::format("gh pr create printed {}, which names no change", quoted_answer(*line)));
  KORVEL_TRY_ASSIGN(Value view, pr_view(slug_, number, "headRefOid"));
  KORVEL_TRY_ASSIGN(std::string head, head_commit(view));
  return ChangeRequest{number, std::move(parsed).value(), head, request.base};
}

Result<std::vector<ChangeRequest>> GithubHost::find_open_change(const std::string& head, const std::string& base) {
  KORVEL_TRY(check_head_and_base(head, base));
  KORVEL_TRY_ASSIGN(std::string out,
                    run_gh_checked({"pr", "list", "--repo", slug_, "--head", head, "--base", base, "--state", "open",
                                    "--json", "number,url,state,headRefOid,headRepositoryOwner,headRepository"}));
  KORVEL_TRY_ASSIGN(Value answer, gh_json(out));
  if (!answer.is_array())
    return Error::InvalidInput(fmt::format("gh pr list returned {}, not a list", quoted_answer(out)));
  std::vector<ChangeRequest> found;
  for (const Value& element : answer.as_array()) {
    // The state asked for is read: an element the list itself calls merged or closed is not open.
    const Value* state = element.find("state");
    if (state && state->is_string() && ascii_upper(state->as_string()) != "OPEN") continue;
    const Value* u = element.find("url");
    std::string text = u && u->is_string() ? u->as_string() : std::string();
    auto parsed = url::parse(text);
    if (!parsed)
      return Error::InvalidInput(
          fmt::format("gh pr list returned {}, not a URL: {}", quoted_answer(text), parsed.reason()));
    auto number = non_negative_integer(element.find("number"));
    if (!number) return Error::InvalidInput(fmt::format("gh pr list returned no number: {}", quoted_answer(out)));
    KORVEL_TRY_ASSIGN(std::string head_oid, head_commit(element));
    if (!head_in_repository(element, slug_)) continue;
    found.push_back(ChangeRequest{std::to_string(*number), std::move(parsed).value(), head_oid, base});
  }
  return found;
}

Result<host::MergeOutcome> GithubHost::merge_change(const std::string& id, records::MergePolicy policy,
                                                    const std::string& head) {
  using Kind = host::MergeOutcome::Kind;
  if (policy == records::MergePolicy::LocalDirect || policy == records::MergePolicy::ChangeOpen)
    return host::MergeOutcome{Kind::NotRequested, {}};
  KORVEL_TRY(check_change_id(id));
  bool automatic = policy == records::MergePolicy::ChangeAuto;
  Words words = {"pr", "merge", id, "--repo", slug_, "--squash"};
  if (automatic) words.emplace_back("--auto");
  // GitHub compares the head it would merge with this one: a commit pushed since is not merged
  // under a judgement made of another.
  if (!head.empty()) {
    if (!git::is_object_id(head))
      return Error::InvalidInput(fmt::format("{} names no commit to hold the merge of {} to", text::quoted(head), id));
    words.insert(words.end(), {"--match-head-commit", head});
  }
  if (auto merged = run_gh_checked(words); !merged.ok()) {
    if (!head.empty() && merged.error().message().find(kHeadModified) != std::string::npos)
      return host::MergeOutcome{Kind::HeadMoved, {}};
    return merged.error();
  }
  KORVEL_TRY_ASSIGN(Value state, pr_view(slug_, id, "state,mergeCommit"));
  KORVEL_TRY_ASSIGN(std::optional<std::string> merged, merged_commit(state, id));
  if (merged) return host::MergeOutcome{Kind::Merged, *merged};
  if (automatic) return host::MergeOutcome{Kind::Armed, {}};
  return Error::GateFailed(fmt::format("the host accepted the merge of {} but reports it unmerged", id));
}

Result<void> GithubHost::mark_ready(const std::string& id) {
  KORVEL_TRY(check_change_id(id));
  KORVEL_TRY(run_gh_checked({"pr", "ready", id, "--repo", slug_}));
  return ok();
}

// `gh pr edit` looks the change request up with a field GitHub retired, so older gh
// releases fail there; the REST update takes the body from the file the same way.
Result<void> GithubHost::replace_body(const std::string& id, const std::optional<std::string>& title,
                                      const std::string& body) {
  KORVEL_TRY(check_change_id(id));
  // The id becomes a REST path segment here, so it must be a number.
  KORVEL_TRY_ASSIGN(std::uint64_t number, host::review::github::parse_change_number(id));
  KORVEL_TRY_ASSIGN(TextFile file, TextFile::write(body, fmt::format("the body of {}", id)));
  Words words = {"api", fmt::format("repos/{}/pulls/{}", slug_, number), "--method", "PATCH", "-F",
                 "body=@" + file.path().string()};
  if (title) {
    words.emplace_back("-f");
    words.push_back("title=" + *title);
  }
  KORVEL_TRY(run_gh_checked(words));
  return ok();
}

Result<host::ReadCost> GithubHost::retarget_change(const std::string& number_text, const std::string& base,
                                                   const std::optional<std::string>& body) {
  KORVEL_TRY_ASSIGN(std::uint64_t number, host::review::github::parse_change_number(number_text));
  Words words = {"api", fmt::format("repos/{}/pulls/{}", slug_, number), "--method", "PATCH", "-f", "base=" + base};
  std::optional<TextFile> file;
  if (body && passed_by_file(*body)) {
    KORVEL_TRY_ASSIGN(TextFile written, TextFile::write(*body, fmt::format("the body of {}", number)));
    file.emplace(std::move(written));
    words.emplace_back("-F");
    words.push_back("body=@" + file->path().string());
  } else if (body) {
    words.emplace_back("-f");
    words.push_back("body=" + *body);
  }
  KORVEL_TRY_ASSIGN(std::string out, run_gh_checked(words));
  KORVEL_TRY_ASSIGN(Value answer, gh_json(out));
  const Value* b = answer.find("base");
  const Value* ref = b ? b->find("ref") : nullptr;
  if (ref && ref->is_string() && ref->as_string() == base) return host::ReadCost{0, 1};
  return Error::InvalidInput(fmt::format("GitHub accepted moving pull request {} of {} onto {} and answered its base as {}",
                                         number, slug_, text::quoted(base), answered(ref)));
}

Result<host::ReadCost> GithubHost::reopen_change(const std::string& number_text) {
  KORVEL_TRY_ASSIGN(std::uint64_t number, host::review::github::parse_change_number(number_text));
  KORVEL_TRY_ASSIGN(std::string out, run_gh_checked({"api", fmt::format("repos/{}/pulls/{}", slug_, number),
                                                     "--method", "PATCH", "-f", "state=open"}));
  KORVEL_TRY_ASSIGN(Value answer, gh_json(out));
  const Value* state = answer.find("state");
  if (state && state->is_string() && state->as_string() == "open") return host::ReadCost{0, 1};
  return Error::InvalidInput(fmt::format("GitHub accepted reopening pull request {} of {} and answered its state as {}",
                                         number, slug_, answered(state)));
}

}  // namespace korvel::host
