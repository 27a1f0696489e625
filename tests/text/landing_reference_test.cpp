#include "text/landing_reference.hpp"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

using Kind = LandingReference::Kind;

TEST(LandingReference, TellsCommitIdsUrlsAndNeitherApart) {
  const std::string sha1(40, 'a');
  const std::string sha256 = std::string(32, 'F') + std::string(32, '0');
#pragma GCC diagnostic push  // g++ 12 takes the inlined append to a short string for an overflow
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  const std::string not_hex = std::string(39, 'a') + "g";
#pragma GCC diagnostic pop
  const struct {
    std::string in;
    Kind kind;
  } cases[] = {
      {sha1, Kind::CommitId},
      {"0123456789ABCDEFabcdef0123456789abcdef01", Kind::CommitId},
      {sha256, Kind::CommitId},
      {std::string(39, 'a'), Kind::Neither},
      {std::string(41, 'a'), Kind::Neither},
      {not_hex, Kind::Neither},
      {" " + sha1, Kind::Neither},  // nothing is trimmed
      {"https://github.com/acme/tool/pull/42", Kind::WebUrl},
      {"http://example.com/anything", Kind::WebUrl},
      {"HTTP://example.com", Kind::WebUrl},
      {"ftp://example.com/x", Kind::Neither},
      {"mailto:x@example.com", Kind::Neither},
      {"main", Kind::Neither},
      {"", Kind::Neither},
  };
  for (const auto& c : cases) {
    const auto r = parse_landing_reference(c.in);
    EXPECT_EQ(r.kind, c.kind) << c.in;
    if (c.kind == Kind::CommitId) {
      EXPECT_EQ(r.commit_id, c.in);
    }
    EXPECT_EQ(r.url.has_value(), c.kind == Kind::WebUrl) << c.in;
  }
  EXPECT_EQ(parse_landing_reference("HTTPS://Example.com/a/../b").url->href(), "https://example.com/b");
}

}  // namespace
}  // namespace korvel::text
