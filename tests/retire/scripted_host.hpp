#pragma once
// A remote host for the retirement tests: it answers the three questions retirement asks
// (merged, when, still open) from fields the test sets, and logs every question.

#include <memory>
#include <string>
#include <vector>

#include "publish/watch_world.hpp"

namespace korvel::test_support {

class RetireHost : public ScriptedHost {
 public:
  Result<std::optional<host::MergeRecord>> merged = std::optional<host::MergeRecord>();
  Result<std::optional<std::string>> when = std::optional<std::string>("2026-01-02T03:04:05Z");
  Result<std::vector<host::ChangeRequest>> open = std::vector<host::ChangeRequest>{};
  std::vector<std::string> asked;

  Result<std::optional<host::MergeRecord>> change_state_and_head(const std::string& id) override {
    asked.push_back("merged " + id);
    return merged;
  }
  Result<std::optional<std::string>> merged_at(const std::string& id) override {
    asked.push_back("when " + id);
    return when;
  }
  Result<std::vector<host::ChangeRequest>> find_open_change(const std::string& head, const std::string& base) override {
    asked.push_back("open " + head + " " + base);
    return open;
  }
};

// Hands out one shared host for every slug and remembers the slugs asked for.
class RetireHosts : public host::HostFactory {
 public:
  std::shared_ptr<RetireHost> host = std::make_shared<RetireHost>();
  mutable std::vector<std::string> slugs;
  Result<void> refuse = ok();

  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string& slug) const override {
    slugs.push_back(slug);
    if (!refuse.ok()) return refuse.error();
    return std::unique_ptr<host::RemoteHost>(new Forward(host));
  }

 private:
  // The factory hands out owning pointers; this one forwards to the shared host.
  struct Forward : RetireHost {
    explicit Forward(std::shared_ptr<RetireHost> to) : to_(std::move(to)) {}
    Result<std::optional<host::MergeRecord>> change_state_and_head(const std::string& id) override {
      return to_->change_state_and_head(id);
    }
    Result<std::optional<std::string>> merged_at(const std::string& id) override { return to_->merged_at(id); }
    Result<std::vector<host::ChangeRequest>> find_open_change(const std::string& h, const std::string& b) override {
      return to_->find_open_change(h, b);
    }
    std::shared_ptr<RetireHost> to_;
  };
};

}  // namespace korvel::test_support
