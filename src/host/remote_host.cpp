#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "host/github_host.hpp"
#include "host/own_state.hpp"
#include "host/review/github/review_read.hpp"
#include "registry/unicode_text.hpp"
#include "text/quote.hpp"

namespace korvel::host {

ReadCost& ReadCost::operator+=(const ReadCost& other) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  graphql_points = other.graphql_points > kMax - graphql_points ? kMax : graphql_points + other.graphql_points;
  rest_requests = other.rest_requests > kMax - rest_requests ? kMax : rest_requests + other.rest_requests;
  return *this;
}

std::string_view describe(RequiredCheckSource source) {
  return source == RequiredCheckSource::Rulesets ? "the repository's rulesets" : "classic branch protection";
}

std::string_view describe(ChangeRequestState::Kind kind) {
  switch (kind) {
    case ChangeRequestState::Kind::Open:
      return "open";
    case ChangeRequestState::Kind::Merged:
      return "merged";
    case ChangeRequestState::Kind::Closed:
      return "closed";
  }
  return "open";
}

Result<ChangeRequestState> change_request_state(RemoteHost& host, const std::string& id) {
  if (auto* github = dynamic_cast<host::GithubHost*>(&host))
    return host::pull_request_state(github->slug(), id);
  return Error::NotImplemented("reading one change request's own state from this host");
}

Result<std::optional<ConfirmedOpenChange>> first_open_change(RemoteHost& host, const std::string& head,
                                                             const std::string& base) {
  KORVEL_TRY_ASSIGN(std::vector<ChangeRequest> listed, host.find_open_change(head, base));
  for (ChangeRequest& change : listed) {
    auto state = change_request_state(host, change.number);
    if (!state.ok()) {
      if (state.error().kind() != ErrorKind::NotImplemented) return state.error();
      return std::optional<ConfirmedOpenChange>(ConfirmedOpenChange{std::move(change), std::nullopt});
    }
    if (state->kind != ChangeRequestState::Kind::Open) continue;
    return std::optional<ConfirmedOpenChange>(ConfirmedOpenChange{std::move(change), *state});
  }
  return std::optional<ConfirmedOpenChange>();
}

namespace {

// A part that could change the path of a REST request the slug is written into.
bool unsafe_path_segment(std::string_view part) {
  return part == "." || part == ".." || part.find_first_of("?#%") != std::string_view::npos;
}

// The registry asks only whether a repository is public.
class VisibilityHost final : public registry::RemoteHost {
 public:
  explicit VisibilityHost(std::unique_ptr<host::RemoteHost> host) : host_(std::move(host)) {}
  Result<registry::Visibility> repository_visibility() override {
    KORVEL_TRY_ASSIGN(bool is_private, host_->repository_visibility());
    return is_private ? registry::Visibility::Private : registry::Visibility::Public;
  }

 private:
  std::unique_ptr<host::RemoteHost> host_;
};

}  // namespace

Result<std::unique_ptr<host::RemoteHost>> open_host(std::string_view slug) {
  std::size_t slash = slug.find('/');
  bool sound = slash != std::string_view::npos && slash > 0 && slash + 1 < slug.size() &&
               slug.find('/', slash + 1) == std::string_view::npos && slug.front() != '-' &&
               !registry::contains_unicode_white_space(slug) && !unsafe_path_segment(slug.substr(0, slash)) &&
               !unsafe_path_segment(slug.substr(slash + 1));
  if (!sound)
    return Error::InvalidInput(fmt::format("{} does not name one repository as owner/name", text::quoted(slug)));
  return std::unique_ptr<host::RemoteHost>(new GithubHost(std::string(slug)));
}

Result<std::unique_ptr<host::RemoteHost>> GithubHostFactory::open_host(const std::string& slug) const {
  return host::open_host(slug);
}

registry::HostOpener visibility_opener() {
  return [](std::string_view slug) -> Result<std::unique_ptr<registry::RemoteHost>> {
    KORVEL_TRY_ASSIGN(std::unique_ptr<host::RemoteHost> opened, open_host(slug));
    return std::unique_ptr<registry::RemoteHost>(new VisibilityHost(std::move(opened)));
  };
}

registry::HostOpener visibility_opener(const host::HostFactory& hosts) {
  return [&hosts](std::string_view slug) -> Result<std::unique_ptr<registry::RemoteHost>> {
    KORVEL_TRY_ASSIGN(std::unique_ptr<host::RemoteHost> opened, hosts.open_host(std::string(slug)));
    return std::unique_ptr<registry::RemoteHost>(new VisibilityHost(std::move(opened)));
  };
}

host::review::github::GhJson gh_runner() {
  return [](const std::vector<std::string>& words) -> Result<records::Value> {
    KORVEL_TRY_ASSIGN(std::string out, run_gh_checked(words));
    return gh_json(out);
  };
}

Result<host::ChangeComments> GithubHost::review_threads(const std::string& number,
                                                        const std::optional<std::string>& marker) {
  return host::review::github::read_review_pages(gh_runner(), slug_, number, marker);
}

Result<host::PostedReply> GithubHost::post_review_reply(const std::string& number, const std::string& comment_id,
                                                        const std::string& text) {
  return host::review::github::post_review_reply(gh_runner(), slug_, number, comment_id, text);
}

Result<host::StandingsRead> GithubHost::read_standings(const std::string& root_base,
                                                       const std::vector<std::string>& numbers) {
  return host::standings::github::read_standings(gh_runner(), slug_, root_base, numbers);
}

Result<host::ReviewRead> GithubHost::read_review(
    const std::string& root_base, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<host::review::github::ReviewRequest> requests;
  requests.reserve(changes.size());
  for (const auto& [number, marker] : changes) requests.push_back({number, marker});
  return host::review::github::read_review(gh_runner(), slug_, root_base, requests);
}

}  // namespace korvel::host
