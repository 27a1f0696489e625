#pragma once
// A registered checkout of a GitHub identity with a bare origin, the home directory in a scratch
// place, and a host that answers the open change requests it is given; for the branch verbs
// (resumption, branch runs, publish-branch and recover).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../git/git_env.hpp"
#include "host/remote_host.hpp"
#include "registry/document.hpp"
#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "watch_world.hpp"

namespace korvel::test_support {

class OpenChangesHost : public ScriptedHost {
 public:
  Result<std::vector<host::ChangeRequest>> open = std::vector<host::ChangeRequest>{};
  Result<bool> up_to_date = false;
  std::vector<std::pair<std::string, std::string>> asked;  // (head, base)
  Result<std::vector<host::ChangeRequest>> find_open_change(const std::string& head, const std::string& base) override {
    asked.emplace_back(head, base);
    return open;
  }
  Result<bool> requires_up_to_date(const std::string&) override { return up_to_date; }
};

// Hands out the one scripted host, every time it is asked (the world keeps it).
class SharedHostFactory : public host::HostFactory {
 public:
  explicit SharedHostFactory(OpenChangesHost& host) : host_(host) {}
  std::vector<std::string>* slugs = nullptr;
  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string& slug) const override {
    if (slugs) slugs->push_back(slug);
    return std::unique_ptr<host::RemoteHost>(new Forwarding(host_));
  }

 private:
  // Forwards every call to the world's host, so its answers and records outlive the handle.
  class Forwarding : public OpenChangesHost {
   public:
    explicit Forwarding(OpenChangesHost& to) : to_(to) {}
    Result<std::vector<host::ChangeRequest>> find_open_change(const std::string& head,
                                                              const std::string& base) override {
      return to_.find_open_change(head, base);
    }
    Result<bool> requires_up_to_date(const std::string& base) override { return to_.requires_up_to_date(base); }

   private:
    OpenChangesHost& to_;
  };
  OpenChangesHost& host_;
};

struct BranchWorld {
  TempDir home{"korvel-home"};
  ScopedEnv env;
  RepoFixture repo{true};
  std::filesystem::path work;
  registry::Registry reg;
  const std::string identity = "github.com/o/r";
  OpenChangesHost host;
  SharedHostFactory hosts{host};

  explicit BranchWorld(const std::string& gate = "<no-op>") {
    git_test::hermetic_process_env();
    env.set("KORVEL_HOME", home.path().string());
    work = std::filesystem::canonical(repo.work);
    // The checkout's origin names the hosted repository, which git reaches at the bare origin.
    git(work, {"config", "url." + repo.origin.string() + ".insteadOf", "https://" + identity});
    git(work, {"remote", "set-url", "origin", "https://" + identity});
    reg.identities[identity] = registry::Identity{repo.origin.string(), gate};
    reg.checkouts["work"] = registry::Checkout{work.string(), identity};
    rules("change-auto");
  }

  // Writes the registry where registry::load finds it.
  void save_registry() {
    auto saved = registry::update([this](registry::Registry& r) -> Result<void> {
      r = reg;
      return ok();
    });
    ASSERT_TRUE(saved.ok()) << saved.error().fmt();
  }

  void rules(const std::string& publication, const std::string& extra = "") {
    write_file(home.path() / "rules.yml", "version: 4\n" + extra + "rules: []\ndefault: {publication: " + publication +
                                              ", approvals: " +
                                              (publication == "local-direct" ? "none" : "required") + "}\n");
  }

  // `branch` cut from `from` in the checkout with one commit per message; back on main after.
  std::string make_branch(const std::string& branch, const std::vector<std::string>& messages = {"feat: work"},
                          const std::string& from = "main") {
    git(work, {"checkout", "-q", "-b", branch, from});
    std::string tip;
    int n = 0;
    for (const auto& m : messages) tip = repo.commit(branch + "-" + std::to_string(n++) + ".txt", m + "\n", m);
    git(work, {"checkout", "-q", "main"});
    return tip;
  }

  // A commit on origin's main made from a second clone, so the checkout has not seen it.
  std::string advance_origin_main(const std::string& file = "elsewhere.txt") {
    TempDir other("korvel-other");
    git(other.path(), {"clone", "-q", repo.origin.string(), "c"});
    auto c = other.path() / "c";
    write_file(c / file, "elsewhere\n");
    git(c, {"add", "-A"});
    git(c, {"commit", "-q", "-m", "chore: elsewhere"});
    git(c, {"push", "-q", "origin", "HEAD:main"});
    return rev_of(c, "HEAD");
  }
};

}  // namespace korvel::test_support
