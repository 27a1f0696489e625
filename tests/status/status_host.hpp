#pragma once
// A scripted host for the status tests: answers the open-change search, the draft question, the
// checks and the merge questions from fields, and counts what it was asked. The factory opens it
// for any slug (or refuses) and remembers the slugs.

#include <memory>
#include <string>
#include <vector>

#include "publish/watch_world.hpp"

namespace korvel::test_support {

class StatusHost final : public ScriptedHost {
 public:
  Result<std::vector<host::ChangeRequest>> open_changes = std::vector<host::ChangeRequest>{};
  Result<bool> draft = false;
  Result<std::optional<host::MergeRecord>> merge = std::optional<host::MergeRecord>{};
  Result<std::optional<std::string>> merged_when = std::optional<std::string>{};
  std::vector<std::string> asked;  // "find head base", "draft N", "state N", "merged-at N"

  Result<std::vector<host::ChangeRequest>> find_open_change(const std::string& head, const std::string& base) override {
    asked.push_back("find " + head + " " + base);
    return open_changes;
  }
  Result<bool> is_draft(const std::string& id) override {
    asked.push_back("draft " + id);
    return draft;
  }
  Result<std::optional<host::MergeRecord>> change_state_and_head(const std::string& id) override {
    asked.push_back("state " + id);
    return merge;
  }
  Result<std::optional<std::string>> merged_at(const std::string& id) override {
    asked.push_back("merged-at " + id);
    return merged_when;
  }
};

// Hands out the one host it owns (so a test can read what it was asked after the caller let go).
class StatusHostFactory final : public host::HostFactory {
 public:
  StatusHost host;
  std::optional<Error> refuse;
  mutable std::vector<std::string> opened;

  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string& slug) const override {
    opened.push_back(slug);
    if (refuse) return *refuse;
    return std::unique_ptr<host::RemoteHost>(new Borrowed(const_cast<StatusHost&>(host)));
  }

 private:
  // Forwards every call to the factory's host.
  class Borrowed final : public host::RemoteHost {
   public:
    explicit Borrowed(StatusHost& h) : h_(h) {}
    Result<std::string> authenticated_user() override { return h_.authenticated_user(); }
    Result<host::ChangeRequest> open_change(const host::OpenChangeRequest& r) override { return h_.open_change(r); }
    Result<std::vector<host::ChangeRequest>> find_open_change(const std::string& a, const std::string& b) override {
      return h_.find_open_change(a, b);
    }
    Result<host::ChangeChecks> change_checks(const host::ChangeRequest& c) override { return h_.change_checks(c); }
    Result<journal::ArtifactRef> check_log(const host::ChangeRequest& c, const std::string& n) override {
      return h_.check_log(c, n);
    }
    Result<host::MergeOutcome> merge_change(const std::string& id, records::MergePolicy p,
                                            const std::string& head) override {
      return h_.merge_change(id, p, head);
    }
    Result<std::optional<std::string>> change_state(const std::string& id) override { return h_.change_state(id); }
    Result<std::optional<host::MergeRecord>> change_state_and_head(const std::string& id) override {
      return h_.change_state_and_head(id);
    }
    Result<std::optional<std::string>> merged_at(const std::string& id) override { return h_.merged_at(id); }
    Result<host::Mergeability> mergeability(const std::string& id) override { return h_.mergeability(id); }
    Result<void> mark_ready(const std::string& id) override { return h_.mark_ready(id); }
    Result<bool> is_draft(const std::string& id) override { return h_.is_draft(id); }
    Result<host::RequiredCheckDeclaration> required_checks(const std::string& b) override {
      return h_.required_checks(b);
    }
    Result<bool> requires_up_to_date(const std::string& b) override { return h_.requires_up_to_date(b); }
    Result<bool> auto_merge_allowed() override { return h_.auto_merge_allowed(); }
    Result<void> replace_body(const std::string& id, const std::optional<std::string>& t, const std::string& b) override {
      return h_.replace_body(id, t, b);
    }
    Result<bool> repository_visibility() override { return h_.repository_visibility(); }
    Result<host::TitleAndBody> title_and_body(const std::string& id) override { return h_.title_and_body(id); }
    Result<host::ChangeComments> review_threads(const std::string& n, const std::optional<std::string>& m) override {
      return h_.review_threads(n, m);
    }
    Result<host::PostedReply> post_review_reply(const std::string& n, const std::string& c, const std::string& b) override {
      return h_.post_review_reply(n, c, b);
    }
    Result<host::StandingsRead> read_standings(const std::string& r, const std::vector<std::string>& c) override {
      return h_.read_standings(r, c);
    }
    Result<host::ReviewRead> read_review(
        const std::string& r, const std::vector<std::pair<std::string, std::optional<std::string>>>& c) override {
      return h_.read_review(r, c);
    }
    Result<host::ReadCost> retarget_change(const std::string& n, const std::string& b,
                                           const std::optional<std::string>& body) override {
      return h_.retarget_change(n, b, body);
    }
    Result<host::ReadCost> reopen_change(const std::string& n) override { return h_.reopen_change(n); }
    Result<host::ActionsActivity> actions_runs(const host::ChangeRequest& c) override { return h_.actions_runs(c); }

   private:
    StatusHost& h_;
  };
};

inline host::ChangeRequest change_request(const std::string& number, const std::string& url,
                                          const std::string& head = "feature", const std::string& base = "main") {
  auto parsed = url::parse(url);
  return host::ChangeRequest{number, parsed.ok() ? *parsed : url::Url{}, head, base};
}

}  // namespace korvel::test_support
