#pragma once
// Reading back what a test recorded in a journal stream.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "journal/journal_record.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::test_support {

// Every line must be a record unless `lenient`, which skips those that are not.
inline std::vector<journal::Envelope> journal_records(const std::filesystem::path& file, bool lenient = false) {
  std::vector<journal::Envelope> out;
  if (!std::filesystem::exists(file)) return out;
  const std::string text = read_file(file);
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    auto r = journal::read_record(std::string_view(text).substr(start, nl - start));
    if (!lenient) {
      EXPECT_TRUE(r.ok()) << text.substr(start, nl - start);
    }
    if (r.ok()) out.push_back(*r);
    start = nl + 1;
  }
  return out;
}

inline std::vector<journal::Envelope> records_of_kind(const std::filesystem::path& file, std::string_view kind,
                                                     bool lenient = false) {
  std::vector<journal::Envelope> out;
  for (auto& e : journal_records(file, lenient))
    if (e.kind == kind) out.push_back(std::move(e));
  return out;
}

// The kinds of a stream's events, in order.
inline std::vector<std::string> journal_kinds(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& e : journal_records(file)) out.push_back(e.kind);
  return out;
}

// The compact payload of the last event of `kind`, empty when there is none.
inline std::string last_payload(const std::filesystem::path& file, std::string_view kind) {
  auto events = records_of_kind(file, kind);
  return events.empty() ? std::string() : records::to_compact(events.back().payload);
}

}  // namespace korvel::test_support
