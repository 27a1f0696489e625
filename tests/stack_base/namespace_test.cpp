/*
 * Checks by table which branch names have a whole `stack-base` component, at any depth, with at
 * least two non-empty components after it.
 */
#include <gtest/gtest.h>

#include "stack_base/stack_base.hpp"

namespace korvel::stack_base {
namespace {

// x/stack-base/a/ fails because its trailing slash leaves the second component empty.
TEST(StackBaseNamespace, ComponentFollowedByTwoNonEmptyComponents) {
  struct Case {
    const char* branch;
    bool expected;
  } cases[] = {
      {"agent/stack-base/plan-7/node-2", true}, {"stack-base/a/b/c", true},  {"stack-base/a/b", true},
      {"stack-base/a", false},                  {"x/stack-base/a/", false}, {"stack-base-x/a/b", false},
      {"stack-base//b", false},                 {"main", false},            {"a/stack-base/b/stack-base", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stack_base_branch(c.branch), c.expected) << c.branch;
}

}  // namespace
}  // namespace korvel::stack_base
