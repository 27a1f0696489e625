#pragma once
// A scripted remote host and a fake clock for the check-watch tests: the host answers from
// queues and counts what it was asked; the clock advances only when the watch sleeps.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/remote_host.hpp"
#include "publish/checks_watch.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::test_support {

class ScriptedHost : public host::RemoteHost {
 public:
  std::deque<Result<host::ChangeChecks>> checks;  // one per poll; the last one repeats
  Result<host::RequiredCheckDeclaration> declaration = host::RequiredCheckDeclaration{};
  std::function<Result<journal::ArtifactRef>(const std::string&)> log;
  std::deque<Result<host::ActionsActivity>> activity;  // the last one repeats
  Result<void> ready = ok();

  int declaration_reads = 0;
  int check_reads = 0;
  int log_reads = 0;
  int activity_reads = 0;
  std::vector<std::string> readied;

  static Error no() { return Error::NotImplemented("this scripted host call"); }

  Result<std::string> authenticated_user() override { return no(); }
  Result<host::ChangeRequest> open_change(const host::OpenChangeRequest&) override { return no(); }
  Result<std::vector<host::ChangeRequest>> find_open_change(const std::string&, const std::string&) override {
    return no();
  }
  Result<host::ChangeChecks> change_checks(const host::ChangeRequest&) override {
    ++check_reads;
    if (checks.empty()) return host::ChangeChecks{};
    auto answer = checks.front();
    if (checks.size() > 1) checks.pop_front();
    return answer;
  }
  Result<journal::ArtifactRef> check_log(const host::ChangeRequest&, const std::string& check) override {
    ++log_reads;
    if (!log) return Error::InvalidInput("no log of " + check);
    return log(check);
  }
  Result<host::MergeOutcome> merge_change(const std::string&, records::MergePolicy, const std::string&) override {
    return no();
  }
  Result<std::optional<std::string>> change_state(const std::string&) override { return no(); }
  Result<std::optional<host::MergeRecord>> change_state_and_head(const std::string&) override { return no(); }
  Result<std::optional<std::string>> merged_at(const std::string&) override { return no(); }
  Result<host::Mergeability> mergeability(const std::string&) override { return no(); }
  Result<void> mark_ready(const std::string& id) override {
    if (ready.ok()) readied.push_back(id);
    return ready;
  }
  Result<bool> is_draft(const std::string&) override { return no(); }
  Result<host::RequiredCheckDeclaration> required_checks(const std::string&) override {
    ++declaration_reads;
    return declaration;
  }
  Result<bool> requires_up_to_date(const std::string&) override { return no(); }
  Result<bool> auto_merge_allowed() override { return no(); }
  Result<void> replace_body(const std::string&, const std::optional<std::string>&, const std::string&) override {
    return no();
  }
  Result<bool> repository_visibility() override { return no(); }
  Result<host::TitleAndBody> title_and_body(const std::string&) override { return no(); }
  Result<host::ChangeComments> review_threads(const std::string&, const std::optional<std::string>&) override {
    return no();
  }
  Result<host::PostedReply> post_review_reply(const std::string&, const std::string&, const std::string&) override {
    return no();
  }
  Result<host::StandingsRead> read_standings(const std::string&, const std::vector<std::string>&) override {
    return no();
  }
  Result<host::ReviewRead> read_review(const std::string&,
                                       const std::vector<std::pair<std::string, std::optional<std::string>>>&) override {
    return no();
  }
  Result<host::ReadCost> retarget_change(const std::string&, const std::string&, const std::optional<std::string>&) override {
    return no();
  }
  Result<host::ReadCost> reopen_change(const std::string&) override { return no(); }
  Result<host::ActionsActivity> actions_runs(const host::ChangeRequest&) override {
    ++activity_reads;
    if (activity.empty()) return host::ActionsActivity{};
    auto answer = activity.front();
    if (activity.size() > 1) activity.pop_front();
    return answer;
  }
};

inline host::HostCheck host_check(std::string name, std::string status, std::optional<std::string> conclusion,
                                  std::optional<std::string> commit = std::nullopt) {
  host::HostCheck c;
  c.name = std::move(name);
  c.status = std::move(status);
  c.conclusion = std::move(conclusion);
  c.commit = std::move(commit);
  return c;
}

inline host::ChangeChecks status_checks(std::vector<host::HostCheck> checks) {
  return host::ChangeChecks{std::move(checks), {host::CheckSourceKind::StatusChecks}};
}

// A home directory, a stream, a scripted host and a watch on change 7 at head "h1" whose clock
// moves only when it sleeps.
class WatchWorld {
 public:
  TempDir home;
  ScopedEnv env{"KORVEL_HOME", home.path().string()};
  ScriptedHost host;
  stream::EventStream stream;
  publish::ChecksWatch watch;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'700'000'000'000)};
  std::vector<std::chrono::nanoseconds> slept;

  WatchWorld() {
    stream = *stream::open("s-watch");
    watch.host = &host;
    watch.change.number = "7";
    watch.change.url = *url::parse("https://github.com/o/n/pull/7");
    watch.change.base = "main";
    watch.change.head = "h1";
    watch.head = "h1";
    watch.time_limit = std::chrono::seconds(600);
    watch.poll_interval = std::chrono::seconds(30);
    watch.quiet_period = std::chrono::seconds(300);
    watch.watch_start = now;
    watch.started_time = wall;
    watch.clock.now = [this] { return now; };
    watch.clock.wall_now = [this] { return wall; };
    watch.clock.sleep = [this](std::chrono::nanoseconds d) {
      slept.push_back(d);
      now += d;
      wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    };
  }
};

}  // namespace korvel::test_support
