#include "change_url/repository.hpp"

#include <gtest/gtest.h>

namespace korvel::change_url {
namespace {

struct Case {
  const char* address;
  std::optional<std::string> repository;
};

TEST(ChangeUrlRepository, RecognisesPullAndMergeRequestAddresses) {
  const Case cases[] = {
      {"https://github.com/acme/tool/pull/42", "github.com/acme/tool"},
      {"https://github.com/acme/tool/pull/42/", "github.com/acme/tool"},
      {"https://github.com//acme//tool/pull//42", "github.com/acme/tool"},
      {"https://GitHub.com/Acme/Tool/pull/7", "github.com/Acme/Tool"},
      {"ssh://github.com/acme/tool/pull/42", "github.com/acme/tool"},
      {"https://user:pw@github.com:8443/acme/tool/pull/42?x=1#frag", "github.com/acme/tool"},
      {"https://gl.example/group/sub/proj/-/merge_requests/7", "gl.example/group/sub/proj"},
      {"https://gl.example/group/proj/-/merge_requests/7/", "gl.example/group/proj"},
      // Not change-request addresses.
      {"https://github.com/acme/tool/pull/42/files", std::nullopt},
      {"https://github.com/x/acme/tool/pull/42", std::nullopt},
      {"https://github.com/tool/pull/42", std::nullopt},
      {"https://github.com/acme/tool/pull/4a2", std::nullopt},
      {"https://github.com/acme/tool/pull/", std::nullopt},
      {"https://gl.example/proj/-/merge_requests/7", std::nullopt},
      {"https://gl.example/group/proj/-/merge_requests/x", std::nullopt},
      {"acme/tool/pull/42", std::nullopt},
      {"github.com/acme/tool/pull/42", std::nullopt},
      {"mailto:acme/tool/pull/42", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(change_url_repository(c.address), c.repository) << c.address;
}

TEST(ChangeUrlRepository, ComparesIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(equal_ignoring_ascii_case("github.com/Acme/Tool", "github.com/acme/tool"));
  EXPECT_FALSE(equal_ignoring_ascii_case("github.com/acme/tool", "github.com/acme/tool2"));
  EXPECT_FALSE(equal_ignoring_ascii_case("h/\xc3\xa9", "h/\xc3\x89"));
}

}  // namespace
}  // namespace korvel::change_url
