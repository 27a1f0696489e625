// Reads of one change request and of the repository itself.

#include <fmt/format.h>

#include "host/github_host.hpp"
#include "host/own_state.hpp"
#include "registry/unicode_text.hpp"
#include "text/quote.hpp"

namespace korvel::host {

using records::Value;

namespace {

// A GitHub login: letters, digits and single inner hyphens, at most 39 characters; an app's
// account carries "[bot]" after it.
bool is_login(std::string_view login) {
  constexpr std::string_view kBot = "[bot]";
  if (login.size() > kBot.size() && login.substr(login.size() - kBot.size()) == kBot)
    login.remove_suffix(kBot.size());
  if (login.empty() || login.size() > 39 || login.front() == '-' || login.back() == '-') return false;
  for (char c : login)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

Result<std::string> GithubHost::authenticated_user() {
  KORVEL_TRY_ASSIGN(std::string out, run_gh_checked({"api", "user", "--jq", ".login"}));
  std::string_view login = registry::trim_unicode_white_space(out);
  if (login.empty()) return Error::InvalidInput("gh reported no authenticated user");
  // Whatever else gh printed is no user: recording it as an author, or matching markers by it, would be wrong.
  if (!is_login(login))
    return Error::InvalidInput(fmt::format("gh answered {} for the signed-in user, which is no GitHub login",
                                           text::quoted(login.substr(0, 200))));
  return std::string(login);
}

namespace {

// "gh version 2.60.0 (2024-10-08)" as its major and minor numbers; none for another shape.
std::optional<std::pair<unsigned, unsigned>> gh_release(std::string_view first_line) {
  constexpr std::string_view kLead = "gh version ";
  if (first_line.substr(0, kLead.size()) != kLead) return std::nullopt;
  std::string_view rest = first_line.substr(kLead.size());
  auto number = [&rest]() -> std::optional<unsigned> {
    unsigned n = 0;
    std::size_t i = 0;
    while (i < rest.size() && i < 6 && rest[i] >= '0' && rest[i] <= '9') n = n * 10 + static_cast<unsigned>(rest[i++] - '0');
    if (i == 0) return std::nullopt;
    rest.remove_prefix(i);
    return n;
  };
  auto major = number();
  if (!major || rest.empty() || rest.front() != '.') return std::nullopt;
  rest.remove_prefix(1);
  auto minor = number();
  if (!minor) return std::nullopt;
  return std::make_pair(*major, *minor);
}

constexpr std::string_view kNothingPushed = "Nothing was pushed and nothing landed";

}  // namespace

Result<void> GithubHost::ready_to_publish() {
  auto version = run_gh({"--version"});
  if (!version.ok())
    return Error::HostPrerequisiteMissing(fmt::format(
        "{}. {}: a change request is opened through gh, so install gh (or point KORVEL_GH at it) and publish again",
        version.error().message(), kNothingPushed));
  if (version->code != 0)
    return Error::HostPrerequisiteMissing(fmt::format(
        "{}. {}: a change request is opened through gh, so install a gh that runs (or point KORVEL_GH at one) and "
        "publish again",
        gh_command_text({"--version"}, *version).message(), kNothingPushed));
  const std::string_view first =
      registry::trim_unicode_white_space(std::string_view(version->out).substr(0, version->out.find('\n')));
  const auto release = gh_release(first);
  if (!release)
    return Error::HostPrerequisiteMissing(fmt::format(
        "gh --version answered {}, which names no gh release, so whether it is gh 2.50 or later cannot be told. {}: "
        "install gh (or point KORVEL_GH at it), then publish again",
        first.empty() ? std::string("nothing") : text::quoted(first.substr(0, 200)),
        kNothingPushed));
  if (*release < std::make_pair(2u, 50u))
    return Error::HostPrerequisiteMissing(fmt::format(
        "korvel needs gh 2.50 or later, the first release whose pr checks answers in JSON, and the gh it ran is {}. "
        "{}: install a newer gh or point KORVEL_GH at one, then publish again",
        first, kNothingPushed));
  auto user = authenticated_user();
  if (!user.ok())
    return Error::HostPrerequisiteMissing(fmt::format(
        "gh cannot say who is signed in to GitHub: {}. {}: sign in with `gh auth login` (or set GH_TOKEN), then "
        "publish again",
        user.error().message(), kNothingPushed));
  return {};
}

Result<std::optional<std::string>> GithubHost::change_state(const std::string& id) {
  KORVEL_TRY_ASSIGN(Value answer, pr_view(slug_, id, "state,mergeCommit"));
  return merged_commit(answer, id);
}

Result<std::optional<host::MergeRecord>> GithubHost::change_state_and_head(const std::string& id) {
  KORVEL_TRY_ASSIGN(Value answer, pr_view(slug_, id, "state,mergeCommit,headRefOid"));
  KORVEL_TRY_ASSIGN(std::optional<std::string> merged, merged_commit(answer, id));
  if (!merged) return std::optional<host::MergeRecord>{};
  KORVEL_TRY_ASSIGN(std::string head, head_commit(answer));
  return std::optional<host::MergeRecord>(host::MergeRecord{*merged, head});
}

Result<std::optional<std::string>> GithubHost::merged_at(const std::string& id) {
  KORVEL_TRY_ASSIGN(Value answer, pr_view(slug_, id, "mergedAt"));
  if (!answer.is_object()) return std::optional<std::string>{};
  return date_field(answer, "mergedAt");
}

Result<host::Mergeability> GithubHost::mergeability(const std::string& id) {
  KORVEL_TRY_ASSIGN(Value answer, pr_view(slug_, id, "mergeable,mergeStateStatus"));
  const Value* mergeable = answer.find("mergeable");
  if (!mergeable || !mergeable->is_string())
    return Error::InvalidInput(
        fmt::format("gh pr view answered about {} without saying whether it can merge: {}", id, compact(answer)));
  const Value* state = answer.find("mergeStateStatus");
  std::string status = state && state->is_string() ? state->as_string() : "unreported";
  std::string word = ascii_upper(mergeable->as_string());
  if (word == "MERGEABLE") return host::Mergeability{host::Mergeability::Kind::Mergeable, {}};
  if (word == "UNKNOWN") return host::Mergeability{host::Mergeability::Kind::Unknown, {}};
  if (word == "CONFLICTING")
    return host::Mergeability{host::Mergeability::Kind::Conflicting,
                              fmt::format("mergeable: {}, mergeStateStatus: {}", mergeable->as_string(), status)};
  return Error::InvalidInput(fmt::format(
      "gh pr view reports {} as mergeable {}, which is none of MERGEABLE, CONFLICTING or UNKNOWN, so whether it can "
      "merge cannot be read",
      id, text::quoted(mergeable->as_string())));
}

Result<bool> GithubHost::is_draft(const std::string& id) {
  KORVEL_TRY_ASSIGN(Value answer, pr_view(slug_, id, "isDraft"));
  const Value* draft = answer.find("isDraft");
  if (!draft || !draft->is_bool())
    return Error::InvalidInput(fmt::format(
        "gh pr view answered about {} without saying whether it is a draft, so whether the host is holding it cannot "
        "be read",
        id));
  return draft->as_bool();
}

Result<host::ChangeRequestState> pull_request_state(std::string_view slug, const std::string& id) {
  KORVEL_TRY_ASSIGN(Value answer, pr_view(slug, id, "state,isDraft,autoMergeRequest,baseRefName"));
  const Value* state = answer.find("state");
  if (!state || !state->is_string())
    return Error::InvalidInput(fmt::format("gh pr view returned no state for {}", id));
  host::ChangeRequestState out;
  const std::string word = ascii_upper(state->as_string());
  if (word == "OPEN")
    out.kind = host::ChangeRequestState::Kind::Open;
  else if (word == "MERGED")
    out.kind = host::ChangeRequestState::Kind::Merged;
  else if (word == "CLOSED")
    out.kind = host::ChangeRequestState::Kind::Closed;
  else
    return Error::InvalidInput(fmt::format(
        "gh pr view reports {} as {}, which is none of OPEN, MERGED or CLOSED, so what became of it cannot be read", id,
        text::quoted(state->as_string())));
  const Value* draft = answer.find("isDraft");
  out.draft = draft && draft->is_bool() && draft->as_bool();
  const Value* request = answer.find("autoMergeRequest");
  out.auto_merge = request && request->is_object();
  const Value* base = answer.find("baseRefName");
  if (base && base->is_string()) out.base = base->as_string();
  return out;
}

// No release of gh offers autoMergeAllowed to `gh repo view --json`; GraphQL's repository
// object carries it.
Result<bool> GithubHost::auto_merge_allowed() {
  const std::size_t slash = slug_.find('/');
  KORVEL_TRY_ASSIGN(Value answer,
                    host::review::github::run_graphql(
                        gh_runner(),
                        "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) { "
                        "autoMergeAllowed } }",
                        {"-f", "owner=" + slug_.substr(0, slash), "-f", "name=" + slug_.substr(slash + 1)}));
  const Value* data = answer.find("data");
  const Value* repository = data ? data->find("repository") : nullptr;
  const Value* allowed = repository ? repository->find("autoMergeAllowed") : nullptr;
  if (!allowed || !allowed->is_bool())
    return Error::InvalidInput(fmt::format("gh repo view answered about {} without saying whether it allows auto-merge: {}",
                                           slug_, compact(answer)));
  return allowed->as_bool();
}

Result<bool> GithubHost::repository_visibility() {
  KORVEL_TRY_ASSIGN(Value answer, gh_api_json("repos/" + slug_));
  if (const Value* v = answer.find("visibility"); v && v->is_string()) {
    if (v->as_string() == "private" || v->as_string() == "internal") return true;
    if (v->as_string() == "public") return false;
  }
  if (const Value* p = answer.find("private"); p && p->is_bool()) return p->as_bool();
  return Error::InvalidInput(fmt::format("gh api answered about {} without its visibility", slug_));
}

Result<host::TitleAndBody> GithubHost::title_and_body(const std::string& id) {
  KORVEL_TRY_ASSIGN(Value answer, pr_view(slug_, id, "title,body"));
  host::TitleAndBody out;
  for (auto [key, field] : {std::pair{"title", &out.title}, std::pair{"body", &out.body}}) {
    const Value* v = answer.find(key);
    if (!v || !v->is_string())
      return Error::InvalidInput(fmt::format(
          "gh pr view answered about {} without its {}, so what the change request says cannot be read", id, key));
    *field = v->as_string();
  }
  return out;
}

Result<Value> gh_api_json(const std::string& path) {
  KORVEL_TRY_ASSIGN(std::string out, run_gh_checked({"api", path}));
  return gh_json(out);
}

}  // namespace korvel::host
