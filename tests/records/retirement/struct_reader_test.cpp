/*
 * Checks how read_members hands the members of a parsed JSON object to slots, and what it reports
 * when it refuses. The read helper returns the stored strings along with the refusal, so each case
 * also pins what was stored before the reader stopped. The table varies the text and the policy
 * for members that have no slot.
 */
#include "records/retirement/struct_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::records::retirement {
namespace {

using records::JsonStatus;
using records::ReadCtx;
using records::Value;

// Reads `text` as an object of the members "a" (required) and "b" (optional), both strings.
struct Read {
  std::string a, b;
  std::string refusal;  // the refusal's display; empty when the read succeeded
};

Read read(const std::string& text, OtherMembers others) {
  records::ParseOptions opts;
  // By default the parser keeps just the last of two equal keys, which would leave read_members no
  // duplicate to refuse.
  opts.keep_duplicates = true;
  auto v = records::parse_json(text, opts);
  EXPECT_TRUE(v.ok()) << text;
  if (!v) return {};
  const ReadCtx ctx(text);
  Read out;
  auto into = [](std::string& field) {
    return [&field](const Value& x) -> JsonStatus {
      field = x.as_string();
      return {};
    };
  };
  std::vector<StructSlot> slots = {{"a", true, into(out.a)}, {"b", false, into(out.b)}};
  JsonStatus st = read_members(*v, ctx, slots, others);
  if (!st.ok()) out.refusal = st.error().display();
  return out;
}

// A duplicate or unknown key is reported at its closing quote, column 12 here, but a missing
// member only at the closing brace, column 9 of {"b":"2"}. The repeated "a" is refused before its
// setter runs, so the first value "1" stays.
TEST(ReadMembers, EachSlotOnceEveryRequiredOneAndOthersAsAsked) {
  const struct {
    const char* text;
    OtherMembers others;
    const char* a;
    const char* b;
    const char* refusal;
  } cases[] = {
      {R"({"b":"2","a":"1"})", OtherMembers::refuse, "1", "2", ""},
      {R"({"a":"1"})", OtherMembers::refuse, "1", "", ""},
      {R"({"a":"1","c":3})", OtherMembers::skip, "1", "", ""},
      {R"({"a":"1","c":3})", OtherMembers::refuse, "1", "", "unknown field `c`, expected `a` or `b` at line 1 column 12"},
      {R"({"a":"1","a":"2"})", OtherMembers::skip, "1", "", "duplicate field `a` at line 1 column 12"},
      {R"({"b":"2"})", OtherMembers::skip, "", "2", "missing field `a` at line 1 column 9"},
  };
  for (const auto& c : cases) {
    const Read r = read(c.text, c.others);
    EXPECT_EQ(r.refusal, c.refusal) << c.text;
    EXPECT_EQ(r.a, c.a) << c.text;
    EXPECT_EQ(r.b, c.b) << c.text;
  }
}

}  // namespace
}  // namespace korvel::records::retirement
