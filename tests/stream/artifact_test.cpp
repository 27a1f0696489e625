#include "stream/artifact.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::stream {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::ScopedEnv;

class ArtifactTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"KORVEL_HOME", home.path().string()};
};

TEST_F(ArtifactTest, StoreAndReadBack) {
  auto a = store_artifact("log", "line one\nno newline at end");
  ASSERT_TRUE(a.ok()) << a.error().fmt();
  EXPECT_EQ(a->id.size(), 14u);
  EXPECT_EQ(a->id.rfind("a-", 0), 0u);
  EXPECT_EQ(a->kind, "log");
  EXPECT_EQ(a->bytes, 26u);
  EXPECT_EQ(read_file(home / "artifacts" / a->id), "line one\nno newline at end");
  auto back = read_artifact(a->id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "line one\nno newline at end");
}

TEST_F(ArtifactTest, IdsDifferWithinOneProcess) {
  auto a = store_artifact("diff", "x");
  auto b = store_artifact("diff", "x");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->id, b->id);
}

TEST_F(ArtifactTest, EmptyContent) {
  auto a = store_artifact("body", "");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->bytes, 0u);
  EXPECT_EQ(read_file(home / "artifacts" / a->id), "");
}

TEST_F(ArtifactTest, RedactedBeforeWriting) {
  ScopedEnv secret("KORVEL_TEST_PASSWORD", "correct-horse-battery");
  auto a = store_artifact("log", "pw=correct-horse-battery token=ghp_abcdefghijkl\n");
  ASSERT_TRUE(a.ok());
  const std::string want = "pw=[redacted] token=[redacted]\n";
  EXPECT_EQ(read_file(home / "artifacts" / a->id), want);
  EXPECT_EQ(a->bytes, want.size());
}

TEST_F(ArtifactTest, ReadRefusals) {
  for (std::string id : {"a/b", "a\\b", "..", ""}) {
    auto r = read_artifact(id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), records::debug_quote(id) + " is not an artifact id");
  }
  auto never = read_artifact("a-000000000000");
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().fmt(), "invalid input: no artifact \"a-000000000000\" is stored");
  std::filesystem::create_directories(home / "artifacts");
  test_support::write_file(home / "artifacts" / "raw", "\xFF");
  EXPECT_FALSE(read_artifact("raw").ok());
  test_support::write_file(home / "artifacts" / "plain.txt", "ok");
  EXPECT_EQ(*read_artifact("plain.txt"), "ok");  // the a- prefix is not required
}

TEST(ArtifactHome, NoHomeWritesNothing) {
  ScopedEnv env("KORVEL_HOME", std::string());
  auto a = store_artifact("log", "x");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "KORVEL_HOME is set but empty; unset it or give it a directory");
}

}  // namespace
}  // namespace korvel::stream
