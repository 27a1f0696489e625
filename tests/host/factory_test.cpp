// The host factory's slug check and the operations the review module answers later.

#include "app/handler_context.hpp"
#include "world.hpp"

namespace korvel::testing {
namespace {

TEST(OpenHost, OneRepositoryAsOwnerSlashName) {
  // Dots, underscores and hyphens are allowed, and a repository name may begin with a hyphen
  // although an owner may not.
  for (std::string good : {"octo/demo", "octo/-demo", "a.b/c..d", "octo/tool.js", "o_o/n-n"})
    EXPECT_TRUE(host::open_host(good).ok()) << good;
  // Refused are missing or extra parts, whitespace including the no-break space, the path names .
  // and .., and characters that would change the meaning of a URL path.
  for (std::string bad : {"", "octo", "octo/", "/demo", "octo/demo/", "octo/demo/x", "-octo/demo", "octo/de mo",
                          "octo/de\tmo", "octo/de\u00a0mo", "octo/..", "../demo", "octo/.", "octo/to?x=1",
                          "octo/t#x", "octo/%2e%2e"}) {
    auto r = host::open_host(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), text::quoted(bad) + " does not name one repository as owner/name");
  }
}

TEST(OpenHost, TheCommandContextFactoryOpensTheGithubHost) {
  app::ProgramHostFactory factory;
  EXPECT_TRUE(factory.open_host("octo/demo").ok());
  EXPECT_EQ(factory.open_host("octo").error().message(), "\"octo\" does not name one repository as owner/name");
}

// The sum stops at the 32-bit maximum instead of wrapping: 4294967290 + 10 would be 4294967300, so
// the field stays at 4294967295, while the other field adds normally to 3.
TEST(ReadCost, AddsAndStopsAtTheCeiling) {
  host::ReadCost cost{4294967290u, 1};
  cost += host::ReadCost{10, 2};
  EXPECT_EQ(cost, (host::ReadCost{4294967295u, 3}));
}

}  // namespace
}  // namespace korvel::testing
