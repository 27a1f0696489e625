#include <gtest/gtest.h>

#include <filesystem>

#include "policy/registry_commands.hpp"
#include "registry/store.hpp"
#include "world.hpp"

namespace korvel::registry {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

class ResolveCommand : public testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    set("KORVEL_CHECKS_TIMEOUT_SECONDS", "120");
    ASSERT_TRUE(update([](Registry& r) -> Result<void> {
                  r.identities["github.com/acme/tool"] = Identity{"https://github.com/acme/tool.git", "make check"};
                  r.checkouts["tool"] = Checkout{"/src/tool", "github.com/acme/tool"};
                  return ok();
                }).ok());
  }
  std::vector<std::string> asked;
  policy::OperationsResolve operations = [this](const std::string& text) -> Result<void> {
    asked.push_back(text);
    return ok();
  };
};

TEST_F(ResolveCommand, AnswersResolutionPolicyAndChecksWait) {
  write_file(home.path() / "rules.yml",
             "version: 4\nrules:\n  - {match: {name: tool}, publication: change-auto, approvals: none}\n"
             "default: {publication: change-open, approvals: required}\n");
  auto r = policy::resolve_command(operations, "tool");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->repository.identity, "github.com/acme/tool");
  EXPECT_EQ(r->repository.checkout, "/src/tool");
  EXPECT_EQ(r->policy.publication, records::MergePolicy::ChangeAuto);
  EXPECT_EQ(r->policy.publication_source, "rule 1");
  EXPECT_EQ(r->policy.approvals, records::Approvals::None);
  EXPECT_EQ(r->policy.checks_wait_seconds, 120.0);
  EXPECT_EQ(asked, (std::vector<std::string>{"tool"}));
}

TEST_F(ResolveCommand, RefusalsComeBackInOrder) {
  // Not registered: refused before the operations are asked.
  auto unknown = policy::resolve_command(operations, "nowhere");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message().find("is not a registered repository"), std::string::npos)
      << unknown.error().message();
  EXPECT_TRUE(asked.empty());

  // The operations' refusal is the answer.
  auto refused =
      policy::resolve_command([](const std::string&) -> Result<void> { return Error::InvalidInput("no"); }, "tool");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt(), "invalid input: no");

  // An invalid checks wait fails the read.
  set("KORVEL_CHECKS_TIMEOUT_SECONDS", "later");
  auto wait = policy::resolve_command(operations, "tool");
  ASSERT_FALSE(wait.ok());
  EXPECT_EQ(wait.error().message().rfind("KORVEL_CHECKS_TIMEOUT_SECONDS must be a number of seconds, not ", 0), 0u)
      << wait.error().message();
}

}  // namespace
}  // namespace korvel::registry
