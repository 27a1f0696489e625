#include "ids/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <unistd.h>

using namespace korvel;
using namespace std::chrono;

TEST(SafeComponent, Table) {
  struct Case {
    const char* text;
    bool safe;
  } cases[] = {
      {"", false},        {".", false},        {"..", false},      {"...", true},  {"a.b", true},
      {"-x", true},       {"_", true},         {"A-Z_0.9", true},  {"a/b", false}, {"a\\b", false},
      {"a b", false},     {"\xc3\xa9", false}, {"caf\xc3\xa9", false}, {"a\nb", false}, {"s-0123abcd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ids::is_safe_component(c.text), c.safe) << '"' << c.text << '"';
  EXPECT_FALSE(ids::is_safe_component(std::string_view("a\0b", 3)));
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(ids::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ids::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ids::short_id(""), "e3b0c44298fc");
  EXPECT_EQ(ids::sha256_hex(std::string_view("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(UniqueSuffix, CounterGrowsByOne) {
  auto parse = [](const std::string& s) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(s, m, std::regex("([1-9][0-9]*)-([1-9][0-9]*)-(0|[1-9][0-9]*)"))) << s;
    return std::vector<std::string>{m[1], m[2], m[3]};
  };
  auto a = parse(ids::unique_suffix());
  auto b = parse(ids::unique_suffix());
  EXPECT_EQ(a[0], std::to_string(::getpid()));
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(std::stoull(b[2]), std::stoull(a[2]) + 1);
  EXPECT_LE(std::stoull(a[1]), std::stoull(b[1]));
}

TEST(UniqueSuffix, DistinctAcrossThreads) {
  std::vector<std::vector<std::uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& d : drawn)
    threads.emplace_back([&d] {
      for (int i = 0; i < 1000; ++i) d.push_back(ids::next_counter());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), 4000u);
}

TEST(UniqueSuffix, NanosBefore1970AreZero) {
  EXPECT_EQ(ids::nanos_since_epoch_text(system_clock::time_point(-seconds(5))), "0");
  EXPECT_EQ(ids::nanos_since_epoch_text(system_clock::time_point(nanoseconds(1234567890123))), "1234567890123");
}

TEST(SessionToken, Form) {
  auto a = ids::new_session_token();
  auto b = ids::new_session_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("s-[0-9a-f]{12}"))) << a;
  EXPECT_EQ(a.size(), 14u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(ids::is_safe_component(a));
}

TEST(Timestamp, Table) {
  using std::chrono::local_days;
  using std::chrono::sys_days;
  auto local = [](int y, unsigned m, unsigned d, nanoseconds tod) {
    return local_time<nanoseconds>(local_days{year{y} / month{m} / day{d}}.time_since_epoch() + tod);
  };
  EXPECT_EQ(ids::timestamp(ids::OffsetDateTime{local(2024, 3, 1, minutes(30)), hours(1)}), "2024-02-29T23:30:00.000Z");
  EXPECT_EQ(ids::timestamp(ids::OffsetDateTime{local(2023, 12, 31, hours(23)), -hours(2)}), "2024-01-01T01:00:00.000Z");
  EXPECT_EQ(ids::timestamp(sys_days{year{2024} / 5 / 6} + hours(12) + nanoseconds(999999999)),
            "2024-05-06T12:00:00.999Z");
  EXPECT_EQ(ids::timestamp(sys_time<nanoseconds>{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(ids::timestamp(sys_days{year{1969} / 12 / 31} + hours(23) + milliseconds(5)), "1969-12-31T23:00:00.005Z");
}
