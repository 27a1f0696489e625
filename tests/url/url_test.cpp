#include "url/url.hpp"

#include <gtest/gtest.h>

namespace korvel::url {
namespace {

TEST(Url, ComponentsOfAWebAddress) {
  const auto u = parse("  HTTPS://Alice:S3cret@GitHub.COM:443/Acme/../Tool/./pull/42?x=1#files  ");
  ASSERT_TRUE(u.ok()) << u.reason();
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_TRUE(u->is_special());
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->username(), "Alice");
  EXPECT_EQ(u->password(), "S3cret");
  EXPECT_EQ(u->host_kind(), HostKind::Domain);
  EXPECT_EQ(u->hostname(), "github.com");
  EXPECT_EQ(u->port(), std::nullopt);  // the default port is dropped
  EXPECT_EQ(u->path_segments(), (std::vector<std::string>{"Tool", "pull", "42"}));
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "files");
  EXPECT_EQ(u->href(), "https://Alice:S3cret@github.com/Tool/pull/42?x=1#files");
  EXPECT_EQ(u->origin(), "https://github.com");
}

TEST(Url, HostForms) {
  const struct {
    const char* in;
    HostKind kind;
    const char* host;
  } cases[] = {
      {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://4294967295/", HostKind::Ipv4, "255.255.255.255"},
      {"http://[0:0:0:0:0:0:0:1]/", HostKind::Ipv6, "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", HostKind::Ipv6, "[1:0:0:2::3]"},
      {"http://[::ffff:192.168.0.1]/", HostKind::Ipv6, "[::ffff:c0a8:1]"},
      {"http://B\xC3\xBC" "cher.example/", HostKind::Domain, "xn--bcher-kva.example"},
      {"http://EXAMPLE.com./", HostKind::Domain, "example.com."},
      {"sc://Opaque%41/", HostKind::Opaque, "Opaque%41"},
      {"file:///etc/hosts", HostKind::Empty, ""},
      {"file://localhost/etc", HostKind::Empty, ""},
      {"mailto:someone@example.com", HostKind::None, ""},
  };
  for (const auto& c : cases) {
    const auto u = parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.reason();
    EXPECT_EQ(u->host_kind(), c.kind) << c.in;
    EXPECT_EQ(u->hostname(), c.host) << c.in;
  }
}

TEST(Url, RefusalsCarryTheirReason) {
  const struct {
    const char* in;
    ParseError e;
  } cases[] = {
      {"not a url", ParseError::RelativeUrlWithoutBase},
      {"", ParseError::RelativeUrlWithoutBase},
      {"https://", ParseError::EmptyHost},
      {"https://user@/x", ParseError::EmptyHost},
      {"https://example.com:65536/", ParseError::InvalidPort},
      {"https://example.com:8a/", ParseError::InvalidPort},
      {"http://1.2.3.256/", ParseError::InvalidIpv4Address},
      {"http://[1::2::3]/", ParseError::InvalidIpv6Address},
      {"http://exa mple.com/", ParseError::InvalidDomainCharacter},
      {"http://xn--a.com/", ParseError::InvalidInternationalDomainName},
  };
  for (const auto& c : cases) {
    const auto u = parse(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error(), c.e) << c.in;
  }
  EXPECT_EQ(describe(ParseError::RelativeUrlWithoutBase), "relative URL without a base");
}

TEST(Url, PortsAndRelativeResolution) {
  EXPECT_EQ(parse("https://h:8443/")->port(), 8443);
  EXPECT_EQ(parse("https://h:8443/")->host(), "h:8443");
  EXPECT_EQ(parse("http://h:080/")->port(), std::nullopt);
  EXPECT_EQ(parse("ws://h:443/")->port(), 443);
  const auto base = parse("https://example.com/a/b/c?q");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(parse("../d", &*base)->href(), "https://example.com/a/d");
  EXPECT_EQ(parse("?z", &*base)->href(), "https://example.com/a/b/c?z");
  EXPECT_EQ(parse("//other/x", &*base)->href(), "https://other/x");
  const auto opaque = parse("mailto:x");
  EXPECT_EQ(parse("y", &*opaque).error(), ParseError::RelativeUrlWithOpaqueBase);
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("ssh"), std::nullopt);
}

}  // namespace
}  // namespace korvel::url
