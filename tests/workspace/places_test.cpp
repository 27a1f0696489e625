#include "workspace/places.hpp"

#include <gtest/gtest.h>

#include "places_world.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using places_test::Host;
using places_test::session;

registry::ResolvedRepository resolved(const std::string& identity, const std::string& checkout) {
  registry::ResolvedRepository r;
  r.identity = identity;
  r.alias = fs::path(checkout).filename().string();
  r.checkout = checkout;
  return r;
}

registry::Registry registry_with(std::vector<std::pair<std::string, registry::Checkout>> checkouts) {
  registry::Registry reg;
  for (auto& [alias, c] : checkouts) {
    reg.identities[c.identity] = registry::Identity{};
    reg.checkouts[alias] = c;
  }
  return reg;
}

const std::string kTool = "github.com/acme/tool";
const std::string kOther = "github.com/acme/other";

TEST(CheckoutPlaces, OrderAndDistinctPlaces) {
  auto reg = registry_with({{"zeta", {"/src/zeta", kTool}},
                            {"alpha", {"/src/alpha", kTool}},
                            {"home", {"/src/home", kTool}},
                            {"foreign", {"/src/foreign", kOther}}});
  std::vector<Record> records = {
      session("s-b", kTool, "/runs/s-b"),
      session("s-x", kOther, "/runs/s-x"),
      session("s-a", kTool, "/runs/s-a", SessionState::Closed),
      session("s-c", kTool, "/src/alpha/../alpha/x"),  // clone at /src/alpha/x
  };
  records[3].clone = "/src/alpha/";  // equal to a registered checkout, component by component
  const struct {
    const char* name;
    registry::Registry reg;
    std::vector<Record> records;
    std::vector<fs::path> want;
  } cases[] = {
      {"checkout first, then checkouts by alias, then clones in record order", reg, records,
       {"/src/home", "/src/alpha", "/src/zeta", "/runs/s-b/clone", "/runs/s-a/clone"}},
      {"nothing else registered", registry::Registry{}, {}, {"/src/home"}},
      {"only other identities", registry_with({{"foreign", {"/src/foreign", kOther}}}),
       {session("s-x", kOther, "/runs/s-x")}, {"/src/home"}},
      {"a record on the resolved checkout adds nothing", registry::Registry{},
       {[] {
         auto r = session("s-d", "github.com/acme/tool", "/r");
         r.clone = "/src//home/";
         return r;
       }()},
       {"/src/home"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkout_places(c.reg, resolved(kTool, "/src/home"), c.records), c.want) << c.name;
  }
}

TEST(CheckoutPlaces, IdentityCheckoutsReadTheHostsRecords) {
  Host host;
  auto reg = registry_with({{"b", {"/src/b", kTool}}});
  ASSERT_TRUE(store_session_record(session("s-2", kTool, "/runs/s-2")).ok());
  ASSERT_TRUE(store_session_record(session("s-1", kTool, "/runs/s-1", SessionState::Closed)).ok());
  ASSERT_TRUE(store_session_record(session("s-3", kOther, "/runs/s-3")).ok());
  auto places = identity_checkouts(reg, resolved(kTool, "/src/a"));
  ASSERT_TRUE(places.ok()) << places.error().fmt();
  EXPECT_EQ(*places, (std::vector<fs::path>{"/src/a", "/src/b", "/runs/s-1/clone", "/runs/s-2/clone"}));

  auto roots = open_run_roots();
  ASSERT_TRUE(roots.ok()) << roots.error().fmt();
  EXPECT_EQ(*roots, (std::vector<fs::path>{"/runs/s-2", "/runs/s-3"}));

  // A record that cannot be read fails both listings.
  test_support::write_file(host.home.path() / "sessions" / "s-4.json", "{");
  EXPECT_FALSE(identity_checkouts(reg, resolved(kTool, "/src/a")).ok());
  EXPECT_FALSE(open_run_roots().ok());
}

TEST(CheckoutPlaces, NoRecordsNoRunRoots) {
  Host host;
  auto roots = open_run_roots();
  ASSERT_TRUE(roots.ok()) << roots.error().fmt();
  EXPECT_TRUE(roots->empty());
}

TEST(ExecutionCheckout, ResolvedNamedOrRefused) {
  auto reg = registry_with({{"mine", {"/src/mine", kTool}}, {"theirs", {"/src/theirs", kOther}}});
  auto home = resolved(kTool, "/src/home");
  // No name: the resolved checkout, even when it is not in the given map.
  auto plain = execution_checkout({}, home, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, fs::path("/src/home"));
  auto named = execution_checkout(reg.checkouts, home, "mine");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, fs::path("/src/mine"));
  auto missing = execution_checkout(reg.checkouts, home, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(missing.error().message(), "\"nope\" is not a registered checkout");
  auto foreign = execution_checkout(reg.checkouts, home, "theirs");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(foreign.error().message(),
            "execution checkout \"theirs\" belongs to identity \"github.com/acme/other\", not to "
            "\"github.com/acme/tool\"");
}

}  // namespace
}  // namespace korvel::workspace
